// Providers of the platform's two registrar protocols. Each records the callbacks handed to it and
// the image that handed them, and can invoke them (in SMM, as the image that registered them) to
// show what they return. When a real platform would call them is not fixed; tests and boardsim say.
// 64-bit only.
#ifndef BOARD_SIM_SMM_REGISTRAR_H_
#define BOARD_SIM_SMM_REGISTRAR_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "sim/core/guest_heap.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "smm/registrar_protocol.h"

namespace sim {

class RegistrarProvider : public GuestObject {
 public:
  enum class Which { kA, kB };
  RegistrarProvider(Machine& machine, DxeCore& dxe, Which which);
  RegistrarProvider(const RegistrarProvider&) = delete;
  RegistrarProvider& operator=(const RegistrarProvider&) = delete;

  const EFI_GUID& guid() const;
  const char* name() const { return which_ == Which::kA ? "RegistrarA" : "RegistrarB"; }
  REGISTRAR_PROTOCOL* interface() { return &instance_.protocol; }
  // Installs the interface on a new handle of the DXE core (each call is one more installation,
  // which signals the protocol's arrival events again).
  EFI_HANDLE Install();

  struct Registration {
    ImageCode<REGISTRAR_CALLBACK> callback;
    std::string image;  // the image that registered it
    bool in_smm = false;
    Time time = 0;
    std::vector<EFI_STATUS> results;  // one per Invoke
  };
  const std::list<Registration>& registrations() const { return registrations_; }
  // Calls every registered callback once, in registration order, in SMM as its image. Returns the
  // statuses in that order.
  std::vector<EFI_STATUS> Invoke();

 private:
  struct Instance {
    REGISTRAR_PROTOCOL protocol{};
    RegistrarProvider* provider = nullptr;
  };
  static EFI_STATUS EFIAPI Register(REGISTRAR_PROTOCOL* This, REGISTRAR_CALLBACK Callback,
                                    EFI_HANDLE* Handle);

  Machine& machine_;
  DxeCore& dxe_;
  Which which_;
  Instance instance_;
  std::list<Registration> registrations_;  // list: a record's address is its registration handle
};

}  // namespace sim

#endif  // BOARD_SIM_SMM_REGISTRAR_H_
