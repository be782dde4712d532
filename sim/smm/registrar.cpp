#if defined(__x86_64__)

#include "sim/smm/registrar.h"

#include <cstdio>

namespace sim {

RegistrarProvider::RegistrarProvider(Machine& machine, DxeCore& dxe, Which which)
    : machine_(machine), dxe_(dxe), which_(which) {
  instance_.protocol.Register = Register;
  instance_.provider = this;
}

const EFI_GUID& RegistrarProvider::guid() const {
  return which_ == Which::kA ? gRegistrarProtocolAGuid : gRegistrarProtocolBGuid;
}

EFI_HANDLE RegistrarProvider::Install() { return dxe_.InstallProtocol(guid(), interface()); }

EFI_STATUS EFIAPI RegistrarProvider::Register(REGISTRAR_PROTOCOL* This, REGISTRAR_CALLBACK Callback,
                                              EFI_HANDLE* Handle) {
  RegistrarProvider& provider = *reinterpret_cast<Instance*>(This)->provider;
  Machine& machine = provider.machine_;
  std::string service = std::string(provider.name()) + ".Register";
  char args[64];
  std::snprintf(args, sizeof(args), "callback=%p", reinterpret_cast<void*>(Callback));
  if (auto fault = machine.faults().Check(service)) {
    machine.TraceService(service, args, *fault);
    return static_cast<EFI_STATUS>(NativeStatus(*fault));
  }
  if (Callback == nullptr || Handle == nullptr) {
    machine.TraceService(service, args, StatusTo64(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  Registration registration;
  registration.callback = ImageCode<REGISTRAR_CALLBACK>(Callback);
  registration.image = machine.trace().ImageName(machine.current_image());
  registration.in_smm = machine.in_smm();
  registration.time = machine.now();
  provider.registrations_.push_back(registration);
  *Handle = &provider.registrations_.back();
  machine.TraceService(service, args, 0);
  return EFI_SUCCESS;
}

std::vector<EFI_STATUS> RegistrarProvider::Invoke() {
  machine_.TraceEvent(std::string(name()) + ".Invoke", std::to_string(registrations_.size()));
  std::vector<EFI_STATUS> results;
  for (Registration& registration : registrations_) {
    Machine::Context context(machine_, registration.image, true);
    EFI_STATUS status = registration.callback();
    registration.results.push_back(status);
    results.push_back(status);
  }
  return results;
}

}  // namespace sim

#endif  // defined(__x86_64__)
