/*
 * Implements the setup action protocol's single service on the host. The constructor fills the
 * guest-resident interface, points its function at Call and registers the address in a file-local
 * registry. Call looks the provider up by the This it receives, logs the call, picks a status and
 * traces it.
 */
#if defined(__x86_64__)

#include "sim/platform/setup_action_provider.h"

#include <cstdio>

#include "sim/core/guest_memory.h"
#include "sim/core/service_entry.h"

namespace sim {
namespace {

InterfaceOwners& Owners() {
  static InterfaceOwners owners;
  return owners;
}

}  // namespace

SetupActionProvider::SetupActionProvider(Machine& machine)
    : machine_(machine), interface_(MakeGuest<SETUP_ACTION_PROTOCOL>()) {
  // The bytes before the function belong to the protocol's owner; a pattern makes a caller that
  // reads the wrong offset jump nowhere useful.
  for (UINT8& byte : interface_->Reserved) byte = 0xCC;
  interface_->Call = ServiceEntry(&Call);
  Owners().Add(interface_.get(), this);
}

SetupActionProvider::~SetupActionProvider() { Owners().Remove(interface_.get()); }

EFI_STATUS EFIAPI SetupActionProvider::Call(SETUP_ACTION_PROTOCOL* This, UINT8 Value,
                                            UINT64 Argument) {
  SetupActionProvider* owner = Owners().Find<SetupActionProvider>(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SetupActionProvider& self = *owner;
  // The call is logged before the status is chosen, so calls that fail by injection are recorded
  // too.
  self.calls_.push_back(
      SetupActionCall{This == self.interface_.get(), Value, Argument, self.machine_.now()});
  uint64_t status = self.status_;
  // An injected fault overrides the status from set_status, which stays 0 until set.
  if (auto fault = self.machine_.faults().Check("SetupAction.Call")) status = *fault;
  char args[64];
  std::snprintf(args, sizeof(args), "value=%u argument=0x%llX", Value,
                static_cast<unsigned long long>(Argument));
  self.machine_.TraceService("SetupAction.Call", args, status);
  return static_cast<EFI_STATUS>(NativeStatus(status));
}

}  // namespace sim

#endif  // defined(__x86_64__)
