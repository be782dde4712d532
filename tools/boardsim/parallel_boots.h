// Many boots at once in long-lived worker processes: each worker keeps its emulator and boots one
// scenario after another, one worker per core at most (the module images keep their state per
// process). Tasks go to the workers and results come back through pipes; nothing is written to
// disk, and a worker ends with the parent however the parent ends.
#ifndef BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_
#define BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "tools/boardsim/boot.h"

namespace boardsim {

// What a worker does with task `index`: usually builds its scenario, boots it and keeps what the
// caller compares. Runs in the worker; a thrown exception becomes {"error": message}, a
// BoardError {"board_error": message}.
using BootTask = std::function<nlohmann::json(size_t index)>;
// Takes each task's result in the parent, in the order the tasks finish.
using BootResult = std::function<void(size_t index, nlohmann::json result)>;

// Runs tasks 0..count-1 on up to `jobs` workers (0: one per core). A worker that dies takes its
// task with it ({"error": "the boot process ended ..."}) and another starts in its place.
void RunInWorkers(size_t count, const BootTask& task, const BootResult& result, int jobs = 0);

// One report per scenario, in order (diff). A scenario the board cannot be built from gives
// {"board_error": message}; any other failure of a boot gives {"error": message}. With
// `coverage`, each boot counts the blocks its images run (a boot that faults, up to the fault),
// and all are added to it.
std::vector<nlohmann::json> BootEach(const std::vector<sim::Scenario>& scenarios,
                                     const BootOptions& options, int jobs = 0,
                                     sim::emu::CoverageData* coverage = nullptr);
// The same, each scenario with its own options (`options` holds one per scenario).
std::vector<nlohmann::json> BootEach(const std::vector<sim::Scenario>& scenarios,
                                     const std::vector<BootOptions>& options, int jobs = 0,
                                     sim::emu::CoverageData* coverage = nullptr);

// The report of one boot of `scenario`, or the failure as above (runs in the caller); with
// `coverage`, the blocks the boot ran are added to it as above.
nlohmann::json BootReport(const sim::Scenario& scenario, const BootOptions& options,
                          sim::emu::CoverageData* coverage = nullptr);

// One per core, as the system counts them (at least 1).
int CoreCount();

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_
