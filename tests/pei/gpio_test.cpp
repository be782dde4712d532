// GPIO programming through the callback the chipset module calls: the board's table over registers
// reading 0 and all ones, the order of the accesses, the table end and count handling, and request
// codes other than 0x30001.
#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

using CallbackFn = EFI_STATUS(EFIAPI*)(CONST EFI_PEI_SERVICES**, UINT32);
using ProgramFn = EFI_STATUS (*)(const UINT16*, UINT16);

// Fixture for driving the GPIO code directly; the helpers return the code's status, and
// GpioAccesses picks out the register traffic that each test counts or compares.
class GpioTest : public BoardPeiTest {
 protected:
  // Passes the request code through GpioPolicyCallback along with the core's services pointer,
  // inside AsBoardPei.
  EFI_STATUS Callback(uint32_t request) {
    return AsBoardPei(
        [&] { return Function<CallbackFn>("GpioPolicyCallback")(services(), request); });
  }
  // Takes the table by value so that table.data() stays valid for the whole call; count is passed
  // separately, so it can differ from the table's length.
  EFI_STATUS Program(std::vector<UINT16> table, UINT16 count) {
    return AsBoardPei([&] { return Function<ProgramFn>("ProgramGpios")(table.data(), count); });
  }
  // Keeps only port reads and writes in 0x480–0x4FF, so other device traffic in the trace does not
  // change the counts the tests assert.
  std::vector<TraceEntry> GpioAccesses() {
    return machine_.trace().Select([](const TraceEntry& e) {
      return (e.kind == TraceKind::kPortRead || e.kind == TraceKind::kPortWrite) &&
             e.address >= 0x480 && e.address <= 0x4FF;
    });
  }
};

struct WorkedCase {
  const char* name;
  uint32_t before;
  // Expected value of all thirteen GPIO registers after the board table is applied, keyed by port.
  std::map<uint16_t, uint32_t> after;
};

class GpioWorkedTest : public GpioTest, public ::testing::WithParamInterface<WorkedCase> {};

TEST_P(GpioWorkedTest, BoardTableLeavesTheseRegisters) {
  // Every register starts at one value. Comparing the zero and all-ones rows shows which bits the
  // table forces. For example, 0x4B0 goes from 0 to 0x020100CF but stays 0xFFFFFFFF, so its table
  // only sets bits; 0x4AC stays 0, so its table only clears bits.
  gpio_.Fill(GetParam().before);
  EXPECT_EQ(Callback(0x30001), EFI_SUCCESS);
  EXPECT_EQ(gpio_.registers, GetParam().after);
  // Thirteen 32-bit reads, then thirteen 32-bit writes, in register order.
  auto accesses = GpioAccesses();
  // Each register is read once and written once, and all reads come before any write.
  ASSERT_EQ(accesses.size(), 26u);
  for (size_t i = 0; i < 26; i++) {
    EXPECT_EQ(accesses[i].kind, i < 13 ? TraceKind::kPortRead : TraceKind::kPortWrite);
    EXPECT_EQ(accesses[i].address, kGpioPorts[i % 13]);
    EXPECT_EQ(accesses[i].width, 4);
  }
  // Applying it again gives the same registers.
  EXPECT_EQ(Callback(0x30001), EFI_SUCCESS);
  // A second run reads back the values it wrote, so equal results mean the read-modify-write
  // settles after one pass.
  EXPECT_EQ(gpio_.registers, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Registers, GpioWorkedTest,
                         ::testing::Values(WorkedCase{"AllZero",
                                                      0x00000000,
                                                      {{0x480, 0x410000FD},
                                                       {0x484, 0x000000C0},
                                                       {0x48C, 0x41000000},
                                                       {0x4AC, 0x00000000},
                                                       {0x4B0, 0x020100CF},
                                                       {0x4B4, 0x000100CC},
                                                       {0x4B8, 0x02000003},
                                                       {0x4C0, 0x000001F0},
                                                       {0x4C4, 0x00000180},
                                                       {0x4C8, 0x000000F0},
                                                       {0x4E0, 0x00000000},
                                                       {0x4E4, 0x00000000},
                                                       {0x4E8, 0x00000000}}},
                                           WorkedCase{"AllOnes",
                                                      0xFFFFFFFF,
                                                      {{0x480, 0xFFFFDFFF},
                                                       {0x484, 0xBEFFDFC2},
                                                       {0x48C, 0xFFFFDF02},
                                                       {0x4AC, 0xBEFFDF02},
                                                       {0x4B0, 0xFFFFFFFF},
                                                       {0x4B4, 0xFDFFFFFC},
                                                       {0x4B8, 0xFFFEFF33},
                                                       {0x4C0, 0xFFFFFFFF},
                                                       {0x4C4, 0xFFFFFF8F},
                                                       {0x4C8, 0xFFFFFEFF},
                                                       {0x4E0, 0xBEFFDF02},
                                                       {0x4E4, 0xFDFEFF30},
                                                       {0x4E8, 0xFFFFFE0F}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, OtherRequestCodesTouchNothing) {
  // 0x130001 differs from 0x30001 only above bit 16, so the check must compare the whole 32-bit
  // code and not just its low half.
  for (uint32_t request : {0x30000u, 0x30002u, 0x0u, 0x1u, 0xFFFFFFFFu, 0x130001u}) {
    SCOPED_TRACE(request);
    // The status comes back in its 32-bit form and is compared without widening.
    EXPECT_EQ(Callback(request), 0x80000003u);
  }
  // None of the six rejected codes may read or write a GPIO port.
  EXPECT_TRUE(GpioAccesses().empty());
}

TEST_F(GpioTest, CountZeroOrOneRewritesEveryRegisterUnchanged) {
  // The count includes the end word. Count 1 therefore applies no entry, and count 0 also applies
  // none rather than wrapping below zero.
  for (UINT16 count : {0, 1}) {
    SCOPED_TRACE(count);
    uint32_t value = 0x12345678;
    // Distinct values in each register would reveal a write that went to the wrong port.
    for (uint16_t port : kGpioPorts) gpio_.registers[port] = value++;
    auto before = gpio_.registers;
    // Clearing the trace makes the second pass count only its own 26 accesses.
    machine_.trace().Clear();
    EXPECT_EQ(Program({0x0100, 0xFFFF}, count), EFI_SUCCESS);
    EXPECT_EQ(gpio_.registers, before);
    // Even with nothing to apply, every register is still read and written back.
    EXPECT_EQ(GpioAccesses().size(), 26u);
  }
}

// Small tables over registers that read all ones, so every cleared bit shows.
struct EntryCase {
  const char* name;
  // The end word is included in the count, as the board table passes it.
  std::vector<UINT16> table;             // the count passed is table.size()
  std::map<uint16_t, uint32_t> changed;  // registers that differ from 0xFFFFFFFF
};

class GpioEntryTest : public GpioTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(GpioEntryTest, Registers) {
  gpio_.Fill(0xFFFFFFFF);
  // Registers start as all ones, so any bit an entry clears shows up as a zero in the expected
  // map.
  EXPECT_EQ(Program(GetParam().table, static_cast<UINT16>(GetParam().table.size())), EFI_SUCCESS);
  std::map<uint16_t, uint32_t> expected;
  for (uint16_t port : kGpioPorts) expected[port] = 0xFFFFFFFF;
  // Registers not listed keep 0xFFFFFFFF.
  for (auto [port, value] : GetParam().changed) expected[port] = value;
  EXPECT_EQ(gpio_.registers, expected);
}

// Bank 0 (ports 0x480, 0x484, 0x48C, 0x4AC, 0x4E0) has five registers per pin; banks 1 and 2 have
// four each. The pin's bit is its low five bits: pin 100 is 64 + 36 and acts like pin 68 (64 + 4),
// so both clear bit 4 (0xFFFFFFEF), and pin 255 clears bit 31 of bank 2.
INSTANTIATE_TEST_SUITE_P(
    Entries, GpioEntryTest,
    ::testing::Values(
        // The last word is the end marker: 0xFFFF would touch bank 2 bit 31 if applied.
        EntryCase{"EndWordNotApplied", {0xFFFF}, {}},
        EntryCase{"Gpio13AllFiveBitsCleared",
                  {0x000D, 0xFFFF},
                  {{0x480, 0xFFFFDFFF},
                   {0x484, 0xFFFFDFFF},
                   {0x48C, 0xFFFFDFFF},
                   {0x4AC, 0xFFFFDFFF},
                   {0x4E0, 0xFFFFDFFF}}},
        EntryCase{"LaterEntryDecides",
                  {0x1F05, 0x0005, 0xFFFF},
                  {{0x480, 0xFFFFFFDF},
                   {0x484, 0xFFFFFFDF},
                   {0x48C, 0xFFFFFFDF},
                   {0x4AC, 0xFFFFFFDF},
                   {0x4E0, 0xFFFFFFDF}}},
        EntryCase{
            "InvertIgnoredInBank1",
            {0x0021, 0xFFFF},
            {{0x4B0, 0xFFFFFFFD}, {0x4B4, 0xFFFFFFFD}, {0x4B8, 0xFFFFFFFD}, {0x4E4, 0xFFFFFFFD}}},
        // The bank edges: 31 is bank 0's last pin (with an invert register), 63 bank 1's last, 64
        // bank 2's first.
        EntryCase{"Gpio31Bank0Bit31",
                  {0x001F, 0xFFFF},
                  {{0x480, 0x7FFFFFFF},
                   {0x484, 0x7FFFFFFF},
                   {0x48C, 0x7FFFFFFF},
                   {0x4AC, 0x7FFFFFFF},
                   {0x4E0, 0x7FFFFFFF}}},
        EntryCase{
            "Gpio63Bank1Bit31",
            {0x003F, 0xFFFF},
            {{0x4B0, 0x7FFFFFFF}, {0x4B4, 0x7FFFFFFF}, {0x4B8, 0x7FFFFFFF}, {0x4E4, 0x7FFFFFFF}}},
        EntryCase{
            "Gpio64Bank2Bit0",
            {0x0040, 0xFFFF},
            {{0x4C0, 0xFFFFFFFE}, {0x4C4, 0xFFFFFFFE}, {0x4C8, 0xFFFFFFFE}, {0x4E8, 0xFFFFFFFE}}},
        EntryCase{
            "Gpio100ActsLike68",
            {0x0064, 0xFFFF},
            {{0x4C0, 0xFFFFFFEF}, {0x4C4, 0xFFFFFFEF}, {0x4C8, 0xFFFFFFEF}, {0x4E8, 0xFFFFFFEF}}},
        EntryCase{
            "Gpio255Bank2Bit31",
            {0x00FF, 0xFFFF},
            {{0x4C0, 0x7FFFFFFF}, {0x4C4, 0x7FFFFFFF}, {0x4C8, 0x7FFFFFFF}, {0x4E8, 0x7FFFFFFF}}},
        EntryCase{
            "UnusedBitsIgnored",
            {0xE820, 0xFFFF},
            {{0x4B0, 0xFFFFFFFE}, {0x4B4, 0xFFFFFFFE}, {0x4B8, 0xFFFFFFFE}, {0x4E4, 0xFFFFFFFE}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::testing
