// The three policy HOBs as their consumers see them: HOB header and data bytes after the entry
// point, for Setup absent, all 0x00, all 0xFF and the mixed cases; the tagged HOB over memory of
// every kind; a failed CreateHob for each.
#include <cstring>

#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected data: all zero but the listed bytes.
Bytes Data(size_t length, std::map<size_t, uint8_t> bytes) {
  // Every byte starts at zero, so a case lists only the bytes it expects to be nonzero. at()
  // throws std::out_of_range for an offset at or past length, so a wrong offset in a table fails
  // the test instead of writing past the vector.
  Bytes data(length, 0);
  for (auto [offset, value] : bytes) data.at(offset) = value;
  return data;
}

// Every test here starts from the core that SetUp builds with new memory holding 0x00, unless it
// calls StartCore itself.
class PolicyHobTest : public BoardPeiTest {
 protected:
  // With no value, no Setup variable is stored, so the entry point runs without one. A failing
  // ASSERT_EQ in a helper leaves only Run, and the calling test goes on to check the HOBs.
  void Run(std::optional<Bytes> setup) {
    if (setup) SetSetup(*setup);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }
  // Cut to 32 bits because the chipset data holds the callback address in four bytes.
  uint32_t CallbackAddress() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image_->Symbol("GpioPolicyCallback")));
  }
  // Chipset data without Setup, on the test board (LPC 0x5A10 revision 0x05).
  Bytes ChipsetDefaults() {
    // Bytes 12 and 13 take the LPC device id low byte first (0x5A10 gives 0x10, 0x5A), and byte 14
    // takes the revision. Bytes 118 to 121 take the callback address low byte first: 0x12345678
    // would give 0x78, 0x56, 0x34, 0x12.
    uint32_t address = CallbackAddress();
    return Data(122, {{0, 0x0B},
                      {1, 0x01},
                      {2, 0x01},
                      {4, 0x01},
                      {9, 0xC0},
                      {12, 0x10},
                      {13, 0x5A},
                      {14, 0x05},
                      {18, 0x01},
                      {118, uint8_t(address)},
                      {119, uint8_t(address >> 8)},
                      {120, uint8_t(address >> 16)},
                      {121, uint8_t(address >> 24)}});
  }
};

// Checks the raw HOB bytes rather than the parsed data: type word at bytes 0 and 1, total length,
// and the 16 name bytes at offset 8, after the 8-byte generic header.
TEST_F(PolicyHobTest, HeadersAsTheCoreWritesThem) {
  Run(std::nullopt);
  struct Expect {
    EFI_GUID guid;
    uint16_t length;
    Bytes name;
  };
  // Name bytes in the order the EFI_GUID lies in memory, compared one for one with the HOB.
  for (const Expect& e : {Expect{gPlatformPolicyHobGuid,
                                 176,
                                 {0x87, 0x1A, 0x35, 0xA6, 0x65, 0x29, 0x18, 0x47, 0x88, 0xC7, 0x0B,
                                  0x5B, 0x5A, 0xC0, 0xB5, 0xE4}},
                          Expect{gChipsetPolicyHobGuid,
                                 152,
                                 {0x88, 0x44, 0xD8, 0x2C, 0xE6, 0x72, 0xA7, 0x48, 0xBA, 0x26, 0x4F,
                                  0x40, 0x43, 0xAC, 0xE1, 0x82}},
                          Expect{gTaggedPolicyHobGuid,
                                 56,
                                 {0xE3, 0x78, 0xA4, 0xA2, 0x43, 0xA5, 0x88, 0x4B, 0x82, 0xF2, 0xAD,
                                  0x04, 0x04, 0x89, 0xC6, 0x53}}}) {
    auto hobs = core_->FindGuidHobs(e.guid);
    ASSERT_EQ(hobs.size(), 1u);
    // Type 4 is the PI GUID extension HOB type.
    EXPECT_EQ(hobs[0].hob[0] | hobs[0].hob[1] << 8, 4);
    EXPECT_EQ(hobs[0].length, e.length);  // requested 175 / 146 / 50, rounded up to 8
    EXPECT_EQ(Bytes(hobs[0].hob + 8, hobs[0].hob + 24), e.name);
  }
  // Built in this order.
  auto creates = machine_.trace().Services("CreateHob");
  // Requested lengths are 175, 146 and 50 (0xAF, 0x92, 0x32). Each is 24 more than the data
  // checked below (151, 122, 26): 8 header bytes plus 16 name bytes.
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_NE(creates[0].args.find("length=0xAF"), std::string::npos);
  EXPECT_NE(creates[1].args.find("length=0x92"), std::string::npos);
  EXPECT_NE(creates[2].args.find("length=0x32"), std::string::npos);
}

// --- PlatformPolicyHob ---

struct PlatformCase {
  const char* name;
  // No value means SetSetup is never called for the case.
  std::optional<Bytes> setup;
  std::map<size_t, uint8_t> data;  // nonzero data bytes
};

class PlatformPolicyTest : public PolicyHobTest,
                           public ::testing::WithParamInterface<PlatformCase> {};

// HobData returns nothing when the HOB count is not one, so this comparison fails too in that
// case.
TEST_P(PlatformPolicyTest, DataBytes) {
  Run(GetParam().setup);
  EXPECT_EQ(HobData(gPlatformPolicyHobGuid), Data(151, GetParam().data));
}

// NotRead and AllZero differ only in bytes 10, 12, 42, 46 and 49. These bytes take built-in values
// without Setup and Setup-derived values when a record is present.
INSTANTIATE_TEST_SUITE_P(
    Setups, PlatformPolicyTest,
    ::testing::Values(
        PlatformCase{"NotRead",
                     std::nullopt,
                     {{0, 0x09},
                      {1, 0x01},
                      {2, 0x03},
                      {9, 0x04},
                      {10, 0x10},
                      {11, 0x05},
                      {12, 0x04},
                      {42, 0x0B},
                      {46, 0x01},
                      {49, 0x02}}},
        PlatformCase{
            "AllZero", SetupRecord(0x00), {{0, 0x09}, {1, 0x01}, {2, 0x03}, {9, 0x04}, {11, 0x05}}},
        PlatformCase{"AllOnes",
                     SetupRecord(0xFF),
                     {{0, 0x09},
                      {1, 0x01},
                      {2, 0x03},
                      {9, 0x04},
                      {10, 0xFF},
                      {11, 0x07},
                      {12, 0x06},
                      {42, 0x1F},
                      {46, 0xFF},
                      {49, 0x0F}}},
        PlatformCase{
            "HighBitsDropped",
            SetupRecord(0, {{94, 2}, {87, 2}, {88, 0x0D}, {91, 0x06}}),
            {{0, 0x09}, {1, 0x01}, {2, 0x03}, {9, 0x04}, {11, 0x05}, {42, 0x05}, {49, 0x02}}},
        PlatformCase{
            "EachSwitch",
            SetupRecord(
                0, {{85, 0x42}, {87, 1}, {89, 0x77}, {90, 1}, {92, 1}, {93, 1}, {95, 1}, {96, 1}}),
            {{0, 0x09},
             {1, 0x01},
             {2, 0x03},
             {9, 0x04},
             {10, 0x42},
             {11, 0x05},
             {12, 0x06},
             {42, 0x18},
             {46, 0x77},
             {49, 0x0C}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ChipsetPolicyHob ---

TEST_F(PolicyHobTest, ChipsetWithoutSetup) {
  // The HOB holds nothing but defaults plus the board identity, since no Setup variable is stored.
  Run(std::nullopt);
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid), ChipsetDefaults());
  // The LPC bridge identity is read revision first, once each.
  auto identity = machine_.trace().Select([](const TraceEntry& e) {
    // Only reads of the two LPC identity registers are kept, in trace order.
    return e.kind == TraceKind::kMemRead &&
           (e.address == kLpcDeviceId || e.address == kLpcRevisionId);
  });
  ASSERT_EQ(identity.size(), 2u);
  EXPECT_EQ(identity[0].address, kLpcRevisionId);
  EXPECT_EQ(identity[0].width, 1);
  EXPECT_EQ(identity[1].address, kLpcDeviceId);
  EXPECT_EQ(identity[1].width, 2);
}

// An absent device reads as all ones. Both halves of the device id and the revision land unchanged
// in bytes 12 to 14.
TEST_F(PolicyHobTest, ChipsetWithAbsentLpcBridge) {
  pci_.lpc_device_id = 0xFFFF;
  pci_.lpc_revision_id = 0xFF;
  Run(SetupRecord(0));
  auto data = HobData(gChipsetPolicyHobGuid);
  EXPECT_EQ(Bytes(data.begin() + 12, data.begin() + 15), (Bytes{0xFF, 0xFF, 0xFF}));
}

// Starts from the no-Setup defaults and sets only the bytes that any Setup record, even all zero,
// changes.
TEST_F(PolicyHobTest, ChipsetWithSetupAllZero) {
  Run(SetupRecord(0x00));
  Bytes expected = ChipsetDefaults();
  expected[2] = 0x03;
  expected[18] = 0x00;
  for (size_t k = 21; k <= 26; k++) expected[k] = 0x01;
  expected[27] = expected[29] = 0x45;
  expected[31] = expected[35] = 0x01;
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid), expected);
}

// Byte 9 turns from 0xC0 into 0xD4 and byte 8 from 0 into 0xFE, so these bytes combine defaults
// with Setup bits.
TEST_F(PolicyHobTest, ChipsetWithSetupAllOnes) {
  Run(SetupRecord(0xFF));
  Bytes expected = ChipsetDefaults();
  expected[2] = 0x03;
  expected[8] = 0xFE;
  expected[9] = 0xD4;
  for (size_t k = 15; k <= 20; k++) expected[k] = 0xFF;
  for (size_t k = 21; k <= 26; k++) expected[k] = 0x17;
  expected[27] = expected[29] = 0x45;
  expected[31] = expected[35] = 0x01;
  expected[39] = 0x3F;
  expected[41] = expected[42] = expected[43] = 0xFF;
  for (size_t k = 44; k <= 57; k++) expected[k] = 0x01;
  for (size_t k = 58; k <= 63; k++) expected[k] = 0x03;
  expected[98] = expected[99] = expected[101] = expected[102] = 0xFF;
  expected[105] = 0x0F;
  expected[106] = 0x3F;
  expected[107] = 0x07;
  expected[108] = expected[109] = 0xFF;
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid), expected);
}

// Selected bytes for mixed Setup records.
struct ChipsetCase {
  const char* name;
  std::map<int, uint8_t> setup;
  // Data offsets not listed in the map are left unchecked.
  std::map<size_t, uint8_t> bytes;  // data offset -> expected
};

class ChipsetPolicyTest : public PolicyHobTest,
                          public ::testing::WithParamInterface<ChipsetCase> {};

// Setup bytes not listed are 0.
TEST_P(ChipsetPolicyTest, Bytes) {
  Run(SetupRecord(0, GetParam().setup));
  auto data = HobData(gChipsetPolicyHobGuid);
  // Checked before indexing, so a short or empty result cannot be read out of range.
  ASSERT_EQ(data.size(), 122u);
  for (auto [offset, value] : GetParam().bytes) {
    EXPECT_EQ(data[offset], value) << "data byte " << offset;
  }
}

// GroupDisabled sets every other byte of its group to 0xFF, yet all five output bytes stay 0. When
// Setup byte 170 is 0, the group's other bytes are not used.
INSTANTIATE_TEST_SUITE_P(
    Setups, ChipsetPolicyTest,
    ::testing::Values(
        ChipsetCase{"GroupEnabledByTwo",
                    {{170, 2}, {173, 1}, {174, 1}, {178, 1}, {180, 1}},
                    {{105, 0x0E}, {106, 0x17}, {107, 0x00}}},
        ChipsetCase{"PositionFlagsNeedBit0Of173",
                    {{170, 1}, {173, 2}, {174, 1}, {178, 1}, {180, 1}, {171, 0x33}, {172, 0x44}},
                    {{105, 0x0D}, {106, 0x01}, {108, 0x33}, {109, 0x44}}},
        ChipsetCase{"GroupDisabled",
                    {{170, 0},
                     {171, 0xFF},
                     {172, 0xFF},
                     {173, 0xFF},
                     {174, 0xFF},
                     {175, 0xFF},
                     {176, 0xFF},
                     {177, 0xFF},
                     {178, 0xFF},
                     {179, 0xFF},
                     {180, 0xFF},
                     {181, 0xFF}},
                    {{105, 0}, {106, 0}, {107, 0}, {108, 0}, {109, 0}}},
        ChipsetCase{"Bits12And10", {{221, 1}, {222, 1}}, {{8, 0x00}, {9, 0xD4}, {10, 0}, {11, 0}}},
        ChipsetCase{"OnlyByte80", {{80, 0x5C}}, {{15, 0}, {16, 0}, {17, 0x5C}, {18, 0}}},
        ChipsetCase{"GroupsTakeTheirOwnBytes",
                    {{124, 1},
                     {131, 1},
                     {117, 1},
                     {102, 0x07},
                     {103, 0x06},
                     {147, 2},
                     {160, 1},
                     {136, 0x07},
                     {141, 0x02}},
                    {{21, 0x03},
                     {22, 0x05},
                     {26, 0x11},
                     {39, 0x0B},
                     {44, 0x00},
                     {57, 0x01},
                     {58, 0x03},
                     {63, 0x02}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- TaggedPolicyHob over memory of every kind ---

struct TaggedCase {
  const char* name;
  // Byte that the core's new memory holds, and so the initial content of each HOB.
  uint8_t fill;
  std::optional<uint8_t> setup_fill;
  // Expected data bytes 4 and 8. Every other byte past the first four must still hold `fill`.
  uint8_t byte4;
  uint8_t byte8;
};

class TaggedPolicyTest : public PolicyHobTest, public ::testing::WithParamInterface<TaggedCase> {};

TEST_P(TaggedPolicyTest, OnlyTheNamedBitsAreWritten) {
  const TaggedCase& c = GetParam();
  // Replaces SetUp's core, so StartCore must run before Run for the fill to reach the HOBs.
  StartCore(c.fill);
  Run(c.setup_fill ? std::optional<Bytes>(SetupRecord(*c.setup_fill)) : std::nullopt);
  // Across the cases, Setup changes only bits 0, 2 and 3 of byte 4 and bit 0 of byte 8. For
  // example, fill 0xFF with an all-zero Setup gives 0xF2 and 0xFE, and fill 0xA5 gives 0xA0 and
  // 0xA4.
  Bytes expected(26, c.fill);
  expected[0] = 0x5F;
  expected[1] = 0x45;
  expected[2] = 0x4D;
  expected[3] = 0x5F;
  expected[4] = c.byte4;
  expected[8] = c.byte8;
  EXPECT_EQ(HobData(gTaggedPolicyHobGuid), expected);
  // The other two HOBs are cleared whatever the memory held.
  auto platform = HobData(gPlatformPolicyHobGuid);
  EXPECT_EQ(platform[150], 0);
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid)[117], 0);
}

INSTANTIATE_TEST_SUITE_P(Memory, TaggedPolicyTest,
                         ::testing::Values(TaggedCase{"ZeroNotRead", 0x00, std::nullopt, 0x05,
                                                      0x01},
                                           TaggedCase{"ZeroSetupZero", 0x00, 0x00, 0x00, 0x00},
                                           TaggedCase{"ZeroSetupOnes", 0x00, 0xFF, 0x0D, 0x01},
                                           TaggedCase{"ZeroSetupTwos", 0x00, 0x02, 0x00, 0x00},
                                           TaggedCase{"A5NotRead", 0xA5, std::nullopt, 0xA5, 0xA5},
                                           TaggedCase{"A5SetupZero", 0xA5, 0x00, 0xA0, 0xA4},
                                           TaggedCase{"A5SetupOnes", 0xA5, 0xFF, 0xAD, 0xA5},
                                           TaggedCase{"FFNotRead", 0xFF, std::nullopt, 0xF7, 0xFF},
                                           TaggedCase{"FFSetupZero", 0xFF, 0x00, 0xF2, 0xFE}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- CreateHob failure for each HOB ---

TEST_F(PolicyHobTest, FailedCreateHobSkipsOnlyThatHob) {
  // Listed in the order the entry point creates the HOBs, so the Nth CreateHob failing removes
  // guids[N-1].
  const EFI_GUID* guids[] = {&gPlatformPolicyHobGuid, &gChipsetPolicyHobGuid,
                             &gTaggedPolicyHobGuid};
  // Each round takes a new core, so earlier HOBs and PPIs do not carry over. The fault rules are
  // cleared so only this round's failure applies.
  for (uint32_t failing = 1; failing <= 3; failing++) {
    SCOPED_TRACE(failing);
    StartCore(0);
    machine_.faults().Clear();
    machine_.faults().FailNth("CreateHob", failing, StatusTo64(EFI_OUT_OF_RESOURCES));
    // Setup byte 209 is 3, which must come back as byte 8 of the board info PPI, whichever HOB
    // failed.
    SetSetup(SetupRecord(0, {{209, 3}}));
    // A failed CreateHob does not fail the entry point.
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    for (uint32_t i = 0; i < 3; i++) {
      EXPECT_EQ(core_->FindGuidHobs(*guids[i]).size(), i + 1 == failing ? 0u : 1u);
    }
    void* ppi = core_->FindPpi(gBoardInfoPpiGuid);
    ASSERT_NE(ppi, nullptr);
    EXPECT_EQ(static_cast<const uint8_t*>(ppi)[5], 0x01);
    EXPECT_EQ(static_cast<const uint8_t*>(ppi)[8], 3);
  }
}

}  // namespace
}  // namespace sim::testing
