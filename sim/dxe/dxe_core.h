// The simulated DXE core: system table, boot services (protocol database with arrival
// notifications, events dispatched by task priority level, pool with leak accounting, image loading
// with loaded-image and device-path protocols) and runtime variable services over the machine's
// VariableStore.
//
// Modules reach it only through the service tables, whose slots hold the entries of this core's
// own EFIAPI functions (ServiceEntry). The simulator (boardsim, the SMM core, tests) uses the C++
// members below: they act as the platform does (installing a platform protocol, dispatching a
// driver, signalling the boot events) and are traced, but fault injection applies only to the
// services that firmware calls through the tables.
//
// The core is a host object: its handle, interface, event, registration, pool and image records
// live in host memory no image can address. What images must see is built in guest memory: the
// system table with the boot- and runtime-services tables and the vendor string (one block), each
// image's EFI_LOADED_IMAGE_PROTOCOL and file path, the firmware volume's device path, and the
// configuration table array. The core never reads those back to decide anything: it keeps its own
// values. Handles, events and registration keys handed to images are opaque numbers the core looks
// up; every pointer an image passes goes through the checked accessor (sim/core/guest_memory.h).
#ifndef BOARD_SIM_DXE_DXE_CORE_H_
#define BOARD_SIM_DXE_DXE_CORE_H_

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/efi/efi_dxe.h"
#include "sim/core/guest_heap.h"
#include "sim/core/image.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/vars/variable_store.h"

namespace sim {

class DxeCoreServices;  // the EFIAPI service functions (dxe_services.cpp, dxe_variables.cpp)

class DxeCore {
 public:
  // What images can make the core keep, each far above what the board uses (a few dozen of each)
  // and small enough that a boot's host memory stays bounded (the README gives the bounds). The
  // service that would go past one returns EFI_OUT_OF_RESOURCES and keeps nothing. Events,
  // handles and registrations count every one ever made: their records stay (closed ones too) so
  // that a stale value is refused, never aliased.
  static constexpr size_t kMaxEvents = 4096;
  static constexpr size_t kMaxHandles = 4096;
  static constexpr size_t kMaxInterfaces = 8192;          // installed now, on all handles
  static constexpr size_t kMaxRegistrations = 4096;       // RegisterProtocolNotify keys
  static constexpr size_t kMaxPoolBlocks = 65536;         // pool blocks and page runs held now
  static constexpr size_t kMaxConfigurationTables = 256;

  // The machine must hold a VariableStore ("variables"); throws std::invalid_argument otherwise.
  // The new core becomes the active one (the service functions find it through ActiveDxeCore()).
  explicit DxeCore(Machine& machine);
  ~DxeCore();  // frees what modules left in pool; deactivates this core
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  // Makes this core the one the service functions act on.
  void Activate();

  Machine& machine() { return machine_; }
  // The tables images see (guest memory).
  EFI_SYSTEM_TABLE* system_table() { return &tables_->system; }
  EFI_BOOT_SERVICES* boot_services() { return &tables_->boot; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &tables_->runtime; }
  VariableStore& variables() { return variables_; }

  // --- protocol database ---
  // Installs an interface as the platform does. With a null handle a new handle is created. Signals
  // every event registered with RegisterProtocolNotify for the GUID and dispatches queued
  // notifications in TPL order (highest first) before returning. Throws std::invalid_argument when
  // the handle is not a handle of this core or already carries the GUID.
  EFI_HANDLE InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr);
  // The first interface installed for the GUID (nullptr when none), untraced.
  void* FindProtocol(const EFI_GUID& guid) const;
  bool IsHandle(EFI_HANDLE handle) const;

  // --- images ---
  // Maps a fresh copy of the module (sim::Image) and gives it a handle carrying
  // EFI_LOADED_IMAGE_PROTOCOL: DeviceHandle is the firmware-volume handle (with its
  // EFI_DEVICE_PATH_PROTOCOL), FilePath a media file-path node "\<module>.efi" and an end node.
  // Throws std::runtime_error when the module cannot be loaded.
  EFI_HANDLE LoadImage(const std::string& module,
                       ImagePlacement placement = ImagePlacement::kAnywhere);
  // Calls the module's entry point (ImageHandle, SystemTable) inside Machine::Context(module,
  // in_smm) and returns its status. An image starts once; a second start, or an unknown handle,
  // gives EFI_INVALID_PARAMETER. in_smm is for the SMM core, which runs a second copy's entry in
  // SMM. An image whose entry point returns an error is unloaded, as a driver is: its handle loses
  // the loaded-image protocol (and is gone when nothing else is on it), and FindImage and images()
  // no longer know it. Its code stays mapped until the core goes, since an event or handler it
  // registered before failing may still point into it.
  EFI_STATUS StartImage(EFI_HANDLE image, bool in_smm = false);
  Image* FindImage(EFI_HANDLE image);
  // Every image loaded so far, in load order.
  std::vector<const Image*> images() const;
  // Module name of an image handle ("" when unknown).
  std::string ImageModule(EFI_HANDLE image) const;
  // The handle of the firmware volume the images come from.
  EFI_HANDLE firmware_volume_handle() const { return fv_handle_; }
  // Entry symbol of a module: board_dxe -> BoardDxeEntry, smbus_sync_dxe -> SmbusSyncEntry,
  // hwmon_smm -> HwmonSmmEntry, plus whatever SetEntryPoint added (test modules).
  std::optional<std::string> EntryPoint(const std::string& module) const;
  void SetEntryPoint(const std::string& module, const std::string& symbol);

  // --- boot manager ---
  // Signals every live event of the group (EFI_EVENT_SIGNAL_READY_TO_BOOT 0x203 /
  // EFI_EVENT_SIGNAL_LEGACY_BOOT 0x204 events), then dispatches.
  void SignalReadyToBoot();
  void SignalLegacyBoot();

  // --- inspection ---
  size_t OutstandingPoolBlocks() const { return pool_.size(); }
  size_t OutstandingPageRuns() const { return pages_.size(); }
  size_t OutstandingPoolBytes() const;
  EFI_TPL current_tpl() const { return current_tpl_; }
  size_t LiveEvents() const;
  // Notify functions queued and not yet run, at any TPL.
  size_t PendingNotifications() const;

 private:
  friend class DxeCoreServices;

  struct HandleRecord;
  struct EventRecord;

  // The value an image holds for a handle, event or registration key: a tag in the top byte and the
  // record's id below, never an address. Looked up, never dereferenced.
  enum class Tag : uintptr_t { kHandle = 0xD1, kEvent = 0xD2, kRegistration = 0xD3 };
  static void* OpaqueValue(Tag tag, uint32_t id);
  // The id a value carries for `tag` (0 when it carries none).
  static uint32_t OpaqueId(Tag tag, const void* value);

  // One protocol interface on one handle. Sequence numbers grow with every installation, so a
  // registration key can tell which interfaces are new to it.
  struct InterfaceRecord {
    HandleRecord* handle = nullptr;
    EFI_GUID guid{};
    void* interface = nullptr;
    uint64_t sequence = 0;
  };
  struct HandleRecord {
    uint32_t id = 0;  // handles_[id - 1]
    EFI_HANDLE value = nullptr;
    std::vector<InterfaceRecord*> interfaces;
  };
  // A RegisterProtocolNotify registration; `value` is the registration key handed out.
  struct Registration {
    uint32_t id = 0;  // registrations_[id - 1]
    void* value = nullptr;
    EFI_GUID guid{};
    EventRecord* event = nullptr;
    uint64_t position = 0;  // sequence of the last interface reported through this key
    bool live = true;
  };
  struct EventRecord {
    uint32_t id = 0;  // events_[id - 1]
    EFI_EVENT value = nullptr;
    uint32_t type = 0;
    EFI_TPL tpl = 0;
    ImageCode<EFI_EVENT_NOTIFY> notify;
    void* context = nullptr;
    std::string image;  // the image that created the event; its notify function runs as that image
    std::string group;  // "" (none), "ready_to_boot", "legacy_boot" or an event-group GUID
    bool signaled = false;
    bool queued = false;
    bool closed = false;
  };
  struct ImageRecord {
    std::unique_ptr<Image> image;
    EFI_HANDLE handle = nullptr;
    GuestPtr<EFI_LOADED_IMAGE_PROTOCOL> loaded_image;  // what the image sees; never read back
    GuestBytes file_path;
    bool started = false;
  };
  // The block images read through the system table.
  struct GuestTables {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    char16_t firmware_vendor[16];
  };
  struct PoolBlock {
    size_t size = 0;
    uint32_t type = 0;
    std::string image;
  };

  // Protocol database.
  HandleRecord* FindHandle(EFI_HANDLE handle) const;  // handles with interfaces only
  HandleRecord* FindAnyHandle(EFI_HANDLE handle) const;
  InterfaceRecord* FindInterface(const HandleRecord* handle, const EFI_GUID& guid) const;
  // Adds the interface and signals the arrival events; the caller dispatches.
  HandleRecord* AddInterface(HandleRecord* handle, const EFI_GUID& guid, void* interface);
  void RemoveInterface(InterfaceRecord* record);
  void SignalArrival(const EFI_GUID& guid);
  Registration* FindRegistration(const void* key) const;
  std::string HandleText(EFI_HANDLE handle) const;

  // Events.
  EventRecord* FindEvent(EFI_EVENT event) const;  // live events only
  EventRecord* FindAnyEvent(EFI_EVENT event) const;
  void Signal(EventRecord* event);                // the event, or its whole group
  void SignalOne(EventRecord* event);
  void Close(EventRecord* event);
  void SignalGroup(const std::string& group, const char* trace_name);
  // Runs queued notify functions whose TPL is above the current one, highest TPL first.
  void DispatchPending();
  std::string EventText(EFI_EVENT event) const;

  ImageRecord* FindImageRecord(EFI_HANDLE image) const;
  // Rewrites the guest copy of the configuration table array and the system table's fields for it.
  void PublishConfigurationTables();
  // Removes the image's record and loaded-image protocol; its code stays mapped (see StartImage)
  // when `keep_code`, else goes with the image.
  void UnloadImage(ImageRecord* record, bool keep_code);

  Machine& machine_;
  VariableStore& variables_;
  GuestPtr<GuestTables> tables_;

  // Every handle ever created, in creation order; one without interfaces is gone, but its record
  // stays so its value is never reused.
  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::list<InterfaceRecord> interfaces_;             // in installation order
  uint64_t next_sequence_ = 1;
  std::vector<std::unique_ptr<Registration>> registrations_;  // kept: keys stay recognisable
  // Every event ever created stays here until the core is destroyed, so a closed event handle is
  // recognised (and refused) instead of aliasing a newer event.
  std::vector<std::unique_ptr<EventRecord>> events_;
  std::array<std::deque<EventRecord*>, TPL_HIGH_LEVEL + 1> queues_;
  EFI_TPL current_tpl_ = TPL_APPLICATION;

  std::map<void*, PoolBlock> pool_;
  std::map<uint64_t, size_t> pages_;  // AllocatePages: address -> pages
  std::vector<EFI_CONFIGURATION_TABLE> configuration_tables_;  // the core's own copy
  std::vector<EFI_CONFIGURATION_TABLE, GuestAllocator<EFI_CONFIGURATION_TABLE>> published_tables_;

  std::list<ImageRecord> images_;
  std::vector<std::unique_ptr<Image>> unloaded_images_;  // kept mapped, see StartImage
  EFI_HANDLE fv_handle_ = nullptr;
  GuestBytes fv_device_path_;
  std::map<std::string, std::string> entry_points_;
  uint64_t monotonic_count_ = 0;

  DxeCore* previous_active_ = nullptr;
};

// The core the service functions act on (nullptr when none).
DxeCore* ActiveDxeCore();

}  // namespace sim

#endif  // BOARD_SIM_DXE_DXE_CORE_H_
