// board_dxe's HD Audio verb tables as the codec verb protocol receives them: the board's pin
// configuration defaults and subsystem id, the two 32-byte table records, the query that decides
// whether the codec-3 table goes out and which of its pins are jacks, and the marks persisting.
#include <gtest/gtest.h>

#include <map>

#include "dxe_settings/board_dxe_protocols.h"
#include "tests/dxe_settings/board_dxe_fixture.h"

namespace sim {
namespace {

constexpr uint32_t kCodec0Id = 0x10EC0662;
constexpr uint32_t kCodec3Id = 0x80862805;

// The board's codec settings, node -> value, as the board's documentation lists them.
const std::map<uint8_t, uint32_t> kCodec0PinDefaults = {
    {0x14, 0x01014110}, {0x15, 0x411111F0}, {0x16, 0x411111F0}, {0x18, 0x01A19930},
    {0x19, 0x411111F0}, {0x1A, 0x0181313F}, {0x1B, 0x411111F0}, {0x1C, 0x411111F0},
    {0x1D, 0x40120601}, {0x1E, 0x99430120}};

struct Row {
  uint8_t codec;
  uint8_t node;
  uint16_t verb_base;
  uint32_t value;
};

// Reassembles the four-verb rows of a table as the codec would apply them, checking each row's
// verbs are one codec, one node and four consecutive verb ids.
std::vector<Row> Rows(const CodecTableSent& table) {
  std::vector<Row> rows;
  EXPECT_EQ(table.verbs.size(), table.rows * 4);
  for (size_t i = 0; i + 3 < table.verbs.size(); i += 4) {
    Row row{table.verbs[i].codec, table.verbs[i].node, table.verbs[i].verb, 0};
    for (size_t k = 0; k < 4; ++k) {
      const CodecVerb& verb = table.verbs[i + k];
      EXPECT_EQ(verb.codec, row.codec);
      EXPECT_EQ(verb.node, row.node);
      EXPECT_EQ(verb.verb, row.verb_base + k);
      row.value |= uint32_t{verb.payload} << (8 * k);
    }
    rows.push_back(row);
  }
  return rows;
}

class CodecVerbTest : public BoardDxeTest {
 protected:
  // The codec-3 rows of the table sent, by node.
  std::map<uint8_t, uint32_t> Codec3Values(const CodecTableSent& table) {
    std::map<uint8_t, uint32_t> values;
    for (const Row& row : Rows(table)) values[row.node] = row.value;
    return values;
  }
};

TEST_F(CodecVerbTest, TablesCarryTheBoardsVerbsAndRecordFields) {
  scenario_.codec.query_flags = 0x08;
  Start();
  Arrive(kProtocolCodecVerb);
  const auto& tables = providers_->codec_verb().tables();
  ASSERT_EQ(tables.size(), 2u);

  // Codec 3 first: its function group's subsystem id, then its three pins.
  const CodecTableSent& codec3 = tables[0];
  EXPECT_EQ(codec3.vendor_device_id, kCodec3Id);
  std::vector<Row> rows3 = Rows(codec3);
  ASSERT_EQ(rows3.size(), 4u);
  EXPECT_EQ(rows3[0].node, 0x01);
  EXPECT_EQ(rows3[0].verb_base, 0x720);
  EXPECT_EQ(rows3[0].value, kCodec3Id);
  const uint32_t pins3[][2] = {{0x05, 0x58560010}, {0x06, 0x58560020}, {0x07, 0x58560030}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows3[i + 1].codec, 3);
    EXPECT_EQ(rows3[i + 1].node, pins3[i][0]);
    EXPECT_EQ(rows3[i + 1].verb_base, 0x71C);
    EXPECT_EQ(rows3[i + 1].value, pins3[i][1]);
  }
  EXPECT_EQ(codec3.verbs.front().raw, 0x30172005u);
  EXPECT_EQ(codec3.verbs.back().raw, 0x30771F58u);

  // Then codec 0: ten pins in node order.
  const CodecTableSent& codec0 = tables[1];
  EXPECT_EQ(codec0.vendor_device_id, kCodec0Id);
  std::vector<Row> rows0 = Rows(codec0);
  ASSERT_EQ(rows0.size(), kCodec0PinDefaults.size());
  auto expected = kCodec0PinDefaults.begin();
  for (const Row& row : rows0) {
    EXPECT_EQ(row.codec, 0);
    EXPECT_EQ(row.verb_base, 0x71C);
    EXPECT_EQ(row.node, expected->first);
    EXPECT_EQ(row.value, expected->second) << std::hex << int{row.node};
    ++expected;
  }
  EXPECT_EQ(codec0.verbs.front().raw, 0x01471C10u);
  EXPECT_EQ(codec0.verbs.back().raw, 0x01E71F99u);

  // The record bytes after the verb address, little-endian, with their unaligned fields.
  const std::vector<uint8_t> tail0 = {0x62, 0x06, 0xEC, 0x10, 0x00, 0x00, 0x01, 0x00,
                                      0x00, 0x0A, 0x00, 0xFF, 0xFF, 0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0};
  const std::vector<uint8_t> tail3 = {0x05, 0x28, 0x86, 0x80, 0x00, 0x00, 0x00, 0x04,
                                      0x00, 0x00, 0x00, 0xFF, 0xFF, 0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0};
  EXPECT_EQ(std::vector<uint8_t>(codec0.record.begin() + 8, codec0.record.end()), tail0);
  EXPECT_EQ(std::vector<uint8_t>(codec3.record.begin() + 8, codec3.record.end()), tail3);
}

struct QueryCase {
  const char* name;
  uint64_t status;
  uint32_t flags;
  bool codec3_sent;
  uint32_t node05, node06, node07;  // codec-3 values sent (when sent)
};

class CodecQueryTest : public CodecVerbTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(CodecQueryTest, QueryDecidesTheCodec3TableAndItsJacks) {
  const QueryCase& c = GetParam();
  scenario_.codec.query_status = c.status;
  scenario_.codec.query_flags = c.flags;
  Start();
  Arrive(kProtocolCodecVerb);

  const auto& requests = providers_->codec_verb().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].code, CODEC_VERB_REQUEST_QUERY);
  // The query buffer is handed over zeroed.
  EXPECT_EQ(requests[0].query_buffer, std::vector<uint8_t>(CODEC_QUERY_SIZE, 0));

  const auto& tables = providers_->codec_verb().tables();
  ASSERT_EQ(tables.size(), c.codec3_sent ? 2u : 1u);
  EXPECT_EQ(tables.back().vendor_device_id, kCodec0Id);  // codec 0 always, and last
  if (c.codec3_sent) {
    EXPECT_EQ(tables[0].vendor_device_id, kCodec3Id);
    std::map<uint8_t, uint32_t> values = Codec3Values(tables[0]);
    EXPECT_EQ(values[0x01], kCodec3Id);  // the subsystem id row is never marked
    EXPECT_EQ(values[0x05], c.node05);
    EXPECT_EQ(values[0x06], c.node06);
    EXPECT_EQ(values[0x07], c.node07);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CodecQueryTest,
    ::testing::Values(QueryCase{"OnlyBit3", 0, 0x08, true, 0x58560010, 0x58560020, 0x58560030},
                      QueryCase{"Bits3_4_6", 0, 0x58, true, 0x18560010, 0x58560020, 0x18560030},
                      QueryCase{"AllJacks", 0, 0x78, true, 0x18560010, 0x18560020, 0x18560030},
                      QueryCase{"OtherBitsIgnored", 0, 0xFFFFFF8F, true, 0x58560010, 0x58560020,
                                0x58560030},
                      QueryCase{"JacksWithoutBit3", 0, 0x70, false, 0, 0, 0},
                      QueryCase{"ErrorStatus", kError64 | 7, 0x78, false, 0, 0, 0},
                      // A warning is not EFI_SUCCESS: the flag word is not looked at.
                      QueryCase{"WarningStatus", 4, 0x78, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST_F(CodecVerbTest, JackMarksPersistIntoLaterRuns) {
  scenario_.codec.query_flags = 0x58;  // nodes 0x05 and 0x07
  Start();
  Arrive(kProtocolCodecVerb);
  providers_->codec_verb().SetQuery(0, 0x28);  // node 0x06 only
  Arrive(kProtocolCodecVerb);
  providers_->codec_verb().SetQuery(0, 0x08);  // no jacks
  Arrive(kProtocolCodecVerb);
  providers_->codec_verb().SetQuery(kError64 | 7, 0);  // codec-3 table not sent
  Arrive(kProtocolCodecVerb);
  providers_->codec_verb().SetQuery(0, 0x08);
  Arrive(kProtocolCodecVerb);

  const auto& tables = providers_->codec_verb().tables();
  ASSERT_EQ(tables.size(), 9u);
  const uint32_t jack[] = {0x18560010, 0x18560020, 0x18560030};
  std::map<uint8_t, uint32_t> first = Codec3Values(tables[0]);
  EXPECT_EQ(first[0x05], jack[0]);
  EXPECT_EQ(first[0x06], 0x58560020u);
  EXPECT_EQ(first[0x07], jack[2]);
  for (size_t i : {2, 4, 7}) {
    std::map<uint8_t, uint32_t> later = Codec3Values(tables[i]);
    EXPECT_EQ(later[0x05], jack[0]) << i;
    EXPECT_EQ(later[0x06], jack[1]) << i;
    EXPECT_EQ(later[0x07], jack[2]) << i;
  }
  // The codec-0 table never changes.
  for (size_t i : {1, 3, 5, 6, 8}) {
    EXPECT_EQ(tables[i].vendor_device_id, kCodec0Id);
    EXPECT_EQ(tables[i].verbs.size(), 40u);
  }
}

TEST_F(CodecVerbTest, FailedTableRequestsAreNotRetried) {
  Start();
  machine_.faults().FailAlways("CodecVerb.Request", kError64 | 7);
  Arrive(kProtocolCodecVerb);
  // The query fails, so only the codec-0 table is offered, once.
  const auto& requests = providers_->codec_verb().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].code, CODEC_VERB_REQUEST_QUERY);
  EXPECT_EQ(requests[1].code, CODEC_VERB_REQUEST_SEND_TABLE);
}

}  // namespace
}  // namespace sim
