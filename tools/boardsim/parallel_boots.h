// Many single boots at once: each scenario boots on its own board in a child process (the module
// images keep their state per process), up to one process per core; the reports come back in the
// scenarios' order, whatever order the boots finish in.
#ifndef BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_
#define BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/scenario.h"
#include "tools/boardsim/boot.h"

namespace boardsim {

// One report per scenario, in order. A scenario the board cannot be built from gives
// {"board_error": message}; any other failure of a boot gives {"error": message}. `jobs` 0 means
// one per core.
std::vector<nlohmann::json> BootEach(const std::vector<sim::Scenario>& scenarios,
                                     const BootOptions& options, int jobs = 0);
// The same, each scenario with its own options (`options` holds one per scenario).
std::vector<nlohmann::json> BootEach(const std::vector<sim::Scenario>& scenarios,
                                     const std::vector<BootOptions>& options, int jobs = 0);

// One per core, as the system counts them (at least 1).
int CoreCount();

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_PARALLEL_BOOTS_H_
