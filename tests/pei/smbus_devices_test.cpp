// SMBus device programming at event 17: the transactions the devices see, in order; the hardware
// monitor's derived temperature values; the aux device's timed pulse; devices that do not answer.
#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

using HookFn = EFI_STATUS (*)(VOID*, UINT32, VOID*);
using HwMonitorFn = EFI_STATUS (*)(CONST EFI_PEI_SERVICES**, UINT8, UINT8);

constexpr int kWriteByte = EfiSmbusWriteByte;
constexpr int kWriteBlock = EfiSmbusWriteBlock;

const std::vector<uint8_t> kClockGeneratorBlock = {0x35, 0x83, 0xFF, 0xFF, 0xFC, 0x00, 0x00,
                                                   0x26, 0x03, 0x25, 0xFD, 0x56, 0x0D};

// The monitor's table with the derived values given.
std::vector<SmbusRecord> HwMonitorWrites(uint8_t p1, uint8_t p2, uint8_t p3, uint8_t p4,
                                         std::vector<uint8_t> levels, uint8_t target) {
  const uint8_t table[43][3] = {
      {0x00, 0xFC, 0x80},      {0x00, 0x70, 0x0C},      {0x00, 0x60, 0x0C},
      {0x00, 0x61, 0x0C},      {0x00, 0x68, 0x44},      {0x00, 0x64, 0x21},
      {0x00, 0x22, 0x7D},      {0x00, 0x23, 0x03},      {0x00, 0x24, 0x03},
      {0x00, 0x25, 0x03},      {0x00, 0x80, p1},        {0x00, 0x81, p2},
      {0x00, 0x82, p3},        {0x00, 0x83, p4},        {0x00, 0x84, 0x78},
      {0x00, 0x85, levels[0]}, {0x00, 0x86, levels[1]}, {0x00, 0x87, levels[2]},
      {0x00, 0x88, levels[3]}, {0x00, 0x90, p1},        {0x00, 0x91, p2},
      {0x00, 0x92, p3},        {0x00, 0x93, p4},        {0x00, 0x94, 0x78},
      {0x00, 0x95, levels[0]}, {0x00, 0x96, levels[1]}, {0x00, 0x97, levels[2]},
      {0x00, 0x98, levels[3]}, {0x00, 0x74, 0x00},      {0x00, 0x75, 0x00},
      {0x00, 0x77, 0x01},      {0x00, 0x63, 0x6F},      {0x00, 0x6D, 0x08},
      {0x00, 0x6E, 0x05},      {0x00, 0x6F, 0x05},      {0x01, 0x01, 0x91},
      {0x01, 0x02, 0x02},      {0x01, 0x03, 0x30},      {0x01, 0x04, 0x01},
      {0x01, 0x09, target},    {0x01, 0x0A, target},    {0x01, 0x00, 0x81},
      {0x00, 0x00, 0x00}};
  std::vector<SmbusRecord> writes;
  for (const auto& row : table) {
    writes.push_back({0x28, 0x00, kWriteByte, {row[0]}});
    writes.push_back({0x28, row[1], kWriteByte, {row[2]}});
  }
  return writes;
}

const std::vector<SmbusRecord> kAuxWrites = {{0x21, 0x7F, kWriteByte, {0x3A}},
                                             {0x21, 0x7F, kWriteByte, {0xC4}},
                                             {0x21, 0x64, kWriteByte, {0x20}},
                                             {0x21, 0x64, kWriteByte, {0x00}},
                                             {0x21, 0x7F, kWriteByte, {0xED}}};

class SmbusDevicesTest : public BoardPeiTest {
 protected:
  void SetUp() override {
    BoardPeiTest::SetUp();
    core_->InstallSmbusPpi();
  }
  EFI_STATUS Event17(BoardInfoPpi* record) {
    return AsBoardPei(
        [&] { return Function<HookFn>("BoardPeiHook")((VOID*)services(), 17, record); });
  }
  EFI_STATUS ProgramHwMonitor(uint8_t level_set, uint8_t margin) {
    return AsBoardPei(
        [&] { return Function<HwMonitorFn>("ProgramHwMonitor")(services(), level_set, margin); });
  }
  // The derived registers as the monitor holds them after the table: 0x80-0x83, 0x85-0x88 (bank 0)
  // and 0x09, 0x0A (bank 1); and the same values in 0x90-0x98.
  std::vector<uint8_t> MonitorValues() {
    auto& regs = smbus_.registers[0x28];
    std::vector<uint8_t> values;
    for (uint16_t r : {0x80, 0x81, 0x82, 0x83, 0x85, 0x86, 0x87, 0x88, 0x109, 0x10A}) {
      values.push_back(regs.at(r));
    }
    for (uint16_t r = 0x80; r <= 0x88; r++) EXPECT_EQ(regs.at(r), regs.at(r + 0x10)) << r;
    return values;
  }
};

TEST_F(SmbusDevicesTest, Event17SendsTheWholeSequence) {
  SetTemperatureTarget(100, 20);
  BoardInfoPpi record{0, 0x100, 0, 5, {0, 0}};
  EXPECT_EQ(Event17(&record), EFI_SUCCESS);

  std::vector<SmbusRecord> expected = {{0x69, 0x00, kWriteBlock, kClockGeneratorBlock}};
  auto monitor = HwMonitorWrites(74, 79, 84, 89, {35, 60, 85, 102}, 100);
  expected.insert(expected.end(), monitor.begin(), monitor.end());
  expected.insert(expected.end(), kAuxWrites.begin(), kAuxWrites.end());
  EXPECT_EQ(smbus_.log, expected);
  // Each device operation finds the SMBus PPI for itself.
  auto locates = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kService && e.name == "LocatePpi" &&
           e.args.find("ABD42895") != std::string::npos;
  });
  EXPECT_EQ(locates.size(), 3u);
  // The monitor ends with bank 0 selected and holds the values sent.
  EXPECT_EQ(smbus_.registers[0x28].at(0x00), 0x00);
  EXPECT_EQ(smbus_.registers[0x28].at(0x100), 0x81);
  EXPECT_EQ(MonitorValues(), (std::vector<uint8_t>{74, 79, 84, 89, 35, 60, 85, 102, 100, 100}));
  EXPECT_EQ(smbus_.blocks[0x69], kClockGeneratorBlock);
  // No transfer asks for packet error checking.
  auto executes = machine_.trace().Services(kFaultSmbusExecute);
  ASSERT_EQ(executes.size(), 92u);
  for (const TraceEntry& e : executes) {
    EXPECT_NE(e.args.find(" pec=0"), std::string::npos) << e.args;
  }
}

// Only bit 8 of Flags asks for the clock generator, whatever the other bits hold.
TEST_F(SmbusDevicesTest, ClockGeneratorFollowsFlagsBit8Alone) {
  const struct {
    uint32_t flags;
    bool clock_generator;
  } cases[] = {{0x00000100, true},  {0xFFFFFFFF, true},  {0x00000300, true}, {0x00000000, false},
               {0xFFFFFEFF, false}, {0x00000080, false}, {0x00000200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Flags 0x" << std::hex << c.flags);
    smbus_.log.clear();
    BoardInfoPpi record{0, c.flags, 0, 0, {0, 0}};
    EXPECT_EQ(Event17(&record), EFI_SUCCESS);
    ASSERT_FALSE(smbus_.log.empty());
    EXPECT_EQ(smbus_.log.front().address == 0x69, c.clock_generator);
    EXPECT_EQ(smbus_.log.size(), c.clock_generator ? 92u : 91u);
  }
}

// The temperature target is read first, then the SMBus PPI is looked up.
TEST_F(SmbusDevicesTest, MonitorReadsTheTargetMsrBeforeLocatingThePpi) {
  machine_.trace().Clear();
  ProgramHwMonitor(0, 0);
  std::vector<std::string> steps;
  for (const TraceEntry& e : machine_.trace().entries()) {
    if (e.kind == TraceKind::kMsrRead) steps.push_back("msr " + std::to_string(e.address));
    if (e.kind == TraceKind::kService && e.name == "LocatePpi") steps.push_back("LocatePpi");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"msr 418", "LocatePpi"}));
}

TEST_F(SmbusDevicesTest, WithoutSmbusInitRequestedTheClockGeneratorGetsNothing) {
  BoardInfoPpi record{0, 0x000, 1, 0, {0, 0}};
  EXPECT_EQ(Event17(&record), EFI_SUCCESS);
  auto expected = HwMonitorWrites(99, 104, 109, 99, {0, 35, 72, 102}, 100);
  expected.insert(expected.end(), kAuxWrites.begin(), kAuxWrites.end());
  EXPECT_EQ(smbus_.log, expected);
}

struct DerivationCase {
  uint8_t t, x, m, v;
  std::vector<uint8_t> values;  // 0x80-0x83, 0x85-0x88, bank 1 0x09, 0x0A
};

class DerivationTest : public SmbusDevicesTest,
                       public ::testing::WithParamInterface<DerivationCase> {};

TEST_P(DerivationTest, MonitorRegisters) {
  const DerivationCase& c = GetParam();
  SetTemperatureTarget(c.t, c.x);
  EXPECT_EQ(ProgramHwMonitor(c.v, c.m), EFI_SUCCESS);
  EXPECT_EQ(smbus_.log.size(), 86u);
  EXPECT_EQ(MonitorValues(), c.values);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DerivationTest,
    ::testing::Values(
        // The four worked examples.
        DerivationCase{100, 20, 5, 0, {74, 79, 84, 89, 35, 60, 85, 102, 100, 100}},
        DerivationCase{100, 0, 0, 1, {99, 104, 109, 99, 0, 35, 72, 102, 100, 100}},
        DerivationCase{85, 0, 0, 0, {84, 85, 86, 84, 35, 60, 85, 102, 85, 85}},
        DerivationCase{105, 10, 3, 0, {91, 96, 101, 98, 35, 60, 85, 102, 105, 105}},
        // Step 1 only at exactly 85.
        DerivationCase{84, 0, 0, 0, {83, 88, 93, 83, 35, 60, 85, 102, 84, 84}},
        DerivationCase{86, 0, 0, 0, {85, 90, 95, 85, 35, 60, 85, 102, 86, 86}},
        // Negative e wraps modulo 256.
        DerivationCase{100, 0, 100, 0, {255, 4, 9, 255, 35, 60, 85, 102, 100, 100}},
        // g truncates: X = 1 gives 0, X = 3 gives 2, X = 255 gives 191 (m wraps too).
        DerivationCase{100, 1, 0, 0, {98, 103, 108, 98, 35, 60, 85, 102, 100, 100}},
        DerivationCase{100, 3, 0, 0, {96, 101, 106, 98, 35, 60, 85, 102, 100, 100}},
        DerivationCase{100, 255, 0, 0, {100, 105, 110, 35, 35, 60, 85, 102, 100, 100}},
        // P3 = e + 2s wraps past 255.
        DerivationCase{0, 0, 0, 0, {255, 4, 9, 255, 35, 60, 85, 102, 0, 0}},
        // Any nonzero V selects the second level set.
        DerivationCase{100, 0, 0, 2, {99, 104, 109, 99, 0, 35, 72, 102, 100, 100}},
        DerivationCase{100, 0, 0, 255, {99, 104, 109, 99, 0, 35, 72, 102, 100, 100}}),
    [](const auto& info) {
      const DerivationCase& c = info.param;
      return "T" + std::to_string(c.t) + "X" + std::to_string(c.x) + "M" + std::to_string(c.m) +
             "V" + std::to_string(c.v);
    });

TEST_F(SmbusDevicesTest, OnlyBits23To8OfTheTargetMsrCount) {
  machine_.SetMsr(0x1A2, 0xFFFFFFFF'FF640AFFull);  // T = 100, X = 10
  ProgramHwMonitor(0, 0);
  EXPECT_EQ(MonitorValues(), (std::vector<uint8_t>{89, 94, 99, 96, 35, 60, 85, 102, 100, 100}));
}

TEST_F(SmbusDevicesTest, AuxPulseLastsAtLeast35800TimerTicks) {
  BoardInfoPpi record{0, 0x100, 0, 0, {0, 0}};
  Event17(&record);
  std::vector<SmbusRecord> aux;
  for (const auto& r : smbus_.log) {
    if (r.address == 0x21) aux.push_back(r);
  }
  ASSERT_EQ(aux, kAuxWrites);
  uint32_t set = aux[2].pm_ticks;
  uint32_t cleared = aux[3].pm_ticks;
  uint32_t pulse = (cleared - set) & 0xFFFFFF;
  EXPECT_GE(pulse, 35800u);
  // Plus the set write's own bus time (100 us, 358 ticks) and a few timer reads.
  EXPECT_LT(pulse, 35800u + 358u + 100u);
  // The wait polls the timer at 0x408 with 32-bit reads.
  auto polls = machine_.trace().PortAccesses(0x408);
  ASSERT_FALSE(polls.empty());
  for (const auto& p : polls) EXPECT_EQ(p.width, 4);
}

TEST_F(SmbusDevicesTest, AbsentDevicesStillGetEveryRecord) {
  smbus_.absent = {0x69, 0x28, 0x21};
  BoardInfoPpi record{0, 0x100, 0, 0, {0, 0}};
  EXPECT_EQ(Event17(&record), EFI_SUCCESS);
  EXPECT_EQ(smbus_.log.size(), 92u);
  auto failed = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kService && e.name == "SmbusExecute" &&
           e.status == StatusTo64(EFI_DEVICE_ERROR);
  });
  EXPECT_EQ(failed.size(), 92u);
}

TEST_F(SmbusDevicesTest, FailedTransactionsDoNotStopTheSequence) {
  machine_.faults().FailNth(kFaultSmbusExecute, 1, StatusTo64(EFI_DEVICE_ERROR));
  machine_.faults().FailNth(kFaultSmbusExecute, 50, StatusTo64(EFI_TIMEOUT));
  BoardInfoPpi record{0, 0x100, 0, 0, {0, 0}};
  EXPECT_EQ(Event17(&record), EFI_SUCCESS);
  EXPECT_EQ(smbus_.log.size(), 90u);  // two failed before reaching the bus
  EXPECT_TRUE(smbus_.blocks.empty());
}

TEST_F(BoardPeiTest, WithoutSmbusPpiNothingIsSent) {
  // The PPI is not installed here; each operation returns success and sends nothing.
  BoardInfoPpi record{0, 0x100, 0, 0, {0, 0}};
  EXPECT_EQ(
      AsBoardPei([&] { return Function<HookFn>("BoardPeiHook")((VOID*)services(), 17, &record); }),
      EFI_SUCCESS);
  EXPECT_TRUE(smbus_.log.empty());
  EXPECT_TRUE(machine_.trace().PortAccesses(0x408).empty());
}

}  // namespace
}  // namespace sim::testing
