// PmTimerDelay on the 24-bit PM timer: tick counts, waits across the counter wrap and over whole
// periods, the edge cases 0 and 1 microsecond, and the full-width tick count for long delays.
#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

using DelayFn = EFI_STATUS (*)(UINT32, UINT32);

class PmTimerTest : public BoardPeiTest {
 protected:
  EFI_STATUS Delay(uint32_t microseconds, uint32_t pm_base = 0x400) {
    timer_.reads.clear();
    return AsBoardPei([&] { return Function<DelayFn>("PmTimerDelay")(microseconds, pm_base); });
  }
};

TEST_F(PmTimerTest, ScriptedReads) {
  struct Case {
    const char* name;
    uint32_t microseconds;
    std::vector<uint32_t> script;
    size_t reads;  // reads the delay makes of the script
  };
  const Case cases[] = {
      // 0 us: the single start read.
      {"Zero", 0, {100, 101}, 1},
      // 1 us is 3 ticks: the wait ends on the read that reaches start + 3.
      {"One", 1, {100, 101, 102, 103, 104}, 4},
      // Bits 31:24 of the port are not part of the counter.
      {"HighBitsIgnored", 1, {0xFF000100, 0xAB000101, 0x01000103, 0x104}, 3},
      // A read below the previous one in the final phase is a wrap past the target: stop there.
      {"WrapInFinalPhaseEnds", 100, {0x10, 0x20, 0x05, 0x400}, 3},
      // Start near the top: the target lies past the wrap, so the wait first sees the wrap, then
      // reaches the target.
      {"TargetPastTheWrap", 1, {0xFFFFFE, 0xFFFFFF, 0x000000, 0x000001, 0x000002}, 4},
      // The same value read twice is no wrap: a counter read faster than it ticks repeats itself.
      {"RepeatedReadInFinalPhase", 1, {100, 100, 101, 101, 103}, 5},
      // ... nor in the whole-period phase: 5 s is one period plus 1122784 ticks (0x1121E0), so from
      // 0x100 the wait needs one wrap, then 0x1122E0.
      {"RepeatedReadInAPeriod", 5000000, {0x100, 0x100, 0x800000, 0x800000, 0x10, 0x1122E0}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    timer_.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(Delay(c.microseconds), EFI_SUCCESS);
    EXPECT_EQ(timer_.reads.size(), c.reads);
  }
}

TEST_F(PmTimerTest, PollsPort408With32BitReads) {
  Delay(10);
  auto polls = machine_.trace().PortAccesses(0x408);
  ASSERT_GE(polls.size(), 2u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.kind, TraceKind::kPortRead);
    EXPECT_EQ(p.width, 4);
  }
  EXPECT_TRUE(machine_.trace().PortAccesses(0x508).empty());
}

// Waits on the clock-driven counter, measured in ticks between the first and the last read.
struct WaitCase {
  const char* name;
  uint32_t microseconds;
  uint32_t start;
  Time read_cost_ns;  // how far the counter moves between two reads
  uint64_t ticks;     // ticks the delay must wait
};

class PmTimerWaitTest : public PmTimerTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(PmTimerWaitTest, WaitsTheTicks) {
  const WaitCase& c = GetParam();
  timer_.start = c.start;
  machine_.costs().port = c.read_cost_ns;
  machine_.trace().set_enabled(false);
  EXPECT_EQ(Delay(c.microseconds), EFI_SUCCESS);
  uint64_t per_read = c.read_cost_ns * 3579545 / 1000000000 + 1;
  EXPECT_GE(timer_.TicksWaited(), c.ticks);
  EXPECT_LE(timer_.TicksWaited(), c.ticks + per_read);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, PmTimerWaitTest,
    ::testing::Values(
        WaitCase{"TenMilliseconds", 10000, 0x000000, 1000, 35800},
        // Start near the top of the counter: carries into the wrap count, still 35800 ticks.
        WaitCase{"AcrossTheWrap", 10000, 0xFFFF00, 1000, 35800},
        // 2^24 ticks or more wait whole periods first: 6 s is one period plus 4702784 ticks.
        WaitCase{"WholePeriod", 6000000, 0x123456, 1000000, 21480000},
        WaitCase{"LargestOf32BitProduct", 11997115, 0x800000, 1000000, 42949671},
        // Above 11997115 us the 32-bit product would wrap to a wait of 2 ticks; the full-width
        // count waits the whole time.
        WaitCase{"FirstPastThe32BitBound", 11997116, 0x000000, 1000000, 42949675},
        WaitCase{"LongestDelay", 0xFFFFFFFF, 0xFFFFF0, 100000000, 15375982916}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim::testing
