// Boots in one process reuse the emulator of the previous boot: setting one up (the emulator, its
// mappings and hooks) and translating the images' code again costs more than a boot. A runner is
// kept when it was left in order (no fault or exception went through it) and is taken again by the
// next boot whose board has the same memory map; otherwise that boot gets a new one.
//
// Runner provides: Runner(Machine&, const std::string& source), bool Fits(const Machine&) const,
// void Attach(Machine&, const std::string& source), void Detach(), bool reusable() const.
#ifndef BOARD_SIM_EMU_REUSE_H_
#define BOARD_SIM_EMU_REUSE_H_

#include <memory>
#include <string>

#include "sim/core/machine.h"

namespace sim::emu {

template <typename Runner>
class Reused {
 public:
  Reused(Machine& machine, const std::string& source) {
    std::unique_ptr<Runner>& parked = Parked();
    if (parked && parked->Fits(machine)) {
      runner_ = std::move(parked);
      runner_->Attach(machine, source);
    } else {
      parked.reset();  // its fixed addresses must be free for the new one
      runner_ = std::make_unique<Runner>(machine, source);
    }
  }
  ~Reused() {
    if (!runner_->reusable()) return;
    runner_->Detach();
    Parked() = std::move(runner_);
  }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;

  Runner& operator*() const { return *runner_; }
  Runner* operator->() const { return runner_.get(); }

  // Drops the kept runner, so that one built directly can take its addresses.
  static void Discard() { Parked().reset(); }

 private:
  static std::unique_ptr<Runner>& Parked() {
    static std::unique_ptr<Runner> parked;
    return parked;
  }

  std::unique_ptr<Runner> runner_;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_REUSE_H_
