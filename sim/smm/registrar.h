// Providers of the platform's two registrar protocols. Each records the callbacks handed to it and
// the image that handed them, and can invoke them (in SMM, as the image that registered them) to
// show what they return. When a real platform would call them is not fixed; tests and boardsim say.
// The provider is a host object; its interface (and each registration's handle) lies in guest
// memory, and Register finds the provider by the interface address it is called with.
// 64-bit only.
#ifndef BOARD_SIM_SMM_REGISTRAR_H_
#define BOARD_SIM_SMM_REGISTRAR_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "sim/core/guest_heap.h"
#include "sim/core/guest_memory.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "smm/registrar_protocol.h"

namespace sim {

class RegistrarProvider {
 public:
  enum class Which { kA, kB };
  // Registrations kept; one more returns EFI_OUT_OF_RESOURCES.
  static constexpr size_t kMaxRegistrations = 1024;
  RegistrarProvider(Machine& machine, DxeCore& dxe, Which which);
  ~RegistrarProvider();
  RegistrarProvider(const RegistrarProvider&) = delete;
  RegistrarProvider& operator=(const RegistrarProvider&) = delete;

  const EFI_GUID& guid() const;
  const char* name() const { return which_ == Which::kA ? "RegistrarA" : "RegistrarB"; }
  REGISTRAR_PROTOCOL* interface() { return interface_.get(); }
  // Installs the interface on a new handle of the DXE core (each call is one more installation,
  // which signals the protocol's arrival events again).
  EFI_HANDLE Install();

  struct Registration {
    ImageCode<REGISTRAR_CALLBACK> callback;
    std::string image;  // the image that registered it
    bool in_smm = false;
    Time time = 0;
    std::vector<EFI_STATUS> results;  // one per Invoke
    GuestPtr<uint64_t> token;         // its address is the registration handle
  };
  const std::list<Registration>& registrations() const { return registrations_; }
  // Calls every registered callback once, in registration order, in SMM as its image. Returns the
  // statuses in that order.
  std::vector<EFI_STATUS> Invoke();

 private:
  static EFI_STATUS EFIAPI Register(REGISTRAR_PROTOCOL* This, REGISTRAR_CALLBACK Callback,
                                    EFI_HANDLE* Handle);

  Machine& machine_;
  DxeCore& dxe_;
  Which which_;
  GuestPtr<REGISTRAR_PROTOCOL> interface_;
  std::list<Registration> registrations_;
};

}  // namespace sim

#endif  // BOARD_SIM_SMM_REGISTRAR_H_
