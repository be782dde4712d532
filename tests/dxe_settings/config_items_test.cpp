// board_dxe's config items: on the arrival of ConfigItemProtocol, read-modify-write of exactly the
// named bits of three items and the position writes of item 0x09010101, as Setup asks.
#include <gtest/gtest.h>

#include <map>

#include "dxe_settings/board_dxe_protocols.h"
#include "tests/dxe_settings/board_dxe_fixture.h"

namespace sim {
namespace {

// A provider call in comparable form. Reads keep an empty byte list, so equality checks the order
// of calls, their items and, for writes, every byte written.
struct ItemCall {
  bool write;
  uint32_t item;
  std::vector<uint8_t> bytes;  // writes only
  bool operator==(const ItemCall&) const = default;
};

// Printer gtest uses to show an ItemCall in failure messages, with bytes in hex, switching the
// stream back to decimal at the end.
std::ostream& operator<<(std::ostream& out, const ItemCall& call) {
  out << (call.write ? "write 0x" : "read 0x") << std::hex << call.item << " [";
  for (uint8_t b : call.bytes) out << " " << int{b};
  return out << " ]" << std::dec;
}

// The provider's default records with some bytes replaced.
std::vector<uint8_t> DefaultWith(uint32_t item, std::map<size_t, uint8_t> bytes) {
  // at() throws if the item has no default record or an offset lies past its end, so a mistyped
  // case fails loudly.
  std::vector<uint8_t> record = ConfigItemProvider::DefaultRecords().at(item);
  for (const auto& [offset, value] : bytes) record.at(offset) = value;
  return record;
}

ItemCall Read(uint32_t item) { return {false, item, {}}; }
ItemCall Write(uint32_t item, std::vector<uint8_t> bytes) { return {true, item, std::move(bytes)}; }

// One arrival. setup holds Setup bytes by offset, records replace provider records after Start,
// failing_reads makes reads of those items return an error status, and expected is the full call
// list in order.
struct ItemsCase {
  const char* name;
  std::map<uint16_t, uint8_t> setup;
  std::map<uint32_t, std::vector<uint8_t>> records;  // replacing the provider's defaults
  std::vector<uint32_t> failing_reads;
  std::vector<ItemCall> expected;
};

class ConfigItemsTest : public BoardDxeTest, public ::testing::WithParamInterface<ItemsCase> {};

TEST_P(ConfigItemsTest, EditsExactlyTheNamedBits) {
  const ItemsCase& c = GetParam();
  scenario_.setup.bytes = c.setup;
  Start();
  // Records and read failures are set after Start but before the arrival, which is when the items
  // are read.
  for (const auto& [item, record] : c.records) providers_->config_item().SetRecord(item, record);
  for (uint32_t item : c.failing_reads) providers_->config_item().FailReads(item, kError64 | 7);
  Arrive(kProtocolConfigItem);

  std::vector<ItemCall> calls;
  for (const ConfigItemCall& call : providers_->config_item().calls()) {
    // Read bytes are dropped, so only what was written is compared.
    calls.push_back({call.write, call.item, call.write ? call.bytes : std::vector<uint8_t>{}});
  }
  EXPECT_EQ(calls, c.expected);
}

// Byte 201 chooses the edit of byte 8. A value of 1 clears bits 2 and 3 and sets bit 1, so the
// default 0x18 becomes 0x12. A value of 2 clears bit 3 and sets bits 1 and 2, so 0x18 becomes 0x16
// and 0x09 becomes 0x07. Any other value falls back to byte 24: exactly 1 acts as 1, otherwise the
// item is left unwritten.
constexpr uint32_t k0101 = CONFIG_ITEM_01010001;
// Written only when byte 203 is exactly 1. Byte 0 keeps bit 7 and sets bit 0. It takes the low bit
// of bytes 204, 205 and 206 as bits 1, 2 and 3, and the low three bits of byte 207 as bits 6:4.
// Example: 204=0xFE, 205=3, 206=1, 207=0x0F over 0x02 gives 0x7D.
constexpr uint32_t k0802 = CONFIG_ITEM_08010002;
// Gated by byte 170 being exactly 1. Bit 0 of byte 0 is set when byte 173 is exactly 1 and cleared
// otherwise. Bytes 1 and 2 take bytes 171 and 172, zero when unset.
constexpr uint32_t k0901 = CONFIG_ITEM_09010001;
// Write-only item, written after 0x09010001 and only when that read succeeded. Each of bytes 178
// to 181 that is exactly 1 adds a write of {index, 0x30 + 2 * index}, so byte 180 gives {2, 0x34}.
// A failed read of 0x01010001 skips only its own write.
constexpr uint32_t k0911 = CONFIG_ITEM_09010101;

// Default records: 0x01010001 bytes 0x10.. (word at byte 8 = 0x1B1A1918: bit 3 set, bits 1 and 2
// clear), 0x08010002 bytes 0x80.., 0x09010001 bytes 0xE0...
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigItemsTest,
    ::testing::Values(
        ItemsCase{"NothingSelectedReadsOnly", {}, {}, {}, {Read(k0101), Read(k0802), Read(k0901)}},
        ItemsCase{
            "Select1ClearsBits2And3SetsBit1",
            {{201, 1}},
            {},
            {},
            {Read(k0101), Write(k0101, DefaultWith(k0101, {{8, 0x12}})), Read(k0802), Read(k0901)}},
        ItemsCase{"Select2ClearsBit3SetsBits1And2",
                  {{201, 2}},
                  {{k0101, DefaultWith(k0101, {{8, 0x09}, {11, 0x80}})}},
                  {},
                  {Read(k0101), Write(k0101, DefaultWith(k0101, {{8, 0x07}, {11, 0x80}})),
                   Read(k0802), Read(k0901)}},
        ItemsCase{
            "OtherSelectFallsBackToByte24",
            {{201, 3}, {24, 1}},
            {},
            {},
            {Read(k0101), Write(k0101, DefaultWith(k0101, {{8, 0x12}})), Read(k0802), Read(k0901)}},
        ItemsCase{"OtherSelectWithoutFallbackWritesNothing",
                  {{201, 3}, {24, 0}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901)}},
        ItemsCase{"FallbackMustBeExactly1",
                  {{201, 0}, {24, 2}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901)}},
        ItemsCase{
            "Select2IgnoresTheFallback",
            {{201, 2}, {24, 1}},
            {},
            {},
            {Read(k0101), Write(k0101, DefaultWith(k0101, {{8, 0x16}})), Read(k0802), Read(k0901)}},
        ItemsCase{
            "Item0802FromBytes204To207",
            {{203, 1}, {204, 0}, {205, 1}, {206, 0}, {207, 5}},
            {},
            {},
            {Read(k0101), Read(k0802), Write(k0802, DefaultWith(k0802, {{0, 0xD5}})), Read(k0901)}},
        ItemsCase{
            "Item0802TakesOnlyTheLowBits",
            {{203, 1}, {204, 0xFE}, {205, 3}, {206, 1}, {207, 0x0F}},
            {{k0802, DefaultWith(k0802, {{0, 0x02}})}},
            {},
            {Read(k0101), Read(k0802), Write(k0802, DefaultWith(k0802, {{0, 0x7D}})), Read(k0901)}},
        ItemsCase{"Item0802NeedsByte203Exactly1",
                  {{203, 2}, {204, 1}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901)}},
        ItemsCase{"Item0901AndTwoPositionWrites",
                  {{170, 1}, {171, 0x12}, {172, 0x34}, {173, 1}, {178, 1}, {181, 1}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901),
                   Write(k0901, DefaultWith(k0901, {{0, 0xE1}, {1, 0x12}, {2, 0x34}})),
                   Write(k0911, {0, 0x30}), Write(k0911, {3, 0x36})}},
        ItemsCase{"Item0901Bit0ClearedFromByte173",
                  {{170, 1}, {173, 2}},
                  {{k0901, DefaultWith(k0901, {{0, 0xFF}})}},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901),
                   Write(k0901, DefaultWith(k0901, {{0, 0xFE}, {1, 0}, {2, 0}}))}},
        ItemsCase{
            "AllFourPositions",
            {{170, 1}, {178, 1}, {179, 1}, {180, 1}, {181, 1}},
            {},
            {},
            {Read(k0101), Read(k0802), Read(k0901),
             Write(k0901, DefaultWith(k0901, {{0, 0xE0}, {1, 0}, {2, 0}})), Write(k0911, {0, 0x30}),
             Write(k0911, {1, 0x32}), Write(k0911, {2, 0x34}), Write(k0911, {3, 0x36})}},
        ItemsCase{"PositionFlagsMustBeExactly1",
                  {{170, 1}, {178, 2}, {179, 0xFF}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901),
                   Write(k0901, DefaultWith(k0901, {{0, 0xE0}, {1, 0}, {2, 0}}))}},
        ItemsCase{"GroupNeedsByte170Exactly1",
                  {{170, 2}, {171, 9}, {178, 1}, {179, 1}},
                  {},
                  {},
                  {Read(k0101), Read(k0802), Read(k0901)}},
        ItemsCase{"FailedFirstReadSkipsOnlyItsWrite",
                  {{201, 1}, {203, 1}, {170, 1}, {178, 1}},
                  {},
                  {k0101},
                  {Read(k0101), Read(k0802), Write(k0802, DefaultWith(k0802, {{0, 0x81}})),
                   Read(k0901), Write(k0901, DefaultWith(k0901, {{0, 0xE0}, {1, 0}, {2, 0}})),
                   Write(k0911, {0, 0x30})}},
        ItemsCase{"FailedGroupReadSkipsThePositionWrites",
                  {{201, 1}, {170, 1}, {178, 1}},
                  {},
                  {k0901},
                  {Read(k0101), Write(k0101, DefaultWith(k0101, {{8, 0x12}})), Read(k0802),
                   Read(k0901)}}),
    [](const ::testing::TestParamInfo<ItemsCase>& info) { return info.param.name; });

// The two-byte position record goes out in a buffer cleared first, so a provider record of eight
// 0xAA bytes comes back as {2, 0x34} followed by six zeros.
TEST_F(BoardDxeTest, PositionRecordsAreTwoBytesInAZeroedBuffer) {
  scenario_.setup.bytes = {{170, 1}, {180, 1}};
  Start();
  // A provider that takes eight bytes for the write-only item sees zeros behind the two set.
  providers_->config_item().SetRecord(CONFIG_ITEM_09010101, std::vector<uint8_t>(8, 0xAA));
  Arrive(kProtocolConfigItem);
  auto writes = providers_->config_item().Writes();
  // The first write is 0x09010001, since byte 170 is 1.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].item, CONFIG_ITEM_09010101);
  EXPECT_EQ(writes[1].bytes, std::vector<uint8_t>({2, 0x34, 0, 0, 0, 0, 0, 0}));
}

TEST_F(BoardDxeTest, ConfigItemsWithANullInterfaceOrAFailedLocateDoNothing) {
  scenario_.setup.bytes = {{201, 1}};
  Start();
  // Installing the protocol with a null interface triggers one locate, and the handler returns
  // without any item call.
  dxe_->InstallProtocol(*PlatformProtocolGuid(kProtocolConfigItem), nullptr);
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", kProtocolConfigItem), 1u);
  // The next arrival's locate fails, which also stops before any item call.
  FailNextCall("LocateProtocol", kError64 | 14);
  Arrive(kProtocolConfigItem);
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", kProtocolConfigItem), 2u);
  EXPECT_TRUE(providers_->config_item().calls().empty());
}

// Nothing remembers an earlier arrival. Each one reads again and writes the same record: 0x80
// kept, bit 0 set and 5 in bits 6:4, giving 0xD1.
TEST_F(BoardDxeTest, EveryArrivalRepeatsTheSameWrites) {
  scenario_.setup.bytes = {{203, 1}, {207, 5}};
  Start();
  Arrive(kProtocolConfigItem);
  Arrive(kProtocolConfigItem);
  auto writes = providers_->config_item().Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, writes[1].bytes);
  EXPECT_EQ(writes[0].bytes[0], 0xD1);
}

}  // namespace
}  // namespace sim
