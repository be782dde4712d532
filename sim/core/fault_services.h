// The names under which the simulated services count their calls in the fault plan, so a scenario
// that names a service no call ever reaches (a typo, a service this core does not model) is refused
// instead of injecting nothing.
#ifndef BOARD_SIM_CORE_FAULT_SERVICES_H_
#define BOARD_SIM_CORE_FAULT_SERVICES_H_

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Sorted by name.
const std::vector<std::string>& FaultServices();
bool IsFaultService(std::string_view name);

}  // namespace sim

#endif  // BOARD_SIM_CORE_FAULT_SERVICES_H_
