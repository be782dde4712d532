/*
 * Implements the registrar providers. Each constructor fills a guest-memory interface with the
 * Register entry and records it in a table shared by all providers, so the static Register can map
 * the interface pointer a guest passes back to its provider. Register checks for an injected fault
 * first, then the arguments, then capacity. It stores the callback with the registering image, SMM
 * state and time, and hands back the address of a fresh guest word as the handle. Invoke later
 * runs every stored callback in order and keeps each status.
 */
#if defined(__x86_64__)

#include "sim/smm/registrar.h"

#include <cstdio>

#include "sim/core/service_entry.h"

namespace sim {
namespace {

// A function-local static, built on first use, so it exists before any provider's constructor adds
// to it.
InterfaceOwners& Owners() {
  static InterfaceOwners owners;
  return owners;
}

}  // namespace

RegistrarProvider::RegistrarProvider(Machine& machine, DxeCore& dxe, Which which)
    : machine_(machine), dxe_(dxe), which_(which), interface_(MakeGuest<REGISTRAR_PROTOCOL>()) {
  interface_->Register = ServiceEntry(&Register);
  Owners().Add(interface_.get(), this);
}

RegistrarProvider::~RegistrarProvider() { Owners().Remove(interface_.get()); }

const EFI_GUID& RegistrarProvider::guid() const {
  return which_ == Which::kA ? gRegistrarProtocolAGuid : gRegistrarProtocolBGuid;
}

EFI_HANDLE RegistrarProvider::Install() { return dxe_.InstallProtocol(guid(), interface()); }

EFI_STATUS EFIAPI RegistrarProvider::Register(REGISTRAR_PROTOCOL* This, REGISTRAR_CALLBACK Callback,
                                              EFI_HANDLE* Handle) {
  // The static entry has no object; the interface address the guest passes is the only way back to
  // the provider, and an unknown one is refused without tracing.
  RegistrarProvider* owner = Owners().Find<RegistrarProvider>(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  RegistrarProvider& provider = *owner;
  Machine& machine = provider.machine_;
  std::string service = std::string(provider.name()) + ".Register";
  char args[64];
  std::snprintf(args, sizeof(args), "callback=%p", reinterpret_cast<void*>(Callback));
  // An injected fault wins over the argument checks, so a faulted call returns the fault's status
  // even with null arguments.
  if (auto fault = machine.faults().Check(service)) {
    machine.TraceService(service, args, *fault);
    return static_cast<EFI_STATUS>(NativeStatus(*fault));
  }
  if (Callback == nullptr || Handle == nullptr) {
    machine.TraceService(service, args, StatusTo64(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  guest::Check(guest::Address(Handle), sizeof(EFI_HANDLE), GuestAccess::kWrite,
               (service + " Handle").c_str());
  // With 1024 kept, the 1025th call returns EFI_OUT_OF_RESOURCES and leaves the list unchanged.
  if (provider.registrations_.size() >= RegistrarProvider::kMaxRegistrations) {
    machine.TraceService(service, args, StatusTo64(EFI_OUT_OF_RESOURCES));
    return EFI_OUT_OF_RESOURCES;
  }
  Registration registration;
  registration.callback = ImageCode<REGISTRAR_CALLBACK>(Callback);
  registration.image = machine.trace().ImageName(machine.current_image());
  registration.in_smm = machine.in_smm();
  registration.time = machine.now();
  // A separate guest word for each registration gives each handle a distinct address.
  registration.token = MakeGuest<uint64_t>(0);
  provider.registrations_.push_back(std::move(registration));
  guest::Put(Handle, static_cast<EFI_HANDLE>(provider.registrations_.back().token.get()),
             (service + " Handle").c_str());
  machine.TraceService(service, args, 0);
  return EFI_SUCCESS;
}

std::vector<EFI_STATUS> RegistrarProvider::Invoke() {
  machine_.TraceEvent(std::string(name()) + ".Invoke", std::to_string(registrations_.size()));
  std::vector<EFI_STATUS> results;
  for (Registration& registration : registrations_) {
    // For this iteration the callback runs in SMM as the image that registered it.
    Machine::Context context(machine_, registration.image, true);
    EFI_STATUS status = registration.callback();
    registration.results.push_back(status);
    results.push_back(status);
  }
  return results;
}

}  // namespace sim

#endif  // defined(__x86_64__)
