#include "sim/pei/pei_core.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/devices/smbus_bus.h"
#include "sim/vars/variable_store.h"

namespace sim {
namespace {

PeiCore* g_active_core = nullptr;

constexpr size_t kGuidHobHeader = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kMaxPpiListEntries = 256;  // a list without its terminator stops here
constexpr size_t kMaxHobLength = 0xFFF8;    // HobLength is 16-bit and a multiple of 8

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Bytes(const void* data, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  for (size_t i = 0; i < length; i++) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Narrow(const CHAR16* name) {
  std::string out;
  for (; *name; name++) out += (*name < 0x80) ? static_cast<char>(*name) : '?';
  return out;
}

// --- EFIAPI entries of the services table: find the core and run the service ---

EFI_STATUS EFIAPI InstallPpiEntry(CONST EFI_PEI_SERVICES** services,
                                  CONST EFI_PEI_PPI_DESCRIPTOR* list) {
  return PeiCore::FromServices(services)->DoInstallPpi(list, true);
}

EFI_STATUS EFIAPI ReInstallPpiEntry(CONST EFI_PEI_SERVICES** services,
                                    CONST EFI_PEI_PPI_DESCRIPTOR* old_ppi,
                                    CONST EFI_PEI_PPI_DESCRIPTOR* new_ppi) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("ReInstallPpi")) return core->Traced("ReInstallPpi", "", *fault);
  return core->Traced("ReInstallPpi", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI LocatePpiEntry(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid,
                                 UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  return PeiCore::FromServices(services)->DoLocatePpi(guid, instance, descriptor, ppi);
}

EFI_STATUS EFIAPI NotifyPpiEntry(CONST EFI_PEI_SERVICES** services,
                                 CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  return PeiCore::FromServices(services)->DoNotifyPpi(list);
}

EFI_STATUS EFIAPI GetBootModeEntry(CONST EFI_PEI_SERVICES** services, EFI_BOOT_MODE* mode) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("GetBootMode")) return core->Traced("GetBootMode", "", *fault);
  if (mode == nullptr) return core->Traced("GetBootMode", "", EFI_INVALID_PARAMETER);
  *mode = 0;  // full configuration
  return core->Traced("GetBootMode", "mode=0", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetBootModeEntry(CONST EFI_PEI_SERVICES** services, EFI_BOOT_MODE mode) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("SetBootMode")) return core->Traced("SetBootMode", "", *fault);
  return core->Traced("SetBootMode", "mode=" + Hex(mode), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetHobListEntry(CONST EFI_PEI_SERVICES** services, VOID** hob_list) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("GetHobList")) return core->Traced("GetHobList", "", *fault);
  if (hob_list == nullptr) return core->Traced("GetHobList", "", EFI_INVALID_PARAMETER);
  *hob_list = const_cast<uint8_t*>(core->hob_list());
  return core->Traced("GetHobList", "", EFI_SUCCESS);
}

EFI_STATUS EFIAPI CreateHobEntry(CONST EFI_PEI_SERVICES** services, UINT16 type, UINT16 length,
                                 VOID** hob) {
  return PeiCore::FromServices(services)->DoCreateHob(type, length, hob);
}

EFI_STATUS EFIAPI InstallPeiMemoryEntry(CONST EFI_PEI_SERVICES** services,
                                        EFI_PHYSICAL_ADDRESS begin, UINT64 length) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("InstallPeiMemory")) {
    return core->Traced("InstallPeiMemory", "", *fault);
  }
  return core->Traced("InstallPeiMemory", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI AllocatePagesEntry(CONST EFI_PEI_SERVICES** services, EFI_MEMORY_TYPE type,
                                     UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("AllocatePages")) return core->Traced("AllocatePages", "", *fault);
  return core->Traced("AllocatePages", "pages=" + Hex(pages), EFI_OUT_OF_RESOURCES);
}

EFI_STATUS EFIAPI AllocatePoolEntry(CONST EFI_PEI_SERVICES** services, UINTN size, VOID** buffer) {
  return PeiCore::FromServices(services)->DoAllocatePool(size, buffer);
}

// CopyMem and SetMem cannot fail and receive no services pointer: they count and trace the call on
// the active core.
VOID EFIAPI CopyMemEntry(VOID* destination, CONST VOID* source, UINTN length) {
  PeiCore* core = PeiCore::Active();
  if (core) core->Fault("CopyMem");
  if (length) std::memmove(destination, source, length);
  if (core) core->Traced("CopyMem", "length=" + Hex(length), EFI_SUCCESS);
}

VOID EFIAPI SetMemEntry(VOID* buffer, UINTN size, UINT8 value) {
  PeiCore* core = PeiCore::Active();
  if (core) core->Fault("SetMem");
  if (size) std::memset(buffer, value, size);
  if (core) core->Traced("SetMem", "size=" + Hex(size) + " value=" + Hex(value), EFI_SUCCESS);
}

EFI_STATUS EFIAPI ResetSystemEntry(CONST EFI_PEI_SERVICES** services) {
  PeiCore* core = PeiCore::FromServices(services);
  return core->Traced("ResetSystem", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetVariableEntry(CONST EFI_PEI_SERVICES** services, CONST CHAR16* name,
                                   CONST EFI_GUID* guid, UINT32* attributes, UINTN* data_size,
                                   VOID* data) {
  return PeiCore::FromServices(services)->DoGetVariable(name, guid, attributes, data_size, data);
}

EFI_STATUS EFIAPI GetNextVariableNameEntry(CONST EFI_PEI_SERVICES** services, UINTN* size,
                                           CHAR16* name, EFI_GUID* guid) {
  // No module of this board enumerates variables.
  PeiCore* core = PeiCore::FromServices(services);
  if (auto fault = core->Fault("GetNextVariableName")) {
    return core->Traced("GetNextVariableName", "", *fault);
  }
  return core->Traced("GetNextVariableName", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmbusExecuteEntry(CONST EFI_PEI_SERVICES** services, EFI_PEI_SMBUS_PPI* self,
                                    EFI_SMBUS_DEVICE_ADDRESS address,
                                    EFI_SMBUS_DEVICE_COMMAND command, EFI_SMBUS_OPERATION operation,
                                    BOOLEAN pec_check, UINTN* length, VOID* buffer) {
  return PeiCore::FromServices(services)->DoSmbusExecute(address, command, operation, pec_check,
                                                         length, buffer);
}

EFI_STATUS EFIAPI SmbusArpDeviceEntry(CONST EFI_PEI_SERVICES** services, EFI_PEI_SMBUS_PPI* self,
                                      BOOLEAN arp_all, EFI_SMBUS_UDID* udid,
                                      EFI_SMBUS_DEVICE_ADDRESS* address) {
  return PeiCore::FromServices(services)->Traced("SmbusArpDevice", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmbusGetArpMapEntry(CONST EFI_PEI_SERVICES** services, EFI_PEI_SMBUS_PPI* self,
                                      UINTN* length, EFI_SMBUS_DEVICE_MAP** map) {
  return PeiCore::FromServices(services)->Traced("SmbusGetArpMap", "", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmbusNotifyEntry(CONST EFI_PEI_SERVICES** services, EFI_PEI_SMBUS_PPI* self,
                                   EFI_SMBUS_DEVICE_ADDRESS address, UINTN data,
                                   EFI_PEI_SMBUS_NOTIFY_FUNCTION function) {
  return PeiCore::FromServices(services)->Traced("SmbusNotify", "", EFI_UNSUPPORTED);
}

}  // namespace

std::string GuidName(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

PeiCore::PeiCore(Machine& machine, PeiCoreOptions options) : machine_(machine), options_(options) {
  if (options_.hob_list_capacity < 256) throw std::invalid_argument("HOB list capacity too small");
  table_.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  table_.Hdr.Revision = (1u << 16) | 0;
  table_.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_.InstallPpi = InstallPpiEntry;
  table_.ReInstallPpi = ReInstallPpiEntry;
  table_.LocatePpi = LocatePpiEntry;
  table_.NotifyPpi = NotifyPpiEntry;
  table_.GetBootMode = GetBootModeEntry;
  table_.SetBootMode = SetBootModeEntry;
  table_.GetHobList = GetHobListEntry;
  table_.CreateHob = CreateHobEntry;
  table_.InstallPeiMemory = InstallPeiMemoryEntry;
  table_.AllocatePages = AllocatePagesEntry;
  table_.AllocatePool = AllocatePoolEntry;
  table_.CopyMem = CopyMemEntry;
  table_.SetMem = SetMemEntry;
  table_.ResetSystem = ResetSystemEntry;
  private_.services = &table_;
  private_.core = this;

  // The HOB list opens with the handoff HOB and ends with the end-of-list HOB.
  hob_storage_ = std::make_unique<uint64_t[]>(options_.hob_list_capacity / 8);
  std::memset(hob_base(), 0, options_.hob_list_capacity);
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_base());
  handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff->BootMode = 0;
  handoff->EfiMemoryBottom = reinterpret_cast<uintptr_t>(hob_base());
  handoff->EfiMemoryTop = handoff->EfiMemoryBottom + options_.hob_list_capacity;
  handoff->EfiFreeMemoryTop = handoff->EfiMemoryTop;
  hob_end_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  AppendHob(0, 0);  // writes the end-of-list HOB and the handoff fields

  variable_ppi_.GetVariable = GetVariableEntry;
  variable_ppi_.GetNextVariableName = GetNextVariableNameEntry;
  smbus_ppi_.Execute = SmbusExecuteEntry;
  smbus_ppi_.ArpDevice = SmbusArpDeviceEntry;
  smbus_ppi_.GetArpMap = SmbusGetArpMapEntry;
  smbus_ppi_.Notify = SmbusNotifyEntry;

  saved_active_ = g_active_core;
  g_active_core = this;
}

PeiCore::~PeiCore() {
  if (g_active_core == this) g_active_core = saved_active_;
}

PeiCore* PeiCore::FromServices(CONST EFI_PEI_SERVICES** services) {
  // The services pointer points at the first member of the core's private block.
  auto* block = reinterpret_cast<Private*>(const_cast<EFI_PEI_SERVICES**>(services));
  return block->core;
}

PeiCore* PeiCore::Active() { return g_active_core; }

std::string PeiCore::CurrentImage() const {
  return machine_.trace().ImageName(machine_.current_image());
}

EFI_STATUS PeiCore::Traced(const std::string& name, std::string args, EFI_STATUS status) {
  machine_.TraceService(name, std::move(args), StatusTo64(status));
  return status;
}

std::optional<EFI_STATUS> PeiCore::Fault(const std::string& name) {
  if (auto status = machine_.faults().Check(name)) return NativeStatus(*status);
  return std::nullopt;
}

// --- HOB list ---

uint8_t* PeiCore::AppendHob(uint16_t type, size_t length) {
  size_t rounded = (length + 7) & ~size_t{7};
  if (rounded > kMaxHobLength ||
      hob_end_ + rounded + sizeof(EFI_HOB_GENERIC_HEADER) > options_.hob_list_capacity) {
    return nullptr;
  }
  uint8_t* hob = hob_base() + hob_end_;
  if (rounded != 0) {
    std::memset(hob, options_.new_memory_fill, rounded);
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob);
    header->HobType = type;
    header->HobLength = static_cast<uint16_t>(rounded);
    header->Reserved = 0;
    hob_end_ += rounded;
  }
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(hob_base() + hob_end_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto* handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(hob_base());
  handoff->EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
  handoff->EfiFreeMemoryBottom = reinterpret_cast<uintptr_t>(end) + sizeof(*end);
  return hob;
}

std::vector<uint8_t> PeiCore::HobListBytes() const {
  return std::vector<uint8_t>(hob_base(), hob_base() + hob_end_ + sizeof(EFI_HOB_GENERIC_HEADER));
}

std::vector<PeiCore::GuidHob> PeiCore::FindGuidHobs(const EFI_GUID& guid) const {
  std::vector<GuidHob> found;
  size_t offset = 0;
  while (offset < hob_end_) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob_base() + offset);
    if (header->HobLength < sizeof(*header)) break;
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= kGuidHobHeader) {
      const auto* guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(header);
      if (CompareGuid(&guid_hob->Name, &guid)) {
        const uint8_t* start = hob_base() + offset;
        found.push_back(
            {start, header->HobLength, start + kGuidHobHeader, header->HobLength - kGuidHobHeader});
      }
    }
    offset += header->HobLength;
  }
  return found;
}

EFI_STATUS PeiCore::DoCreateHob(UINT16 type, UINT16 length, VOID** hob) {
  std::string args = "type=" + Hex(type) + " length=" + Hex(length);
  if (auto fault = Fault("CreateHob")) return Traced("CreateHob", args, *fault);
  if (hob == nullptr || length < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return Traced("CreateHob", args, EFI_INVALID_PARAMETER);
  }
  uint8_t* created = AppendHob(type, length);
  if (created == nullptr) return Traced("CreateHob", args, EFI_OUT_OF_RESOURCES);
  *hob = created;
  return Traced("CreateHob", args, EFI_SUCCESS);
}

EFI_STATUS PeiCore::DoAllocatePool(UINTN size, VOID** buffer) {
  std::string args = "size=" + Hex(size);
  if (auto fault = Fault("AllocatePool")) return Traced("AllocatePool", args, *fault);
  if (buffer == nullptr) return Traced("AllocatePool", args, EFI_INVALID_PARAMETER);
  // Pool lives in a memory-pool HOB, so it stays valid to the end of PEI and travels with the list.
  if (size > kMaxHobLength - sizeof(EFI_HOB_GENERIC_HEADER)) {
    return Traced("AllocatePool", args, EFI_OUT_OF_RESOURCES);
  }
  uint8_t* hob = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, sizeof(EFI_HOB_GENERIC_HEADER) + size);
  if (hob == nullptr) return Traced("AllocatePool", args, EFI_OUT_OF_RESOURCES);
  *buffer = hob + sizeof(EFI_HOB_GENERIC_HEADER);
  return Traced("AllocatePool", args, EFI_SUCCESS);
}

// --- PPI database ---

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
  return DoInstallPpi(list, true);
}

void* PeiCore::FindPpi(const EFI_GUID& guid, size_t instance) const {
  for (const auto& ppi : ppis_) {
    if (CompareGuid(&ppi.guid, &guid) && instance-- == 0) return ppi.ppi;
  }
  return nullptr;
}

EFI_STATUS PeiCore::DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list, bool traced) {
  std::string args;
  if (auto fault = Fault("InstallPpi")) return Traced("InstallPpi", args, *fault);
  if (list == nullptr) return Traced("InstallPpi", args, EFI_INVALID_PARAMETER);
  // The whole list is checked before anything is installed.
  std::vector<const EFI_PEI_PPI_DESCRIPTOR*> entries;
  for (const EFI_PEI_PPI_DESCRIPTOR* entry = list;; entry++) {
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || entry->Guid == nullptr ||
        entries.size() == kMaxPpiListEntries) {
      return Traced("InstallPpi", args, EFI_INVALID_PARAMETER);
    }
    entries.push_back(entry);
    if (entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  size_t first_new = ppis_.size();
  for (const auto* entry : entries) {
    ppis_.push_back({*entry->Guid, entry, entry->Ppi, CurrentImage()});
    args += (args.empty() ? "guid=" : ",") + GuidName(*entry->Guid);
  }
  Traced("InstallPpi", args, EFI_SUCCESS);
  // Callbacks registered for these GUIDs run now, before InstallPpi returns.
  for (size_t i = first_new; i < ppis_.size(); i++) {
    InstalledPpi installed = ppis_[i];
    std::vector<Notification> matching;
    for (const auto& notification : notifications_) {
      if (CompareGuid(notification.descriptor->Guid, &installed.guid)) {
        matching.push_back(notification);
      }
    }
    for (const auto& notification : matching) RunNotification(notification, installed.ppi);
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::DoLocatePpi(const EFI_GUID* guid, UINTN instance,
                                EFI_PEI_PPI_DESCRIPTOR** descriptor, VOID** ppi) {
  std::string args = (guid ? "guid=" + GuidName(*guid) : std::string("guid=null")) +
                     " instance=" + std::to_string(instance);
  if (auto fault = Fault("LocatePpi")) return Traced("LocatePpi", args, *fault);
  if (guid == nullptr || ppi == nullptr) return Traced("LocatePpi", args, EFI_INVALID_PARAMETER);
  UINTN seen = 0;
  for (const auto& installed : ppis_) {
    if (!CompareGuid(&installed.guid, guid)) continue;
    if (seen++ == instance) {
      if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(installed.descriptor);
      *ppi = installed.ppi;
      return Traced("LocatePpi", args, EFI_SUCCESS);
    }
  }
  return Traced("LocatePpi", args, EFI_NOT_FOUND);
}

EFI_STATUS PeiCore::DoNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  std::string args;
  if (auto fault = Fault("NotifyPpi")) return Traced("NotifyPpi", args, *fault);
  if (list == nullptr) return Traced("NotifyPpi", args, EFI_INVALID_PARAMETER);
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> entries;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR* entry = list;; entry++) {
    if ((entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 ||
        (entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 || entry->Guid == nullptr ||
        entry->Notify == nullptr || entries.size() == kMaxPpiListEntries) {
      return Traced("NotifyPpi", args, EFI_INVALID_PARAMETER);
    }
    entries.push_back(entry);
    if (entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  std::vector<Notification> added;
  for (const auto* entry : entries) {
    notifications_.push_back({entry, CurrentImage()});
    added.push_back(notifications_.back());
    args += (args.empty() ? "guid=" : ",") + GuidName(*entry->Guid);
  }
  Traced("NotifyPpi", args, EFI_SUCCESS);
  // A PPI installed before the registration is announced at once.
  std::vector<InstalledPpi> installed = ppis_;
  for (const auto& notification : added) {
    for (const auto& ppi : installed) {
      if (CompareGuid(notification.descriptor->Guid, &ppi.guid))
        RunNotification(notification, ppi.ppi);
    }
  }
  return EFI_SUCCESS;
}

void PeiCore::RunNotification(const Notification& notification, void* ppi) {
  Machine::Context context(machine_, notification.image, false);
  machine_.TraceEvent("PpiNotify", "guid=" + GuidName(*notification.descriptor->Guid));
  EFI_STATUS status = notification.descriptor->Notify(
      services(), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(notification.descriptor), ppi);
  machine_.TraceEvent("PpiNotifyReturned", StatusName(StatusTo64(status)));
}

// --- PPIs of the simulated platform ---

void PeiCore::InstallReadOnlyVariablePpi() {
  Machine::Context context(machine_, "pei_variable", false);
  variable_descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                          &gEfiPeiReadOnlyVariablePpiGuid, &variable_ppi_};
  DoInstallPpi(&variable_descriptor_, true);
}

void PeiCore::InstallSmbusPpi() {
  Machine::Context context(machine_, "pei_smbus", false);
  smbus_descriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                       &gEfiPeiSmbusPpiGuid, &smbus_ppi_};
  DoInstallPpi(&smbus_descriptor_, true);
}

EFI_STATUS PeiCore::DoGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                  UINTN* data_size, VOID* data) {
  std::string args = std::string("name=") + (name ? Narrow(name) : "null") +
                     " guid=" + (guid ? GuidName(*guid) : "null") +
                     " size=" + (data_size ? std::to_string(*data_size) : "null");
  if (auto fault = Fault(kFaultGetVariable)) return Traced("GetVariable", args, *fault);
  if (name == nullptr || guid == nullptr || data_size == nullptr) {
    return Traced("GetVariable", args, EFI_INVALID_PARAMETER);
  }
  auto* store = machine_.Find<VariableStore>(VariableStore::kDeviceName);
  std::optional<Variable> variable;
  if (store) variable = store->Get(std::u16string(name), *guid);
  if (!variable) return Traced("GetVariable", args, EFI_NOT_FOUND);
  size_t size = variable->data.size();
  if (size > *data_size) {
    *data_size = size;
    return Traced("GetVariable", args + " needed=" + std::to_string(size), EFI_BUFFER_TOO_SMALL);
  }
  if (data == nullptr && size != 0) return Traced("GetVariable", args, EFI_INVALID_PARAMETER);
  if (size) std::memcpy(data, variable->data.data(), size);
  *data_size = size;
  if (attributes) *attributes = variable->attributes;
  return Traced("GetVariable", args + " returned=" + std::to_string(size), EFI_SUCCESS);
}

EFI_STATUS PeiCore::DoSmbusExecute(EFI_SMBUS_DEVICE_ADDRESS address,
                                   EFI_SMBUS_DEVICE_COMMAND command, EFI_SMBUS_OPERATION operation,
                                   BOOLEAN pec_check, UINTN* length, VOID* buffer) {
  uint8_t address7 = static_cast<uint8_t>(address.SmbusDeviceAddress);
  std::string args = "address=" + Hex(address7) + " command=" + Hex(command) +
                     " operation=" + std::to_string(operation) +
                     " length=" + (length ? std::to_string(*length) : "null") +
                     " pec=" + std::to_string(pec_check ? 1 : 0);
  bool writes = operation == EfiSmbusWriteByte || operation == EfiSmbusWriteWord ||
                operation == EfiSmbusWriteBlock || operation == EfiSmbusSendByte;
  if (writes && length && buffer) args += " data=" + Bytes(buffer, *length);
  if (auto fault = Fault(kFaultSmbusExecute)) return Traced("SmbusExecute", args, *fault);
  if (length == nullptr || operation < EfiSmbusQuickRead || operation > EfiSmbusBWBRProcessCall) {
    return Traced("SmbusExecute", args, EFI_INVALID_PARAMETER);
  }
  size_t needed = 0;
  switch (operation) {
    case EfiSmbusReceiveByte:
    case EfiSmbusSendByte:
    case EfiSmbusReadByte:
    case EfiSmbusWriteByte:
      needed = 1;
      break;
    case EfiSmbusReadWord:
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      needed = 2;
      break;
    case EfiSmbusReadBlock:
    case EfiSmbusWriteBlock:
    case EfiSmbusBWBRProcessCall:
      if (*length < 1 || *length > 32) return Traced("SmbusExecute", args, EFI_INVALID_PARAMETER);
      break;
    default:
      break;
  }
  if (*length < needed) return Traced("SmbusExecute", args, EFI_BUFFER_TOO_SMALL);
  if (*length != 0 && buffer == nullptr) return Traced("SmbusExecute", args, EFI_INVALID_PARAMETER);

  size_t transfer = *length;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  if (smbus_backend_) {
    if (smbus_backend_(address7, static_cast<uint8_t>(command), operation, &transfer,
                       static_cast<uint8_t*>(buffer), "ppi")) {
      status = EFI_SUCCESS;
    }
  } else if (auto* bus = machine_.Find<SmbusBus>(SmbusBus::kDeviceName)) {
    SmbusResult result =
        bus->Transfer(address7, static_cast<uint8_t>(command), operation, &transfer,
                      static_cast<uint8_t*>(buffer), "ppi", true, nullptr, pec_check != FALSE);
    if (result == SmbusResult::kOk) status = EFI_SUCCESS;
    if (result == SmbusResult::kPecMismatch) status = EFI_CRC_ERROR;
  }
  *length = transfer;
  return Traced("SmbusExecute", args, status);
}

}  // namespace sim
