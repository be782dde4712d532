// Provider of the setup action protocol (0C76BA16-...): an interface whose function sits at the
// unaligned byte offset 42. Every call is recorded with its arguments and traced. The interface lies
// in guest memory; Call finds the provider by the interface address it is called with.
//
// 64-bit only, like the driver that calls it: the 32-bit simulator library leaves it out.
#ifndef BOARD_SIM_PLATFORM_SETUP_ACTION_PROVIDER_H_
#define BOARD_SIM_PLATFORM_SETUP_ACTION_PROVIDER_H_

#include <cstdint>
#include <vector>

#include "dxe_settings/board_dxe_protocols.h"
#include "sim/core/guest_heap.h"
#include "sim/core/machine.h"

namespace sim {

struct SetupActionCall {
  bool this_is_interface = false;  // the first argument was the installed interface
  uint8_t value = 0;
  uint64_t argument = 0;
  Time time = 0;
};

class SetupActionProvider {
 public:
  explicit SetupActionProvider(Machine& machine);
  ~SetupActionProvider();
  SetupActionProvider(const SetupActionProvider&) = delete;
  SetupActionProvider& operator=(const SetupActionProvider&) = delete;

  void* interface() { return interface_.get(); }
  void set_status(uint64_t status64) { status_ = status64; }
  const std::vector<SetupActionCall>& calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Call(SETUP_ACTION_PROTOCOL* This, UINT8 Value, UINT64 Argument);

  Machine& machine_;
  GuestPtr<SETUP_ACTION_PROTOCOL> interface_;  // packed: the function pointer is at byte 42
  uint64_t status_ = 0;
  std::vector<SetupActionCall> calls_;
};

}  // namespace sim

#endif  // BOARD_SIM_PLATFORM_SETUP_ACTION_PROVIDER_H_
