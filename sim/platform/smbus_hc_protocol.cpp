/*
 * Implements EFI_SMBUS_HC_PROTOCOL on the simulated SMBus. Each static service finds its object
 * through a file-local registry keyed by interface address. Execute passes to DoExecute, which
 * copies the caller's length and write data once, consults the fault plan, validates arguments,
 * and runs the transaction on a private copy. Only after a successful transaction does it write
 * results back. The ARP and notify services only trace EFI_UNSUPPORTED, and InstallSmbusHcProtocol
 * binds an object to the machine's bus and publishes its interface.
 */
#include "sim/platform/smbus_hc_protocol.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/service_entry.h"

namespace sim {
namespace {

InterfaceOwners& Owners() {
  static InterfaceOwners owners;
  return owners;
}

constexpr const char* kLengthArgument = "SmbusHcExecute Length";
constexpr const char* kBufferArgument = "SmbusHcExecute Buffer";

// Prints at least two upper-case digits after 0x: 5 gives "0x05" and 0x1FF gives "0x1FF".
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%02llX", static_cast<unsigned long long>(value));
  return text;
}

// Prints space-separated bytes, so {0x12, 0xAB} gives "12 AB". The 4-byte buffer fits a space, two
// digits and the terminator.
std::string Bytes(const uint8_t* data, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; i++) {
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%s%02X", i == 0 ? "" : " ", data[i]);
    text += byte;
  }
  return text;
}

// These operations hand data back to the caller. The two process calls also send data first, yet
// count as reads here.
bool IsRead(EFI_SMBUS_OPERATION operation) {
  return operation == EfiSmbusReceiveByte || operation == EfiSmbusReadByte ||
         operation == EfiSmbusReadWord || operation == EfiSmbusReadBlock ||
         operation == EfiSmbusProcessCall || operation == EfiSmbusBWBRProcessCall;
}

// Bytes of data an operation moves; 0 for the quick commands, -1 for the block forms (1 to 32).
int DataBytes(EFI_SMBUS_OPERATION operation) {
  switch (operation) {
    case EfiSmbusQuickRead:
    case EfiSmbusQuickWrite:
      return 0;
    case EfiSmbusReceiveByte:
    case EfiSmbusSendByte:
    case EfiSmbusReadByte:
    case EfiSmbusWriteByte:
      return 1;
    case EfiSmbusReadWord:
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      return 2;
    default:
      return -1;
  }
}

}  // namespace

SmbusHcProtocol::SmbusHcProtocol(Machine& machine, SmbusBus& bus)
    : machine_(machine), bus_(bus), interface_(MakeGuest<EFI_SMBUS_HC_PROTOCOL>()) {
  interface_->Execute = ServiceEntry(&SmbusHcProtocol::Execute);
  interface_->ArpDevice = ServiceEntry(&SmbusHcProtocol::ArpDevice);
  interface_->GetArpMap = ServiceEntry(&SmbusHcProtocol::GetArpMap);
  interface_->Notify = ServiceEntry(&SmbusHcProtocol::Notify);
  Owners().Add(interface_.get(), this);
}

SmbusHcProtocol::~SmbusHcProtocol() { Owners().Remove(interface_.get()); }

SmbusHcProtocol* SmbusHcProtocol::FromThis(const EFI_SMBUS_HC_PROTOCOL* self) {
  return Owners().Find<SmbusHcProtocol>(self);
}

// The status is converted only for the trace; the caller gets it back unchanged.
EFI_STATUS SmbusHcProtocol::Traced(const char* service, const std::string& args,
                                   EFI_STATUS status) {
  machine_.TraceService(service, args, StatusTo64(status));
  return status;
}

EFI_STATUS EFIAPI SmbusHcProtocol::Execute(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                           EFI_SMBUS_DEVICE_ADDRESS SlaveAddress,
                                           EFI_SMBUS_DEVICE_COMMAND Command,
                                           EFI_SMBUS_OPERATION Operation, BOOLEAN PecCheck,
                                           UINTN* Length, VOID* Buffer) {
  SmbusHcProtocol* self = FromThis(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->DoExecute(SlaveAddress, Command, Operation, PecCheck, Length, Buffer);
}

EFI_STATUS SmbusHcProtocol::DoExecute(EFI_SMBUS_DEVICE_ADDRESS address,
                                      EFI_SMBUS_DEVICE_COMMAND command,
                                      EFI_SMBUS_OPERATION operation, BOOLEAN pec_check,
                                      UINTN* length, VOID* buffer) {
  // Counted before anything else, so faulted and rejected calls are included.
  execute_calls_++;
  const auto address7 = static_cast<uint8_t>(address.SmbusDeviceAddress);
  // The caller's length, and the bytes a write hands over, are read once through the accessor;
  // everything below works on these copies.
  std::optional<UINTN> in_length;
  if (length != nullptr) in_length = guest::Get(length, kLengthArgument);
  std::vector<uint8_t> written;
  // Write data is captured only when the length fits kMaxBlockLength, so an oversized length never
  // makes the copy read that many guest bytes.
  if (!IsRead(operation) && in_length && buffer != nullptr &&
      *in_length <= SmbusBus::kMaxBlockLength) {
    written.resize(*in_length);
    guest::Read(buffer, written.data(), written.size(), kBufferArgument);
  }
  // The trace's text only when there is a trace.
  std::string args;
  if (machine_.trace().enabled()) {
    args = "address=" + Hex(address7) + " command=" + Hex(command) +
           " operation=" + std::to_string(static_cast<int>(operation)) +
           " length=" + (in_length ? std::to_string(*in_length) : "null") +
           " pec=" + std::to_string(pec_check ? 1 : 0);
    if (!IsRead(operation) && in_length && buffer != nullptr &&
        *in_length <= SmbusBus::kMaxBlockLength) {
      args += " data=" + Bytes(written.data(), written.size());
    }
  }
  // The fault check comes before validation. An injected failure is therefore returned even for
  // arguments that would be rejected, and its trace text is empty when tracing is off.
  if (auto fault = machine_.faults().Check(kFaultSmbusHcExecute)) {
    machine_.TraceService(kFaultSmbusHcExecute, args, *fault);
    return static_cast<EFI_STATUS>(NativeStatus(*fault));
  }

  // The first failing check decides the error: operation out of range or command above one byte,
  // then a missing length or buffer for a data-moving operation, then a block length outside
  // 1..kMaxBlockLength. After those come a short fixed length, then an operation the bus cannot
  // run.
  if (operation < EfiSmbusQuickRead || operation > EfiSmbusBWBRProcessCall || command > 0xFF) {
    return Traced(kFaultSmbusHcExecute, args, EFI_INVALID_PARAMETER);
  }
  const int needed = DataBytes(operation);
  if (needed != 0 && (!in_length || buffer == nullptr)) {
    return Traced(kFaultSmbusHcExecute, args, EFI_INVALID_PARAMETER);
  }
  if (needed < 0 && (*in_length == 0 || *in_length > SmbusBus::kMaxBlockLength)) {
    return Traced(kFaultSmbusHcExecute, args, EFI_INVALID_PARAMETER);
  }
  // ReadWord with *Length 1 gets EFI_BUFFER_TOO_SMALL. A longer length is accepted, but only 2
  // bytes move.
  if (needed > 0 && *in_length < static_cast<UINTN>(needed)) {
    return Traced(kFaultSmbusHcExecute, args, EFI_BUFFER_TOO_SMALL);
  }
  if (!SmbusBus::Supports(operation)) {
    return Traced(kFaultSmbusHcExecute, args, EFI_UNSUPPORTED);
  }

  // The bus works on a copy, so a transaction that fails never touches the caller's buffer. A
  // checksum asked for goes to the device, which has none to give (see SmbusResult).
  size_t transfer = needed == 0 ? 0 : (needed < 0 ? *in_length : static_cast<size_t>(needed));
  // The transfer is 0 for quick commands, DataBytes for fixed forms and the caller's length for
  // block forms, so ReadWord with *Length 4 transfers 2. Reading the buffer into the copy supplies
  // the bytes sent by writes and process calls.
  std::vector<uint8_t> data(transfer);
  guest::Read(buffer, data.data(), transfer, kBufferArgument);
  const bool returns_data = IsRead(operation) && needed != 0;
  if (returns_data) {
    // Where the answer goes is checked before the bus moves.
    guest::Check(guest::Address(buffer), transfer, GuestAccess::kWrite, kBufferArgument);
    // Length is non-null here, because every read operation moves data and passed the
    // missing-argument check.
    guest::Check(guest::Address(length), sizeof(UINTN), GuestAccess::kWrite, kLengthArgument);
  }
  // transfer is passed by address, so the bus may change the count. The value after Transfer is
  // what gets copied back and stored in *Length.
  SmbusResult result = bus_.Transfer(address7, static_cast<uint8_t>(command), operation, &transfer,
                                     transfer == 0 ? nullptr : data.data(), "protocol", true,
                                     nullptr, pec_check != FALSE);
  if (result == SmbusResult::kPecMismatch) {
    return Traced(kFaultSmbusHcExecute, args, EFI_CRC_ERROR);
  }
  // Any other failure becomes EFI_DEVICE_ERROR. Results live only in data, so the caller's buffer
  // and length keep their old contents.
  if (result != SmbusResult::kOk) {
    return Traced(kFaultSmbusHcExecute, args, EFI_DEVICE_ERROR);
  }
  if (returns_data) {
    // The buffer is written before the length; both were already checked writable.
    guest::Write(buffer, data.data(), transfer, kBufferArgument);
    guest::Put(length, transfer, kLengthArgument);
    if (machine_.trace().enabled()) args += " read=" + Bytes(data.data(), transfer);
  }
  return Traced(kFaultSmbusHcExecute, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmbusHcProtocol::ArpDevice(CONST EFI_SMBUS_HC_PROTOCOL* This, BOOLEAN ArpAll,
                                             EFI_SMBUS_UDID* SmbusUdid,
                                             EFI_SMBUS_DEVICE_ADDRESS* SlaveAddress) {
  SmbusHcProtocol* self = FromThis(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // All parameters are ignored. Only an unknown This gives a different status, and that status is
  // not traced.
  return self->Traced("SmbusHcArpDevice", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmbusHcProtocol::GetArpMap(CONST EFI_SMBUS_HC_PROTOCOL* This, UINTN* Length,
                                             EFI_SMBUS_DEVICE_MAP** SmbusDeviceMap) {
  SmbusHcProtocol* self = FromThis(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->Traced("SmbusHcGetArpMap", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmbusHcProtocol::Notify(CONST EFI_SMBUS_HC_PROTOCOL* This,
                                          EFI_SMBUS_DEVICE_ADDRESS SlaveAddress, UINTN Data,
                                          EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction) {
  SmbusHcProtocol* self = FromThis(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return self->Traced("SmbusHcNotify", "", EFI_UNSUPPORTED);
}

// The bus must already be registered with the machine under kDeviceName.
std::unique_ptr<SmbusHcProtocol> InstallSmbusHcProtocol(Machine& machine, DxeCore& dxe) {
  auto* bus = machine.Find<SmbusBus>(SmbusBus::kDeviceName);
  if (bus == nullptr) {
    throw std::runtime_error("the machine has no SMBus (\"smbus_bus\") for the SMBus protocol");
  }
  auto protocol = std::make_unique<SmbusHcProtocol>(machine, *bus);
  // The object is installed before it is returned, so the caller receives an object the core can
  // already hand out.
  dxe.InstallProtocol(gEfiSmbusHcProtocolGuid, protocol->interface());
  return protocol;
}

}  // namespace sim
