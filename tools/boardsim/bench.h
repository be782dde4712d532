// `boardsim --bench N`: boots per second, host time per software SMI 0x77, and simulated board time
// against host time, each with the trace kept and without it.
#ifndef BOARD_TOOLS_BOARDSIM_BENCH_H_
#define BOARD_TOOLS_BOARDSIM_BENCH_H_

#include <ostream>

#include "sim/scenario.h"
#include "tools/boardsim/boot.h"

namespace boardsim {

// Prints a table, or with json_output one JSON object: {"boots", "modules": "efi"|"host",
// "with_tracing"/"without_tracing": {"boots_per_second", "cpu_ms_per_boot": {median, min, max, p10,
// p90}, "wall_ms_per_boot": {...}, "virtual_per_cpu", "virtual_per_host", "smi_0x77": {"cpu_us",
// "wall_us", "virtual_us", "virtual_per_cpu", ...}}, "profile" (with `profile`)}. Boots are timed
// without building their report. With `profile`, the untraced boots are profiled and the
// breakdown of their host time follows the table. SIGINT or SIGTERM stops it after the boot in progress with the figures so far (the SMI
// figures of that mode left out, "interrupted": {"boots_done", "tracing"} added). On a terminal,
// progress goes to standard error.
void RunBenchmark(const sim::Scenario& scenario, BootOptions options, int boots, std::ostream& out,
                  bool json_output = false, bool profile = false);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_BENCH_H_
