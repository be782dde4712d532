// Throughput of the device models: simulated port accesses and SMBus transactions per second of
// host time, and how fast the 10 ms PM-timer wait of the PEI phase runs. Run by hand:
//   build/release/tests/sim/sim_bench
#include <benchmark/benchmark.h>

#include "common/hw.h"
#include "common/smbus_host.h"
#include "sim/devices/board.h"

namespace sim {
namespace {

struct Bench {
  Bench() : board(InstallBoard(machine, DefaultScenario())) { machine.trace().set_enabled(false); }
  Machine machine;
  ScopedActiveMachine active{machine};
  BoardDevices board;
};

void BM_PortReadGpioLevel(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) benchmark::DoNotOptimize(PortRead8(0x4BA));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortReadGpioLevel);

void BM_PortReadPmTimer(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) benchmark::DoNotOptimize(PortRead32(0x408));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortReadPmTimer);

void BM_PortReadSmbusStatusTraced(benchmark::State& state) {
  Bench bench;
  bench.machine.trace().set_enabled(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PortRead8(0xF040));
    if (bench.machine.trace().size() > (1u << 20)) bench.machine.trace().Clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortReadSmbusStatusTraced);

// One SmbusHostReadByte: about 200 polled port accesses while the 390 us of bus time pass.
void BM_SmbusHostReadByte(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    UINT8 value = 0;
    benchmark::DoNotOptimize(SmbusHostReadByte(0x06, 0x51, &value));
    bench.board.bus->ClearLog();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmbusHostReadByte);

// The same with the trace on, as every simulated boot runs.
void BM_SmbusHostReadByteTraced(benchmark::State& state) {
  Bench bench;
  bench.machine.trace().set_enabled(true);
  for (auto _ : state) {
    UINT8 value = 0;
    benchmark::DoNotOptimize(SmbusHostReadByte(0x06, 0x51, &value));
    bench.board.bus->ClearLog();
    if (bench.machine.trace().size() > (1u << 20)) bench.machine.trace().Clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmbusHostReadByteTraced);

void BM_SmbusExecuteWriteByte(benchmark::State& state) {
  Bench bench;
  uint8_t value = 1;
  for (auto _ : state) {
    size_t length = 1;
    benchmark::DoNotOptimize(
        bench.board.bus->Execute(0x28, 0x80, kSmbusWriteByte, &length, &value, "ppi"));
    if (bench.board.bus->log().size() > (1u << 16)) bench.board.bus->ClearLog();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmbusExecuteWriteByte);

// The PEI delay of the auxiliary device's pulse: poll the PM timer until 35800 ticks have passed
// (10.0013 ms of virtual time). The counter "virtual_per_host" is virtual time over host time.
void BM_PmTimerWait10ms(benchmark::State& state) {
  Bench bench;
  Time virtual_ns = 0;
  for (auto _ : state) {
    Time start = bench.machine.now();
    uint32_t begin = PortRead32(0x408);
    while (((PortRead32(0x408) - begin) & 0xFFFFFF) < 35800) {
    }
    virtual_ns += bench.machine.now() - start;
  }
  state.counters["virtual_ns_per_wait"] =
      benchmark::Counter(static_cast<double>(virtual_ns) / state.iterations());
  state.counters["virtual_per_host"] =
      benchmark::Counter(static_cast<double>(virtual_ns) * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PmTimerWait10ms)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sim

BENCHMARK_MAIN();
