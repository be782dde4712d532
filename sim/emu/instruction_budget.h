// How many instructions one call from the firmware core into an image may execute, nested calls
// included, unless a scenario or the command line sets another budget. The largest call of the
// board as shipped executes about 75 thousand; with the SMBus controller hung, the probe refresh
// SMI waits out every transfer's timeout in about 3.5 million. A billion is far above both, and an
// image that never returns is still stopped within about ten seconds.
//
// One boot, every call into every image together (PEI, DXE, SMM, the run-time SMIs), may execute
// at most kBootBudgetCalls times that budget, host work charged included: however many calls an
// image makes the core dispatch (a notify for each of 4,096 events), the boot's host time stays
// within a few calls' worth. The default boot executes well under a million instructions in all;
// a scenario of run-time SMIs with the SMBus controller hung would need over a thousand of them.
#ifndef BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_
#define BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_

#include <cstdint>

namespace sim::emu {

inline constexpr uint64_t kDefaultInstructionBudget = 1'000'000'000;
inline constexpr uint64_t kBootBudgetCalls = 4;

// What the running boot may still execute. Each outermost call into an image is stopped where it
// would go past its own budget or past what the boot has left, and adds what it ran when it ends.
struct BootBudget {
  explicit BootBudget(uint64_t call_budget)
      : limit(call_budget > UINT64_MAX / kBootBudgetCalls ? UINT64_MAX
                                                          : call_budget * kBootBudgetCalls) {}
  uint64_t limit;
  uint64_t spent = 0;
  uint64_t left() const { return spent < limit ? limit - spent : 0; }
};

// The boot under way in this process, if any (none: calls have only their own budget).
inline BootBudget*& ActiveBootBudget() {
  static BootBudget* boot = nullptr;
  return boot;
}

// Makes `boot` the boot under way for the scope's life.
class BootBudgetScope {
 public:
  explicit BootBudgetScope(BootBudget& boot) : outer_(ActiveBootBudget()) {
    ActiveBootBudget() = &boot;
  }
  ~BootBudgetScope() { ActiveBootBudget() = outer_; }
  BootBudgetScope(const BootBudgetScope&) = delete;
  BootBudgetScope& operator=(const BootBudgetScope&) = delete;

 private:
  BootBudget* outer_;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_INSTRUCTION_BUDGET_H_
