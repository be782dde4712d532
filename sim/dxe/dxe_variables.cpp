// Runtime services of the simulated DXE core: the variable services over the machine's
// VariableStore, and the few other runtime calls.
#include <algorithm>
#include <cstring>

#include "sim/core/guest_memory.h"
#include "sim/core/host_work.h"
#include "sim/dxe/dxe_services.h"
#include "sim/dxe/platform_protocols.h"

namespace sim {

using dxe_internal::Core;
using dxe_internal::CheckOut;
using dxe_internal::GuestGuid;
using dxe_internal::GuidArg;
using dxe_internal::Hex;
using dxe_internal::Injected;
using dxe_internal::Traced;

namespace {

constexpr UINT32 kAuthenticatedWriteAccess = 0x10;
constexpr UINT32 kTimeBasedAuthenticatedWriteAccess = 0x20;
constexpr UINT32 kAppendWrite = 0x40;
constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS |
                                    EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticatedWriteAccess |
                                    kTimeBasedAuthenticatedWriteAccess | kAppendWrite;
// Longest variable name read (characters, without the NUL); a longer or unterminated name is
// refused.
constexpr size_t kMaxNameLength = 1024;

// The NUL-terminated name, or nullopt when it has no NUL within kMaxNameLength characters. Read a
// character at a time through the accessor: the name may end just before unmapped memory.
std::optional<std::u16string> ReadName(const CHAR16* name, const char* what) {
  std::u16string text;
  for (size_t i = 0; i <= kMaxNameLength; i++) {
    const char16_t c = guest::Get(name + i, what);
    if (c == 0) return text;
    text += c;
  }
  return std::nullopt;
}

std::string NameArg(const CHAR16* name, const char* what) {
  if (name == nullptr) return "name=null";
  std::string text = "\"";
  for (size_t i = 0; i < 64; i++) {
    const char16_t c = guest::Get(name + i, what);
    if (c == 0) break;
    text += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '?';
  }
  return text + "\"";
}

}  // namespace

EFI_STATUS EFIAPI DxeCoreServices::GetVariable(CONST CHAR16* VariableName,
                                               CONST EFI_GUID* VendorGuid, UINT32* Attributes,
                                               UINTN* DataSize, VOID* Data) {
  DxeCore& core = Core();
  EFI_GUID vendor_copy;
  const EFI_GUID* vendor = GuestGuid(VendorGuid, &vendor_copy, "GetVariable VendorGuid");
  std::string args = NameArg(VariableName, "GetVariable VariableName") + " " + GuidArg(vendor);
  const UINTN given = DataSize == nullptr ? 0 : guest::Get(DataSize, "GetVariable DataSize");
  if (DataSize != nullptr) args += " size=" + std::to_string(given);
  if (auto fault = Injected(core, "GetVariable", args)) return *fault;
  if (VariableName == nullptr || vendor == nullptr || DataSize == nullptr) {
    return Traced(core, "GetVariable", args, EFI_INVALID_PARAMETER);
  }
  std::optional<std::u16string> name = ReadName(VariableName, "GetVariable VariableName");
  if (!name) return Traced(core, "GetVariable", args, EFI_INVALID_PARAMETER);
  std::optional<Variable> variable =
      name->empty() ? std::nullopt : core.variables_.Get(*name, *vendor);
  if (!variable) return Traced(core, "GetVariable", args, EFI_NOT_FOUND);
  const size_t size = variable->data.size();
  args += " stored=" + std::to_string(size);
  // Every output is checked before the first is written.
  CheckOut(DataSize, "GetVariable DataSize");
  if (Attributes != nullptr) CheckOut(Attributes, "GetVariable Attributes");
  if (given < size) {
    // Only the size (and the attributes) come back; the caller's buffer is untouched.
    guest::Put(DataSize, size, "GetVariable DataSize");
    if (Attributes != nullptr) guest::Put(Attributes, variable->attributes, "GetVariable Attributes");
    return Traced(core, "GetVariable", args, EFI_BUFFER_TOO_SMALL);
  }
  if (Data == nullptr) return Traced(core, "GetVariable", args, EFI_INVALID_PARAMETER);
  ChargeHostBytes(size, "GetVariable");
  guest::Write(Data, variable->data.data(), size, "GetVariable Data");
  guest::Put(DataSize, size, "GetVariable DataSize");
  if (Attributes != nullptr) guest::Put(Attributes, variable->attributes, "GetVariable Attributes");
  return Traced(core, "GetVariable", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::SetVariable(CONST CHAR16* VariableName,
                                               CONST EFI_GUID* VendorGuid, UINT32 Attributes,
                                               UINTN DataSize, VOID* Data) {
  DxeCore& core = Core();
  EFI_GUID vendor_copy;
  const EFI_GUID* vendor = GuestGuid(VendorGuid, &vendor_copy, "SetVariable VendorGuid");
  const std::string args = NameArg(VariableName, "SetVariable VariableName") + " " +
                           GuidArg(vendor) + " attributes=" + Hex(Attributes) +
                           " size=" + std::to_string(DataSize);
  if (auto fault = Injected(core, "SetVariable", args)) return *fault;
  if (VariableName == nullptr || vendor == nullptr) {
    return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
  }
  std::optional<std::u16string> name = ReadName(VariableName, "SetVariable VariableName");
  if (!name || name->empty() || (DataSize != 0 && Data == nullptr) ||
      (Attributes & ~kKnownAttributes) != 0) {
    return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
  }
  // Run-time access is only granted together with boot-service access.
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
  }
  // The store authenticates nothing and keeps no hardware error records.
  if ((Attributes & (EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthenticatedWriteAccess |
                     kTimeBasedAuthenticatedWriteAccess)) != 0) {
    return Traced(core, "SetVariable", args, EFI_UNSUPPORTED);
  }

  VariableStore& store = core.variables_;
  std::optional<Variable> existing = store.Get(*name, *vendor);
  const bool append = (Attributes & kAppendWrite) != 0;
  const UINT32 stored_attributes = Attributes & ~kAppendWrite;

  if (!append && (DataSize == 0 || stored_attributes == 0)) {
    // Deletion.
    if (!existing) return Traced(core, "SetVariable", args, EFI_NOT_FOUND);
    if (stored_attributes != 0 && stored_attributes != existing->attributes) {
      return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
    }
    store.Erase(*name, *vendor);
    return Traced(core, "SetVariable", args + " deleted", EFI_SUCCESS);
  }
  // A variable readable by no one cannot be stored.
  if ((stored_attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
  }
  // An existing variable keeps its attributes; a write with others is refused.
  if (existing && existing->attributes != stored_attributes) {
    return Traced(core, "SetVariable", args, EFI_INVALID_PARAMETER);
  }
  // Non-volatile variables live one to a file, named after the variable: a name no file can carry
  // (too long for a file name, or holding '/') cannot be stored, as a name too long for a real
  // store's variable header is an invalid name for it. Volatile ones never reach a file.
  if ((stored_attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
      !VariableStore::FileCanHold(*name, *VendorGuid)) {
    return Traced(core, "SetVariable", args + " name not storable", EFI_INVALID_PARAMETER);
  }
  const size_t kept = append && existing ? existing->data.size() : 0;
  if (DataSize > VariableStore::kMaxVariableSize ||
      kept + DataSize > VariableStore::kMaxVariableSize) {
    return Traced(core, "SetVariable", args, EFI_OUT_OF_RESOURCES);
  }
  // As a flash store: what does not fit in the room left is refused, and nothing stored changes.
  if (!store.Fits(*name, *vendor, stored_attributes, kept + DataSize)) {
    return Traced(core, "SetVariable", args + " store full", EFI_OUT_OF_RESOURCES);
  }
  if (append && DataSize == 0) return Traced(core, "SetVariable", args, EFI_SUCCESS);
  std::vector<uint8_t> data;
  if (kept != 0) data = std::move(existing->data);
  // The size is bounded above, so the range is checked only now, as it is copied.
  const uint8_t* bytes =
      guest::Check(guest::Address(Data), DataSize, GuestAccess::kRead, "SetVariable Data");
  ChargeHostBytes(kept + DataSize, "SetVariable");
  data.insert(data.end(), bytes, bytes + DataSize);
  store.Set(*name, *vendor, stored_attributes, std::move(data));
  return Traced(core, "SetVariable", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::GetNextVariableName(UINTN* VariableNameSize,
                                                       CHAR16* VariableName, EFI_GUID* VendorGuid) {
  DxeCore& core = Core();
  if (auto fault = Injected(core, "GetNextVariableName", "")) return *fault;
  return Traced(core, "GetNextVariableName", "not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI DxeCoreServices::GetNextHighMonotonicCount(UINT32* HighCount) {
  DxeCore& core = Core();
  if (auto fault = Injected(core, "GetNextHighMonotonicCount", "")) return *fault;
  if (HighCount == nullptr) {
    return Traced(core, "GetNextHighMonotonicCount", "", EFI_INVALID_PARAMETER);
  }
  CheckOut(HighCount, "GetNextHighMonotonicCount HighCount");
  core.monotonic_count_ = ((core.monotonic_count_ >> 32) + 1) << 32;
  const auto high = static_cast<UINT32>(core.monotonic_count_ >> 32);
  guest::Put(HighCount, high, "GetNextHighMonotonicCount HighCount");
  return Traced(core, "GetNextHighMonotonicCount", std::to_string(high), EFI_SUCCESS);
}

VOID EFIAPI DxeCoreServices::ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                         UINTN DataSize, VOID* ResetData) {
  DxeCore& core = Core();
  // A reset ends the boot; the simulator records the request and the run decides what follows.
  Traced(core, "ResetSystem", "type=" + std::to_string(ResetType), EFI_SUCCESS);
  core.machine_.TraceEvent("ResetRequested", "type=" + std::to_string(ResetType));
}

EFI_STATUS EFIAPI DxeCoreServices::QueryVariableInfo(UINT32 Attributes,
                                                     UINT64* MaximumVariableStorageSize,
                                                     UINT64* RemainingVariableStorageSize,
                                                     UINT64* MaximumVariableSize) {
  DxeCore& core = Core();
  const std::string args = "attributes=" + Hex(Attributes);
  if (auto fault = Injected(core, "QueryVariableInfo", args)) return *fault;
  return Traced(core, "QueryVariableInfo", args + " not modelled", EFI_UNSUPPORTED);
}

}  // namespace sim
