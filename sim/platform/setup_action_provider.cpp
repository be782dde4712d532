#if defined(__x86_64__)

#include "sim/platform/setup_action_provider.h"

#include <cstdio>

namespace sim {

SetupActionProvider::SetupActionProvider(Machine& machine) : machine_(machine) {
  // The bytes before the function belong to the protocol's owner; a pattern makes a caller that
  // reads the wrong offset jump nowhere useful.
  for (UINT8& byte : interface_.protocol.Reserved) byte = 0xCC;
  interface_.protocol.Call = Call;
  interface_.owner = this;
}

EFI_STATUS EFIAPI SetupActionProvider::Call(SETUP_ACTION_PROTOCOL* This, UINT8 Value,
                                            UINT64 Argument) {
  static_assert(offsetof(Interface, protocol) == 0);
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SetupActionProvider& self = *reinterpret_cast<Interface*>(This)->owner;
  self.calls_.push_back(
      SetupActionCall{This == &self.interface_.protocol, Value, Argument, self.machine_.now()});
  uint64_t status = self.status_;
  if (auto fault = self.machine_.faults().Check("SetupAction.Call")) status = *fault;
  char args[64];
  std::snprintf(args, sizeof(args), "value=%u argument=0x%llX", Value,
                static_cast<unsigned long long>(Argument));
  self.machine_.TraceService("SetupAction.Call", args, status);
  return static_cast<EFI_STATUS>(NativeStatus(status));
}

}  // namespace sim

#endif  // defined(__x86_64__)
