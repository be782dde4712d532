// How many instructions one call from the firmware core into an image may execute, nested calls
// included, unless a scenario or the command line sets another budget. The largest call of the
// board as shipped executes about 75 thousand; with the SMBus controller hung, the probe refresh
// SMI waits out every transfer's timeout in about 3.5 million. A billion is far above both, and an
// image that never returns is still stopped within about ten seconds.
#ifndef BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_
#define BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_

#include <cstdint>

namespace sim::emu {

inline constexpr uint64_t kDefaultInstructionBudget = 1'000'000'000;

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_
