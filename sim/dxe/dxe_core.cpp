/*
 * Implements the simulated DXE core's state: a handle and protocol database, events with
 * TPL-ordered notification queues and groups, and image loading and starting. Handles, events and
 * registrations reach images as opaque pointer values. Each value carries a type tag in its top
 * byte and a 1-based index into the owning vector, so a lookup checks only the bits and never
 * dereferences the value. Installing an interface signals matching protocol-arrival registrations,
 * and installs, image loads and group signals then call DispatchPending to run queued notify
 * functions. Cores sit on a process-wide stack whose top ActiveDxeCore returns.
 */
#include "sim/dxe/dxe_core.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "sim/core/guest_memory.h"
#include "sim/core/host_work.h"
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

// Opens SMRAM around a call of a notify function that lies in SMRAM, while SMRAM can still be
// opened, and restores the previous state afterwards. The SMRAM copy of an SMM driver registers
// protocol-arrival notifications of its own; they run in DXE (outside SMM) before the SMM core
// closes and locks SMRAM at the end of DXE, as they do on the chipset while SMRAM is still open.
// Once SMRAM is locked the call is made anyway, and fetching code from closed SMRAM outside SMM
// faults.
class SmramOpenForCall {
 public:
  // SMRAM is opened only if the code lies in it, it is not locked, it is not already open, and
  // OpenSmram succeeds. The destructor closes it only in that case, so SMRAM that was already open
  // stays open.
  SmramOpenForCall(Machine& machine, uint64_t code)
      : machine_(machine),
        opened_(machine.InSmram(code, 1) && !machine.smram_locked() && !machine.smram_open() &&
                machine.OpenSmram()) {}
  ~SmramOpenForCall() {
    if (opened_) machine_.CloseSmram();
  }
  SmramOpenForCall(const SmramOpenForCall&) = delete;
  SmramOpenForCall& operator=(const SmramOpenForCall&) = delete;

 private:
  Machine& machine_;
  const bool opened_;
};

// Throws during construction if the machine has no store under VariableStore::kDeviceName.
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

// The device path lives in fv_device_path_, a member, so the interface pointer stays valid as long
// as the core does. The core is pushed last and so becomes the active one.
DxeCore::DxeCore(Machine& machine) : machine_(machine), variables_(RequireVariables(machine)) {
  entry_points_ = {{"board_dxe", "BoardDxeEntry"},
                   {"smbus_sync_dxe", "SmbusSyncEntry"},
                   {"hwmon_smm", "HwmonSmmEntry"}};
  tables_ = MakeGuest<GuestTables>();
  DxeCoreServices::FillTables(*this);
  // The firmware volume every image comes from: a device handle with its device path.
  const std::vector<uint8_t> fv_path = FirmwareVolumeDevicePath();
  fv_device_path_.assign(fv_path.begin(), fv_path.end());
  fv_handle_ = AddInterface(nullptr, gEfiDevicePathProtocolGuid, fv_device_path_.data())->value;
  CoreStack().push_back(this);
}

// The core leaves the stack wherever it sits, and the core below becomes active. Every outstanding
// pool block and page allocation is then freed.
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
// Values handed to images

namespace {
// On a 64-bit host the tag takes bits 63..56 and the id bits 55..0.
constexpr unsigned kTagShift = sizeof(uintptr_t) * 8 - 8;
constexpr uintptr_t kIdMask = (uintptr_t{1} << kTagShift) - 1;
}  // namespace

void* DxeCore::OpaqueValue(Tag tag, uint32_t id) {
  // For example, id 5 becomes (tag << 56) | 5 on a 64-bit host.
  return reinterpret_cast<void*>((static_cast<uintptr_t>(tag) << kTagShift) | (id & kIdMask));
}

// Returns 0, which no record uses, when the tag differs or the id does not fit 32 bits. Callers
// treat 0 as "not one of ours".
uint32_t DxeCore::OpaqueId(Tag tag, const void* value) {
  const auto word = reinterpret_cast<uintptr_t>(value);
  if ((word >> kTagShift) != static_cast<uintptr_t>(tag)) return 0;
  const uintptr_t id = word & kIdMask;
  return id > UINT32_MAX ? 0 : static_cast<uint32_t>(id);
}

// -------------------------------------------------------------------------------------------------
// Protocol database

DxeCore::HandleRecord* DxeCore::FindAnyHandle(EFI_HANDLE handle) const {
  const uint32_t id = OpaqueId(Tag::kHandle, handle);
  // Ids start at 1 and index the vector at id - 1. Records are never erased, so a value keeps
  // naming the same record.
  return id == 0 || id > handles_.size() ? nullptr : handles_[id - 1].get();
}

DxeCore::HandleRecord* DxeCore::FindHandle(EFI_HANDLE handle) const {
  HandleRecord* record = FindAnyHandle(handle);
  // A handle whose interfaces were all removed counts as gone, though FindAnyHandle still finds it
  // for trace text.
  return record == nullptr || record->interfaces.empty() ? nullptr : record;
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
    handle->id = static_cast<uint32_t>(handles_.size());
    handle->value = OpaqueValue(Tag::kHandle, handle->id);
  }
  // interfaces_ is a list, so the pointer stored in the handle stays valid as other interfaces are
  // added or removed. The sequence number grows with each install.
  interfaces_.push_back(InterfaceRecord{handle, guid, interface, next_sequence_++});
  handle->interfaces.push_back(&interfaces_.back());
  SignalArrival(guid);
  return handle;
}

void DxeCore::RemoveInterface(InterfaceRecord* record) {
  auto& list = record->handle->interfaces;
  list.erase(std::remove(list.begin(), list.end(), record), list.end());
  // A handle without interfaces is gone; its record stays so the value is never reused.
  interfaces_.remove_if([record](const InterfaceRecord& r) { return &r == record; });
}

void DxeCore::SignalArrival(const EFI_GUID& guid) {
  // The charge counts every registration, live or not, since each one is checked.
  ChargeHostWork(registrations_.size(), "protocol arrival notifications");
  for (const auto& registration : registrations_) {
    if (registration->live && CompareGuid(&registration->guid, &guid)) {
      Signal(registration->event);
    }
  }
}

DxeCore::Registration* DxeCore::FindRegistration(const void* key) const {
  const uint32_t id = OpaqueId(Tag::kRegistration, key);
  return id == 0 || id > registrations_.size() ? nullptr : registrations_[id - 1].get();
}

// Returns the earliest-installed interface with this GUID that is still installed, on any handle.
void* DxeCore::FindProtocol(const EFI_GUID& guid) const {
  for (const auto& record : interfaces_) {
    if (CompareGuid(&record.guid, &guid)) return record.interface;
  }
  return nullptr;
}

std::string DxeCore::HandleText(EFI_HANDLE handle) const {
  if (handle == nullptr) return "null";
  const HandleRecord* record = FindAnyHandle(handle);
  // Removed handles still print as "handle#N", and values that are not handles of this core print
  // as "unknown-handle".
  return record == nullptr ? "unknown-handle" : "handle#" + std::to_string(record->id);
}

// A null handle creates a new handle. An existing handle must still carry interfaces and must not
// already carry this GUID, or the call throws before any change. Notifications queued by the
// arrival run before the handle is returned.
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
                        GuidRegistryText(guid) + " " + HandleText(record->value), 0);
  DispatchPending();
  return record->value;
}

// -------------------------------------------------------------------------------------------------
// Events

DxeCore::EventRecord* DxeCore::FindAnyEvent(EFI_EVENT event) const {
  const uint32_t id = OpaqueId(Tag::kEvent, event);
  return id == 0 || id > events_.size() ? nullptr : events_[id - 1].get();
}

DxeCore::EventRecord* DxeCore::FindEvent(EFI_EVENT event) const {
  EventRecord* record = FindAnyEvent(event);
  return record == nullptr || record->closed ? nullptr : record;
}

std::string DxeCore::EventText(EFI_EVENT event) const {
  if (event == nullptr) return "null";
  const EventRecord* record = FindAnyEvent(event);
  if (record == nullptr) return "unknown-event";
  return "event#" + std::to_string(record->id) + (record->closed ? "(closed)" : "");
}

void DxeCore::Signal(EventRecord* event) {
  // A group member's signal reaches every open event with the same group name, including itself.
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
    // The queued flag keeps an event from entering its TPL queue twice, so two signals before
    // dispatch give one notify call. Non-notify events only record the signal.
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
  // A closed event is taken off its queue and its registrations stop firing. The record stays, so
  // its value still prints as closed.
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
    // Scans from TPL_HIGH_LEVEL down, stopping above the current TPL. At TPL_APPLICATION (4), with
    // events queued at TPL_CALLBACK (8) and TPL_NOTIFY (16), the TPL_NOTIFY one runs first. Level
    // 0 means nothing is runnable.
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
      machine_.TraceEvent("EventNotify", EventText(event->value) + " tpl=" + std::to_string(level));
      SmramOpenForCall smram(machine_, event->notify.address());
      // A notify that installs a protocol or signals an event re-enters DispatchPending. With
      // current_tpl_ raised, that inner call runs only notifications above this one's TPL.
      event->notify(event->value, event->context);
    }
    current_tpl_ = saved;
  }
}

void DxeCore::SignalGroup(const std::string& group, const char* trace_name) {
  // Unlike Signal, every member is queued before any notify runs, and all of them are then
  // dispatched in TPL order.
  ChargeHostWork(events_.size(), "an event group's signal");
  std::string signalled;
  for (const auto& record : events_) {
    if (!record->closed && record->group == group) {
      // Appended piece by piece: `"text" + std::string&&` inserts at the front of the temporary,
      // which GCC's overlap analysis misreads as an overlapping copy (-Wrestrict).
      if (!signalled.empty()) signalled += ' ';
      signalled += EventText(record->value);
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
  // Overwrites any symbol already set for the module, so StartImage uses the last one set.
  entry_points_[module] = symbol;
}

DxeCore::ImageRecord* DxeCore::FindImageRecord(EFI_HANDLE image) const {
  // An image whose loaded-image interface was removed no longer has a live handle, and is not
  // found here even while its record exists.
  if (image == nullptr || FindHandle(image) == nullptr) return nullptr;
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
  // Whatever path asks: nothing is placed in SMRAM once it is locked.
  if (placement == ImagePlacement::kSmram && machine_.smram_locked()) {
    throw std::runtime_error(module + ": not loaded into SMRAM, which is locked");
  }
  ImageRecord record;
  record.image = Image::Load(module, placement);
  const std::vector<uint8_t> file_path = ModuleFilePath(module);
  record.file_path.assign(file_path.begin(), file_path.end());
  // The loaded-image protocol sits in guest memory and points at the FV handle, at this image's
  // own file path, and at the image's load address and size.
  record.loaded_image = MakeGuest<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL& loaded = *record.loaded_image;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = nullptr;
  loaded.SystemTable = system_table();
  loaded.DeviceHandle = fv_handle_;
  loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(record.file_path.data());
  loaded.ImageCodeType = EfiBootServicesCode;
  loaded.ImageDataType = EfiBootServicesData;
  loaded.ImageBase = reinterpret_cast<VOID*>(record.image->load_address());
  loaded.ImageSize = record.image->size();
  // Each image gets a new handle. Adding the interface can queue arrival notifications, which run
  // before LoadImage returns.
  const EFI_HANDLE handle = AddInterface(nullptr, gEfiLoadedImageProtocolGuid, &loaded)->value;
  record.handle = handle;
  images_.push_back(std::move(record));
  machine_.TraceService("LoadImage", module + " " + HandleText(handle), 0);
  DispatchPending();
  return handle;
}

void DxeCore::PublishConfigurationTables() {
  // The tables are copied so the pointer in the system table refers to storage that only this call
  // replaces. An empty list publishes a null pointer. The CRC is recomputed because the header's
  // table changed.
  published_tables_.assign(configuration_tables_.begin(), configuration_tables_.end());
  EFI_SYSTEM_TABLE& system = tables_->system;
  system.NumberOfTableEntries = configuration_tables_.size();
  system.ConfigurationTable = published_tables_.empty() ? nullptr : published_tables_.data();
  DxeCoreServices::UpdateTableCrc(&system.Hdr, sizeof(EFI_SYSTEM_TABLE));
}

EFI_STATUS DxeCore::StartImage(EFI_HANDLE image, bool in_smm) {
  ImageRecord* record = FindImageRecord(image);
  // Unknown, unloaded and already-started images are all refused with EFI_INVALID_PARAMETER.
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
  // A module without a mapped entry symbol, or whose symbol does not resolve, gives EFI_LOAD_ERROR
  // without marking the image started.
  if (!entry) {
    machine_.TraceService("StartImage", args, StatusTo64(EFI_LOAD_ERROR));
    return EFI_LOAD_ERROR;
  }
  // The image is marked started before entry runs, so a start of itself from inside its entry
  // point is refused.
  record->started = true;
  EFI_STATUS status;
  {
    ScopedActiveMachine active(machine_);
    Machine::Context context(machine_, module, in_smm);
    machine_.TraceEvent("ImageEntry", *entry_name);
    status = entry(image, system_table());
  }
  machine_.TraceService("StartImage", args, StatusTo64(status));
  // An error status unloads the image and keeps its Image object in unloaded_images_.
  if (EFI_ERROR(status)) UnloadImage(record, /*keep_code=*/true);
  return status;
}

void DxeCore::UnloadImage(ImageRecord* record, bool keep_code) {
  machine_.TraceEvent("ImageUnloaded", record->image->module() + " " + HandleText(record->handle));
  HandleRecord* handle = FindHandle(record->handle);
  // Removing the loaded-image interface leaves the handle without that protocol. If it was the
  // only one, the handle becomes invalid for FindHandle.
  if (InterfaceRecord* loaded =
          handle == nullptr ? nullptr : FindInterface(handle, gEfiLoadedImageProtocolGuid)) {
    RemoveInterface(loaded);
  }
  if (keep_code) unloaded_images_.push_back(std::move(record->image));
  images_.remove_if([record](const ImageRecord& r) { return &r == record; });
}

}  // namespace sim
