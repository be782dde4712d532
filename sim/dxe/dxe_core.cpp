#include "sim/dxe/dxe_core.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "sim/dxe/device_path.h"
#include "sim/dxe/dxe_services.h"
#include "sim/dxe/platform_protocols.h"

namespace sim {
namespace {

// Live cores, the active one last.
std::vector<DxeCore*>& CoreStack() {
  static std::vector<DxeCore*> stack;
  return stack;
}

VariableStore& RequireVariables(Machine& machine) {
  auto* store = machine.Find<VariableStore>(VariableStore::kDeviceName);
  if (store == nullptr) {
    throw std::invalid_argument(
        "the DXE core needs a VariableStore (\"variables\") on the machine");
  }
  return *store;
}

}  // namespace

DxeCore* ActiveDxeCore() { return CoreStack().empty() ? nullptr : CoreStack().back(); }

DxeCore::DxeCore(Machine& machine) : machine_(machine), variables_(RequireVariables(machine)) {
  entry_points_ = {{"board_dxe", "BoardDxeEntry"},
                   {"smbus_sync_dxe", "SmbusSyncEntry"},
                   {"hwmon_smm", "HwmonSmmEntry"}};
  DxeCoreServices::FillTables(*this);
  // The firmware volume every image comes from: a device handle with its device path.
  const std::vector<uint8_t> fv_path = FirmwareVolumeDevicePath();
  fv_device_path_.assign(fv_path.begin(), fv_path.end());
  fv_handle_record_ = AddInterface(nullptr, gEfiDevicePathProtocolGuid, fv_device_path_.data());
  fv_handle_ = fv_handle_record_;
  CoreStack().push_back(this);
}

DxeCore::~DxeCore() {
  auto& stack = CoreStack();
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
  for (auto& [block, info] : pool_) GuestFree(block);
  for (auto& [address, pages] : pages_) GuestFree(reinterpret_cast<void*>(address));
}

void DxeCore::Activate() {
  auto& stack = CoreStack();
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
  stack.push_back(this);
}

// -------------------------------------------------------------------------------------------------
// Protocol database

DxeCore::HandleRecord* DxeCore::FindHandle(EFI_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto& record : handles_) {
    if (record.get() == handle) return record->interfaces.empty() ? nullptr : record.get();
  }
  return nullptr;
}

bool DxeCore::IsHandle(EFI_HANDLE handle) const { return FindHandle(handle) != nullptr; }

DxeCore::InterfaceRecord* DxeCore::FindInterface(const HandleRecord* handle,
                                                 const EFI_GUID& guid) const {
  for (InterfaceRecord* record : handle->interfaces) {
    if (CompareGuid(&record->guid, &guid)) return record;
  }
  return nullptr;
}

DxeCore::HandleRecord* DxeCore::AddInterface(HandleRecord* handle, const EFI_GUID& guid,
                                             void* interface) {
  if (handle == nullptr) {
    handles_.push_back(std::make_unique<HandleRecord>());
    handle = handles_.back().get();
    handle->id = next_handle_id_++;
  }
  interfaces_.push_back(InterfaceRecord{handle, guid, interface, next_sequence_++});
  handle->interfaces.push_back(&interfaces_.back());
  SignalArrival(guid);
  return handle;
}

void DxeCore::RemoveInterface(InterfaceRecord* record) {
  auto& list = record->handle->interfaces;
  list.erase(std::remove(list.begin(), list.end(), record), list.end());
  // A handle without interfaces is gone; its record stays so the address is never reused.
  interfaces_.remove_if([record](const InterfaceRecord& r) { return &r == record; });
}

void DxeCore::SignalArrival(const EFI_GUID& guid) {
  for (const auto& registration : registrations_) {
    if (registration->live && CompareGuid(&registration->guid, &guid)) {
      Signal(registration->event);
    }
  }
}

DxeCore::Registration* DxeCore::FindRegistration(const void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) return registration.get();
  }
  return nullptr;
}

void* DxeCore::FindProtocol(const EFI_GUID& guid) const {
  for (const auto& record : interfaces_) {
    if (CompareGuid(&record.guid, &guid)) return record.interface;
  }
  return nullptr;
}

std::string DxeCore::HandleText(EFI_HANDLE handle) const {
  if (handle == nullptr) return "null";
  for (const auto& record : handles_) {
    if (record.get() == handle) return "handle#" + std::to_string(record->id);
  }
  return "unknown-handle";
}

EFI_HANDLE DxeCore::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  HandleRecord* record = nullptr;
  if (handle != nullptr) {
    record = FindHandle(handle);
    if (record == nullptr)
      throw std::invalid_argument("InstallProtocol: not a handle of this core");
    if (FindInterface(record, guid) != nullptr) {
      throw std::invalid_argument("InstallProtocol: the handle already carries " +
                                  GuidRegistryText(guid));
    }
  }
  record = AddInterface(record, guid, interface);
  machine_.TraceService("InstallProtocolInterface",
                        GuidRegistryText(guid) + " " + HandleText(record), 0);
  DispatchPending();
  return record;
}

// -------------------------------------------------------------------------------------------------
// Events

DxeCore::EventRecord* DxeCore::FindEvent(EFI_EVENT event) const {
  if (event == nullptr) return nullptr;
  for (const auto& record : events_) {
    if (record.get() == event) return record->closed ? nullptr : record.get();
  }
  return nullptr;
}

std::string DxeCore::EventText(EFI_EVENT event) const {
  if (event == nullptr) return "null";
  for (const auto& record : events_) {
    if (record.get() == event) {
      return "event#" + std::to_string(record->id) + (record->closed ? "(closed)" : "");
    }
  }
  return "unknown-event";
}

void DxeCore::Signal(EventRecord* event) {
  if (event->group.empty()) {
    SignalOne(event);
    return;
  }
  // Signalling one member of a group signals every member.
  for (const auto& record : events_) {
    if (!record->closed && record->group == event->group) SignalOne(record.get());
  }
}

void DxeCore::SignalOne(EventRecord* event) {
  if (event->closed) return;
  if ((event->type & EVT_NOTIFY_SIGNAL) != 0) {
    if (!event->queued) {
      queues_[event->tpl].push_back(event);
      event->queued = true;
    }
  } else {
    event->signaled = true;
  }
}

void DxeCore::Close(EventRecord* event) {
  event->closed = true;
  if (event->queued) {
    auto& queue = queues_[event->tpl];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    event->queued = false;
  }
  for (const auto& registration : registrations_) {
    if (registration->event == event) registration->live = false;
  }
}

void DxeCore::DispatchPending() {
  for (;;) {
    EFI_TPL level = 0;
    for (EFI_TPL tpl = TPL_HIGH_LEVEL; tpl > current_tpl_; tpl--) {
      if (!queues_[tpl].empty()) {
        level = tpl;
        break;
      }
    }
    if (level == 0) return;
    EventRecord* event = queues_[level].front();
    queues_[level].pop_front();
    event->queued = false;
    // The notify function runs at its TPL: only notifications of a higher TPL can interrupt it, and
    // the ones it queues at its own TPL or below wait until it returns.
    const EFI_TPL saved = current_tpl_;
    current_tpl_ = level;
    {
      ScopedActiveMachine active(machine_);
      Machine::Context context(machine_, event->image, false);
      machine_.TraceEvent("EventNotify", EventText(event) + " tpl=" + std::to_string(level));
      event->notify(event, event->context);
    }
    current_tpl_ = saved;
  }
}

void DxeCore::SignalGroup(const std::string& group, const char* trace_name) {
  std::string signalled;
  for (const auto& record : events_) {
    if (!record->closed && record->group == group) {
      // Appended piece by piece: `"text" + std::string&&` inserts at the front of the temporary,
      // which GCC's overlap analysis misreads as an overlapping copy (-Wrestrict).
      if (!signalled.empty()) signalled += ' ';
      signalled += EventText(record.get());
      SignalOne(record.get());
    }
  }
  machine_.TraceEvent(trace_name, signalled);
  DispatchPending();
}

void DxeCore::SignalReadyToBoot() { SignalGroup(dxe_internal::kReadyToBootGroup, "ReadyToBoot"); }
void DxeCore::SignalLegacyBoot() { SignalGroup(dxe_internal::kLegacyBootGroup, "LegacyBoot"); }

size_t DxeCore::LiveEvents() const {
  return std::count_if(events_.begin(), events_.end(),
                       [](const auto& record) { return !record->closed; });
}

size_t DxeCore::PendingNotifications() const {
  size_t count = 0;
  for (const auto& queue : queues_) count += queue.size();
  return count;
}

size_t DxeCore::OutstandingPoolBytes() const {
  size_t bytes = 0;
  for (const auto& [block, info] : pool_) bytes += info.size;
  return bytes;
}

// -------------------------------------------------------------------------------------------------
// Images

std::optional<std::string> DxeCore::EntryPoint(const std::string& module) const {
  auto it = entry_points_.find(module);
  if (it == entry_points_.end()) return std::nullopt;
  return it->second;
}

void DxeCore::SetEntryPoint(const std::string& module, const std::string& symbol) {
  entry_points_[module] = symbol;
}

DxeCore::ImageRecord* DxeCore::FindImageRecord(EFI_HANDLE image) const {
  if (FindHandle(image) == nullptr) return nullptr;
  for (const auto& record : images_) {
    if (record.handle == image) return const_cast<ImageRecord*>(&record);
  }
  return nullptr;
}

std::vector<const Image*> DxeCore::images() const {
  std::vector<const Image*> out;
  for (const ImageRecord& record : images_) out.push_back(record.image.get());
  return out;
}

Image* DxeCore::FindImage(EFI_HANDLE image) {
  ImageRecord* record = FindImageRecord(image);
  return record == nullptr ? nullptr : record->image.get();
}

std::string DxeCore::ImageModule(EFI_HANDLE image) const {
  ImageRecord* record = FindImageRecord(image);
  return record == nullptr ? "" : record->image->module();
}

EFI_HANDLE DxeCore::LoadImage(const std::string& module, ImagePlacement placement) {
  std::unique_ptr<Image> image = Image::Load(module, placement);
  images_.emplace_back();
  ImageRecord& record = images_.back();
  record.image = std::move(image);
  const std::vector<uint8_t> file_path = ModuleFilePath(module);
  record.file_path.assign(file_path.begin(), file_path.end());
  EFI_LOADED_IMAGE_PROTOCOL& loaded = record.loaded_image;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = nullptr;
  loaded.SystemTable = &system_table_;
  loaded.DeviceHandle = fv_handle_;
  loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(record.file_path.data());
  loaded.ImageCodeType = EfiBootServicesCode;
  loaded.ImageDataType = EfiBootServicesData;
  loaded.ImageBase = reinterpret_cast<VOID*>(record.image->load_address());
  loaded.ImageSize = record.image->size();
  record.handle = AddInterface(nullptr, gEfiLoadedImageProtocolGuid, &loaded);
  machine_.TraceService("LoadImage", module + " " + HandleText(record.handle), 0);
  DispatchPending();
  return record.handle;
}

EFI_STATUS DxeCore::StartImage(EFI_HANDLE image, bool in_smm) {
  ImageRecord* record = FindImageRecord(image);
  if (record == nullptr || record->started) {
    machine_.TraceService("StartImage", HandleText(image), StatusTo64(EFI_INVALID_PARAMETER));
    return EFI_INVALID_PARAMETER;
  }
  const std::string& module = record->image->module();
  const std::string args = module + " " + HandleText(image);
  auto entry_name = EntryPoint(module);
  ImageCode<EFI_IMAGE_ENTRY_POINT> entry(
      entry_name ? reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(record->image->EntryPoint(*entry_name))
                 : nullptr);
  if (!entry) {
    machine_.TraceService("StartImage", args, StatusTo64(EFI_LOAD_ERROR));
    return EFI_LOAD_ERROR;
  }
  record->started = true;
  EFI_STATUS status;
  {
    ScopedActiveMachine active(machine_);
    Machine::Context context(machine_, module, in_smm);
    machine_.TraceEvent("ImageEntry", *entry_name);
    status = entry(image, &system_table_);
  }
  machine_.TraceService("StartImage", args, StatusTo64(status));
  if (EFI_ERROR(status)) UnloadImage(record);
  return status;
}

void DxeCore::UnloadImage(ImageRecord* record) {
  machine_.TraceEvent("ImageUnloaded", record->image->module() + " " + HandleText(record->handle));
  if (InterfaceRecord* loaded = FindInterface(record->handle, gEfiLoadedImageProtocolGuid)) {
    RemoveInterface(loaded);
  }
  unloaded_images_.push_back(std::move(record->image));
  images_.remove_if([record](const ImageRecord& r) { return &r == record; });
}

}  // namespace sim
