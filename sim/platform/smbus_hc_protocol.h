// The SMBus host-controller protocol (EFI_SMBUS_HC_PROTOCOL) of the simulated DXE phase: Execute
// runs one transaction on the board's SMBus (SmbusBus::Execute, logged with via "protocol"); the
// address resolution and notification members answer EFI_UNSUPPORTED, as on a board without ARP
// devices.
//
// Every Execute call counts in the machine's fault plan as kFaultSmbusHcExecute first (an injected
// failure is traced and returned with no bus traffic and the caller's buffer untouched), then
// checks its arguments as the protocol defines them and is traced as "SmbusHcExecute" with its
// address, command, operation, length, the bytes written or read, and its status.
//
// The protocol object is a host object: its interface lies in guest memory, the services find the
// object by the interface address they are called with, and Execute reads and writes the caller's
// length and buffer only through the checked accessor.
#ifndef BOARD_SIM_PLATFORM_SMBUS_HC_PROTOCOL_H_
#define BOARD_SIM_PLATFORM_SMBUS_HC_PROTOCOL_H_

#include <cstdint>
#include <memory>

#include "common/efi/efi.h"
#include "sim/core/guest_heap.h"
#include "sim/core/guest_memory.h"
#include "sim/core/machine.h"
#include "sim/devices/smbus_bus.h"
#include "sim/dxe/dxe_core.h"

namespace sim {

inline constexpr const char* kFaultSmbusHcExecute = "SmbusHcExecute";

class SmbusHcProtocol {
 public:
  SmbusHcProtocol(Machine& machine, SmbusBus& bus);
  ~SmbusHcProtocol();
  SmbusHcProtocol(const SmbusHcProtocol&) = delete;
  SmbusHcProtocol& operator=(const SmbusHcProtocol&) = delete;

  // The interface a module locates; its address stays fixed for the life of this object.
  EFI_SMBUS_HC_PROTOCOL* interface() { return interface_.get(); }
  // Execute calls made through the interface, failed ones included.
  uint32_t execute_calls() const { return execute_calls_; }

 private:
  static SmbusHcProtocol* FromThis(const EFI_SMBUS_HC_PROTOCOL* self);
  static EFI_STATUS EFIAPI Execute(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                   EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                   EFI_SMBUS_DEVICE_COMMAND Command, EFI_SMBUS_OPERATION Operation,
                                   BOOLEAN PecCheck, UINTN* Length, VOID* Buffer);
  static EFI_STATUS EFIAPI ArpDevice(CONST EFI_SMBUS_HC_PROTOCOL* This, BOOLEAN ArpAll,
                                     EFI_SMBUS_UDID* SmbusUdid,
                                     EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress);
  static EFI_STATUS EFIAPI GetArpMap(CONST EFI_SMBUS_HC_PROTOCOL* This, UINTN* Length,
                                     EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap);
  static EFI_STATUS EFIAPI Notify(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                  EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, UINTN Data,
                                  EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction);
  EFI_STATUS DoExecute(EFI_SMBUS_DEVICE_ADDRESS address, EFI_SMBUS_DEVICE_COMMAND command,
                       EFI_SMBUS_OPERATION operation, BOOLEAN pec_check, UINTN* length,
                       VOID* buffer);
  EFI_STATUS Traced(const char* service, const std::string& args, EFI_STATUS status);

  Machine& machine_;
  SmbusBus& bus_;
  GuestPtr<EFI_SMBUS_HC_PROTOCOL> interface_;
  uint32_t execute_calls_ = 0;
};

// Creates the protocol over the machine's SMBus ("smbus_bus") and installs it in the DXE core's
// protocol database on a new handle, as the platform's SMBus driver does. The caller keeps the
// returned object alive as long as the core may hand the interface out. Throws std::runtime_error
// when the machine has no SMBus.
std::unique_ptr<SmbusHcProtocol> InstallSmbusHcProtocol(Machine& machine, DxeCore& dxe);

}  // namespace sim

#endif  // BOARD_SIM_PLATFORM_SMBUS_HC_PROTOCOL_H_
