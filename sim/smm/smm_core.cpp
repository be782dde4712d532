/*
 * Models a Framework-style SMM core for the board simulator, with the protocol tables in guest
 * memory and the SMST and its service entries in SMRAM. Protocol services find their core in a
 * shared registry keyed by interface address. SMST services get no protocol pointer, so they use
 * the process-wide active core, which each constructor sets. After finding its core, every
 * guest-callable service checks for an injected fault before it acts, then validates its arguments
 * and reports its status through the machine trace. Handlers run when the machine raises a
 * software SMI or when EnterS3 or RunSmmBaseCallbacks is called, each in its own image's context.
 */
#if defined(__x86_64__)

#include "sim/smm/smm_core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sim/core/service_entry.h"
#include "sim/dxe/device_path.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// The core that SMST services act on. The constructor makes itself active and remembers the core
// it replaced, so a later core shadows an earlier one until the later core is destroyed.
SmmCore* g_active_smm = nullptr;

// Formats the value as upper-case hex with a 0x prefix, so 255 becomes "0xFF". 32 characters hold
// 16 digits, the prefix and the terminator.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Builds trace arguments, where a null pointer shows as "null" rather than as an address.
std::string Pointer(const void* pointer) {
  return pointer == nullptr ? "null" : Hex(reinterpret_cast<uintptr_t>(pointer));
}

// The largest software SMI input value SwRegister accepts. It is also published as the protocol's
// maximum, and it fits the one-byte command that DispatchSoftwareSmi receives.
constexpr uint64_t kSwSmiMaximum = 0xFF;
// Copied into SMRAM at construction for the SMST vendor field. std::size counts the terminating
// NUL, so the copy is terminated.
constexpr char16_t kVendor[] = u"Board simulator";

// The interfaces of every live SMM core, by address.
InterfaceOwners& Owners() {
  // A function-local static, so the registry exists before any core adds to it, whatever the
  // static initialization order.
  static InterfaceOwners owners;
  return owners;
}

// A block of `count` objects in SMRAM, zeroed.
template <typename T>
GuestPtr<T> SmramArray(size_t count) {
  // The raw allocation and memset below are only valid for types that need no constructor or
  // destructor.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  void* block = GuestAllocateSmram(count * sizeof(T), alignof(T));
  // Zeroing means spare slots, such as unused configuration-table capacity, read as zero.
  std::memset(block, 0, count * sizeof(T));
  return GuestPtr<T>(static_cast<T*>(block));
}

}  // namespace

// Null while no core is alive; ActiveCore aborts in that case.
SmmCore* ActiveSmmCore() { return g_active_smm; }

// Returns the core that owns This. It returns null when the pointer is unknown or is one of the
// core's other three interfaces. Every service answers null with EFI_INVALID_PARAMETER and writes
// no trace.
template <typename Protocol>
SmmCore* SmmCore::Of(const Protocol* This) {
  SmmCore* core = Owners().Find<SmmCore>(This);
  if (core == nullptr) return nullptr;
  // Each service answers only on its own protocol's interface.
  const void* own = nullptr;
  if constexpr (std::is_same_v<Protocol, EFI_SMM_BASE_PROTOCOL>) own = core->base_.get();
  if constexpr (std::is_same_v<Protocol, EFI_SMM_SW_DISPATCH_PROTOCOL>) own = core->sw_.get();
  if constexpr (std::is_same_v<Protocol, EFI_SMM_SX_DISPATCH_PROTOCOL>) own = core->sx_.get();
  if constexpr (std::is_same_v<Protocol, EFI_SMM_ACCESS_PROTOCOL>) own = core->access_.get();
  return own == static_cast<const void*>(This) ? core : nullptr;
}

// Fills the four protocol tables and builds the SMST in SMRAM. Only then are the interfaces
// registered, this core made active and the SMI hook installed, so no service can reach a core
// whose tables are still empty.
SmmCore::SmmCore(Machine& machine, DxeCore& dxe)
    : machine_(machine),
      dxe_(dxe),
      base_(MakeGuest<EFI_SMM_BASE_PROTOCOL>()),
      sw_(MakeGuest<EFI_SMM_SW_DISPATCH_PROTOCOL>()),
      sx_(MakeGuest<EFI_SMM_SX_DISPATCH_PROTOCOL>()),
      access_(MakeGuest<EFI_SMM_ACCESS_PROTOCOL>()) {
  *base_ = {ServiceEntry(&Register),         ServiceEntry(&UnRegister),
            ServiceEntry(&Communicate),      ServiceEntry(&RegisterCallback),
            ServiceEntry(&InSmm),            ServiceEntry(&BaseAllocatePool),
            ServiceEntry(&BaseFreePool),     ServiceEntry(&GetSmstLocation)};
  *sw_ = {ServiceEntry(&SwRegister), ServiceEntry(&SwUnRegister), kSwSmiMaximum};
  *sx_ = {ServiceEntry(&SxRegister), ServiceEntry(&SxUnRegister)};
  *access_ = {ServiceEntry(&AccessOpen), ServiceEntry(&AccessClose), ServiceEntry(&AccessLock),
              ServiceEntry(&GetCapabilities), FALSE, FALSE};
  // Copies the machine's open and lock state into the access table, so the guest-visible fields
  // start out matching the chipset.
  ShowSmramState();

  {
    // The SMST and what it points at lie in SMRAM: the core fills them holding SMRAM.
    Machine::Context hold(machine_, true);
    // Every MakeSmram and SmramArray call here allocates inside SMRAM, so it must happen within
    // the scope of the hold above.
    smst_ = MakeSmram<EFI_SMM_SYSTEM_TABLE>();
    vendor_ = SmramArray<char16_t>(std::size(kVendor));
    std::memcpy(vendor_.get(), kVendor, sizeof(kVendor));
    // The size word passed to base callbacks. RunSmmBaseCallbacks resets it to 0 before each call.
    callback_size_ = MakeSmram<UINTN>(0);

    EFI_SMM_SYSTEM_TABLE& smst = *smst_;
    smst.Hdr.Signature = EFI_SMM_SYSTEM_TABLE_SIGNATURE;
    smst.Hdr.Revision = 0x00090000;  // Framework SMM 0.9
    smst.Hdr.HeaderSize = sizeof(smst);
    smst.SmmFirmwareVendor = vendor_.get();
    smst.SmmInstallConfigurationTable = ServiceEntry(&SmstInstallConfigurationTable);
    smst.SmmIo.Mem = {ServiceEntry(&SmstMemRead), ServiceEntry(&SmstMemWrite)};
    smst.SmmIo.Io = {ServiceEntry(&SmstIoRead), ServiceEntry(&SmstIoWrite)};
    smst.SmmAllocatePool = ServiceEntry(&SmstAllocatePool);
    smst.SmmFreePool = ServiceEntry(&SmstFreePool);
    smst.SmmAllocatePages = ServiceEntry(&SmstAllocatePages);
    smst.SmmFreePages = ServiceEntry(&SmstFreePages);
    smst.SmmStartupThisAp = ServiceEntry(&SmstStartupThisAp);
    // Models a single processor, CPU 0 of 1, which matches SmstStartupThisAp refusing any other
    // CPU.
    smst.CurrentlyExecutingCpu = 0;
    smst.NumberOfCpus = 1;
  }

  Owners().Add(base_.get(), this);
  Owners().Add(sw_.get(), this);
  Owners().Add(sx_.get(), this);
  Owners().Add(access_.get(), this);
  // Remembered so the destructor can make the replaced core active again.
  previous_active_ = g_active_smm;
  g_active_smm = this;
  // Routes the machine's software SMI commands to this core. The destructor clears the hook before
  // tearing anything else down.
  machine_.SetSoftwareSmiHandler([this](uint8_t command) { DispatchSoftwareSmi(command); });
}

// Unhooks the SMI handler first, so no SMI can reach this core while its registrations and pool
// are being removed.
SmmCore::~SmmCore() {
  machine_.SetSoftwareSmiHandler(nullptr);
  for (const void* interface :
       {static_cast<const void*>(base_.get()), static_cast<const void*>(sw_.get()),
        static_cast<const void*>(sx_.get()), static_cast<const void*>(access_.get())}) {
    Owners().Remove(interface);
  }
  // Frees pool blocks that guests allocated and never freed. The map keys are the block addresses.
  for (auto& [block, size] : smram_pool_) GuestFree(block);
  if (g_active_smm == this) g_active_smm = previous_active_;
}

// Publishes one named protocol through the DXE core. An unknown name installs nothing and returns
// false.
bool SmmCore::InstallProtocol(const std::string& name) {
  if (name == kProtocolSmmBase) {
    dxe_.InstallProtocol(gEfiSmmBaseProtocolGuid, base_protocol());
  } else if (name == kProtocolSmmSwDispatch) {
    dxe_.InstallProtocol(gEfiSmmSwDispatchProtocolGuid, sw_dispatch());
  } else if (name == kProtocolSmmSxDispatch) {
    dxe_.InstallProtocol(gEfiSmmSxDispatchProtocolGuid, sx_dispatch());
  } else if (name == kProtocolSmmAccess) {
    dxe_.InstallProtocol(gEfiSmmAccessProtocolGuid, access());
  } else {
    return false;
  }
  return true;
}

// Installs all four protocols in a fixed order: access, base, software dispatch, then sleep
// dispatch.
void SmmCore::InstallAllProtocols() {
  for (const char* name :
       {kProtocolSmmAccess, kProtocolSmmBase, kProtocolSmmSwDispatch, kProtocolSmmSxDispatch}) {
    InstallProtocol(name);
  }
}

// Asks the machine's fault plan about this service. On a hit, the fault is traced and converted
// into an EFI status in *status, and the caller returns that status without running the service.
bool SmmCore::Injected(const char* service, const std::string& args, EFI_STATUS* status) {
  auto fault = machine_.faults().Check(service);
  if (!fault) return false;
  machine_.TraceService(service, args, *fault);
  *status = static_cast<EFI_STATUS>(NativeStatus(*fault));
  return true;
}

// Records the call with its status, widened for the trace, and passes the status through. This
// lets every service end with return core.Traced(...).
EFI_STATUS SmmCore::Traced(const char* service, const std::string& args, EFI_STATUS status) {
  machine_.TraceService(service, args, StatusTo64(status));
  return status;
}

// Mirrors the machine state into the guest-visible access table. It runs after each Open, Close
// and Lock and at EndOfDxe, so the fields never lag the chipset.
void SmmCore::ShowSmramState() {
  access_->OpenState = machine_.smram_open() ? TRUE : FALSE;
  access_->LockState = machine_.smram_locked() ? TRUE : FALSE;
}

// Closes SMRAM before locking it, so SMRAM ends closed and locked. From then on, Register refuses
// every load.
void SmmCore::EndOfDxe() {
  machine_.CloseSmram();
  machine_.LockSmram();
  ShowSmramState();
  machine_.TraceEvent("EndOfDxe", "SMRAM closed and locked");
}

// Finds the first successfully started SMRAM image with that module name. Returns null if there is
// none, or if the DXE core no longer knows its handle.
Image* SmmCore::SmramImageOf(const std::string& module) {
  for (const SmramImage& image : smram_images_) {
    if (image.module == module) return dxe_.FindImage(image.handle);
  }
  return nullptr;
}

// --- EFI_SMM_BASE_PROTOCOL -----------------------------------------------------------------------

EFI_STATUS EFIAPI SmmCore::Register(EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                    VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                    BOOLEAN LegacyIA32Binary) {
  SmmCore* owner = Of(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = *owner;
  constexpr const char* kName = "SmmBase.Register";
  std::string args = "path=" + Pointer(FilePath) + " source=" + Pointer(SourceBuffer) +
                     " size=" + std::to_string(SourceSize) +
                     " legacy=" + std::to_string(LegacyIA32Binary);
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  // A handle slot is required, and so is at least one source, a path or a buffer.
  if (ImageHandle == nullptr || (FilePath == nullptr && SourceBuffer == nullptr)) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  // Images come from the firmware volume by path; neither buffers nor IA-32 images are modelled.
  if (SourceBuffer != nullptr || LegacyIA32Binary) {
    return core.Traced(kName, args, EFI_UNSUPPORTED);
  }
  // Faults on an unwritable handle slot before the path is read or anything is loaded.
  guest::Check(guest::Address(ImageHandle), sizeof(EFI_HANDLE), GuestAccess::kWrite,
               "SmmBase.Register ImageHandle");
  const std::vector<uint8_t> path = ReadDevicePath(FilePath, "SmmBase.Register FilePath");
  // May be empty when the path names no module. The lock check comes first, so a refused load is
  // recorded with or without a name.
  std::optional<std::string> module = ModuleFromDevicePathBytes(path.data(), path.size());
  // Code enters SMRAM only while the platform still owns the machine: once SMRAM is locked (at
  // the end of DXE, before code the platform does not own runs) no load is taken, whatever the
  // caller and whether it runs in SMM or not.
  if (core.machine_.smram_locked()) {
    const std::string caller = core.machine_.trace().ImageName(core.machine_.current_image());
    // Each refused load is kept as a pair: the module name (empty if unknown) and the calling
    // image's name.
    core.refused_loads_.push_back({module.value_or(""), caller});
    core.machine_.TraceEvent("SmmLoadRefused",
                             module.value_or("none") + " by " + caller + ": SMRAM is locked");
    return core.Traced(kName, args + " module=" + module.value_or("none") + " error=SMRAM locked",
                       EFI_ACCESS_DENIED);
  }
  if (!module) return core.Traced(kName, args + " module=none", EFI_NOT_FOUND);
  args += " module=" + *module;

  // A copy that takes itself for the first pass registers its own image again from inside its
  // load; each level would load another copy, until the stack runs out. Beyond a small depth the
  // core refuses.
  int& depth = core.loads_in_progress_[*module];
  // The counter is per module and starts at zero for a module not yet seen. For example, the first
  // Register of module M sees 0 and raises the count to 1 while M's entry point runs. A nested
  // Register of M then sees 1, and so on until the count reaches kMaxNestedLoads.
  if (depth >= kMaxNestedLoads) {
    core.machine_.TraceEvent("SmmNestedLoadRefused",
                             *module + " depth=" + std::to_string(depth + 1));
    return core.Traced(kName,
                       args + " error=nested load beyond depth " + std::to_string(kMaxNestedLoads),
                       EFI_ACCESS_DENIED);
  }

  SmramImage record;
  record.module = *module;
  record.file_path_address = FilePath;
  record.file_path = path;
  // An exception from LoadImage becomes EFI_NOT_FOUND, with its message added to the trace. The
  // depth has not been raised yet, so there is nothing to undo.
  try {
    record.handle = core.dxe_.LoadImage(*module, ImagePlacement::kSmram);
  } catch (const std::exception& error) {
    return core.Traced(kName, args + " error=" + error.what(), EFI_NOT_FOUND);
  }
  // The caller's handle is written before the entry point runs.
  guest::Put(ImageHandle, record.handle, "SmmBase.Register ImageHandle");
  core.machine_.TraceEvent("SmmImageStart", *module);
  // The second copy's entry point runs in SMM before Register returns.
  depth++;
  // The depth is lowered on both the normal and the exception path, so a throwing entry point does
  // not leave the module's count raised for later loads.
  try {
    record.entry_status = core.dxe_.StartImage(record.handle, true);
  } catch (...) {
    core.loads_in_progress_[*module]--;
    throw;
  }
  core.loads_in_progress_[*module]--;
  // A copy whose entry point failed has been unloaded again: the core keeps no record of it.
  if (!EFI_ERROR(record.entry_status)) core.smram_images_.push_back(record);
  return core.Traced(kName, args, record.entry_status);
}

EFI_STATUS EFIAPI SmmCore::UnRegister(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (core->Injected("SmmBase.UnRegister", Pointer(ImageHandle), &status)) return status;
  // SMRAM images stay for the life of the platform.
  return core->Traced("SmmBase.UnRegister", Pointer(ImageHandle), EFI_UNSUPPORTED);
}

// Always answers EFI_UNSUPPORTED unless a fault is injected.
EFI_STATUS EFIAPI SmmCore::Communicate(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle,
                                       VOID* CommunicationBuffer, UINTN* SourceSize) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (core->Injected("SmmBase.Communicate", Pointer(ImageHandle), &status)) return status;
  return core->Traced("SmmBase.Communicate", Pointer(ImageHandle), EFI_UNSUPPORTED);
}

// Adds a callback for RunSmmBaseCallbacks. It accepts a callback only inside SMM and only with a
// non-null address.
EFI_STATUS EFIAPI SmmCore::RegisterCallback(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle,
                                            EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                            BOOLEAN MakeLast, BOOLEAN FloatingPointSave) {
  SmmCore* owner = Of(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = *owner;
  constexpr const char* kName = "SmmBase.RegisterCallback";
  std::string args = "image=" + Pointer(SmmImageHandle) +
                     " callback=" + Pointer(reinterpret_cast<void*>(CallbackAddress)) +
                     " make_last=" + std::to_string(MakeLast) +
                     " fp_save=" + std::to_string(FloatingPointSave);
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (CallbackAddress == nullptr) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  if (!core.machine_.in_smm()) return core.Traced(kName, args, EFI_UNSUPPORTED);
  BaseCallback callback;
  callback.function = ImageCode<EFI_SMM_CALLBACK_ENTRY_POINT>(CallbackAddress);
  callback.image_handle = SmmImageHandle;
  // The current image's name is stored so the callback later runs in that image's context.
  callback.image = core.machine_.trace().ImageName(core.machine_.current_image());
  callback.make_last = MakeLast;
  // MakeLast callbacks stay behind every other.
  auto position = core.base_callbacks_.begin();
  while (position != core.base_callbacks_.end() && (MakeLast || !position->make_last)) ++position;
  // The scan stops at the first make_last entry for an ordinary callback, and runs to the end for
  // a make_last one. So [A, B, L] becomes [A, B, C, L] for ordinary C, and [A, B, L, M] for
  // make_last M.
  core.base_callbacks_.insert(position, callback);
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  if (core->Injected("SmmBase.InSmm", "", &status)) return status;
  if (InSmm == nullptr) return core->Traced("SmmBase.InSmm", "out=null", EFI_INVALID_PARAMETER);
  const bool in_smm = core->machine_.in_smm();
  guest::Put(InSmm, in_smm ? TRUE : FALSE, "SmmBase.InSmm InSmm");
  return core->Traced("SmmBase.InSmm", in_smm ? "in_smm=1" : "in_smm=0", EFI_SUCCESS);
}

// Uses the same pool as the SMST service once the protocol is checked. Faults and traces appear
// under the Smst.AllocatePool name.
EFI_STATUS EFIAPI SmmCore::BaseAllocatePool(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                            UINTN Size, VOID** Buffer) {
  if (Of(This) == nullptr) return EFI_INVALID_PARAMETER;
  return SmstAllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI SmmCore::BaseFreePool(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer) {
  if (Of(This) == nullptr) return EFI_INVALID_PARAMETER;
  return SmstFreePool(Buffer);
}

EFI_STATUS EFIAPI SmmCore::GetSmstLocation(EFI_SMM_BASE_PROTOCOL* This,
                                           EFI_SMM_SYSTEM_TABLE** Smst) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  constexpr const char* kName = "SmmBase.GetSmstLocation";
  EFI_STATUS status;
  if (core->Injected(kName, "", &status)) return status;
  if (Smst == nullptr) return core->Traced(kName, "out=null", EFI_INVALID_PARAMETER);
  // The SMST address is given out only to callers running in SMM.
  if (!core->machine_.in_smm()) return core->Traced(kName, "outside SMM", EFI_UNSUPPORTED);
  guest::Put(Smst, core->smst_.get(), "SmmBase.GetSmstLocation Smst");
  return core->Traced(kName, "smst=" + Pointer(core->smst_.get()), EFI_SUCCESS);
}

// --- Dispatch protocols --------------------------------------------------------------------------

EFI_STATUS EFIAPI SmmCore::SwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SW_DISPATCH DispatchFunction,
                                      EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle) {
  SmmCore* owner = Of(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = *owner;
  constexpr const char* kName = "SmmSwDispatch.Register";
  // The context is read from guest memory before the fault check, so the trace arguments can show
  // the input value.
  std::optional<EFI_SMM_SW_DISPATCH_CONTEXT> context;
  if (DispatchContext != nullptr) {
    context = guest::Get(DispatchContext, "SmmSwDispatch.Register DispatchContext");
  }
  std::string args = "function=" + Pointer(reinterpret_cast<void*>(DispatchFunction)) +
                     " value=" + (context ? Hex(context->SwSmiInputValue) : "null");
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  // A missing function, context or handle slot is rejected. So is an input value above the
  // maximum; for example, 0x100 is rejected.
  if (DispatchFunction == nullptr || !context || DispatchHandle == nullptr ||
      context->SwSmiInputValue > kSwSmiMaximum) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  // A handler registered from outside SMM would run code that SMRAM does not protect.
  if (!core.machine_.in_smm()) return core.Traced(kName, args + " outside SMM", EFI_ACCESS_DENIED);
  guest::Check(guest::Address(DispatchHandle), sizeof(EFI_HANDLE), GuestAccess::kWrite,
               "SmmSwDispatch.Register DispatchHandle");
  // A full handler table is refused before any SMRAM is allocated for the context copy.
  if (core.HandlersFull()) return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  SwHandler handler;
  handler.function = ImageCode<decltype(DispatchFunction)>(DispatchFunction);
  handler.context = *context;
  try {
    // This SMRAM copy is what the handler receives at dispatch. handler.context keeps the
    // registered values, which are restored into the copy before each call.
    handler.guest_context = MakeSmram<EFI_SMM_SW_DISPATCH_CONTEXT>(*context);
  } catch (const std::bad_alloc&) {
    return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  }
  handler.image = core.machine_.trace().ImageName(core.machine_.current_image());
  handler.registered_in_smm = true;
  // Ids only grow and are shared by the software and sleep lists, so a dispatch can tell whether a
  // record it chose still exists.
  handler.id = core.next_handler_id_++;
  core.sw_handlers_.push_back(std::move(handler));
  // back() is the record just pushed. Its handle is the value SwUnRegister later matches on.
  guest::Put(DispatchHandle, core.sw_handlers_.back().handle(),
             "SmmSwDispatch.Register DispatchHandle");
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  constexpr const char* kName = "SmmSwDispatch.UnRegister";
  EFI_STATUS status;
  if (core->Injected(kName, Pointer(DispatchHandle), &status)) return status;
  // Removes the first record whose handle matches. A handle that is unknown or already removed
  // gives EFI_INVALID_PARAMETER.
  for (auto it = core->sw_handlers_.begin(); it != core->sw_handlers_.end(); ++it) {
    if (it->handle() == DispatchHandle) {
      core->sw_handlers_.erase(it);
      return core->Traced(kName, Pointer(DispatchHandle), EFI_SUCCESS);
    }
  }
  return core->Traced(kName, Pointer(DispatchHandle), EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI SmmCore::SxRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SX_DISPATCH DispatchFunction,
                                      EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle) {
  SmmCore* owner = Of(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = *owner;
  constexpr const char* kName = "SmmSxDispatch.Register";
  std::optional<EFI_SMM_SX_DISPATCH_CONTEXT> context;
  if (DispatchContext != nullptr) {
    context = guest::Get(DispatchContext, "SmmSxDispatch.Register DispatchContext");
  }
  std::string args = "function=" + Pointer(reinterpret_cast<void*>(DispatchFunction));
  if (context) {
    args += " type=" + std::to_string(context->Type) + " phase=" + std::to_string(context->Phase);
  }
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  // Type and Phase must each lie below their enumeration's maximum.
  if (DispatchFunction == nullptr || !context || DispatchHandle == nullptr ||
      static_cast<uint64_t>(context->Type) >= EfiMaximumSleepType ||
      static_cast<uint64_t>(context->Phase) >= EfiMaximumPhase) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  if (!core.machine_.in_smm()) return core.Traced(kName, args + " outside SMM", EFI_ACCESS_DENIED);
  guest::Check(guest::Address(DispatchHandle), sizeof(EFI_HANDLE), GuestAccess::kWrite,
               "SmmSxDispatch.Register DispatchHandle");
  if (core.HandlersFull()) return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  SxHandler handler;
  handler.function = ImageCode<decltype(DispatchFunction)>(DispatchFunction);
  handler.context = *context;
  try {
    handler.guest_context = MakeSmram<EFI_SMM_SX_DISPATCH_CONTEXT>(*context);
  } catch (const std::bad_alloc&) {
    return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  }
  handler.image = core.machine_.trace().ImageName(core.machine_.current_image());
  handler.id = core.next_handler_id_++;
  core.sx_handlers_.push_back(std::move(handler));
  guest::Put(DispatchHandle, core.sx_handlers_.back().handle(),
             "SmmSxDispatch.Register DispatchHandle");
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SxUnRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  constexpr const char* kName = "SmmSxDispatch.UnRegister";
  EFI_STATUS status;
  if (core->Injected(kName, Pointer(DispatchHandle), &status)) return status;
  for (auto it = core->sx_handlers_.begin(); it != core->sx_handlers_.end(); ++it) {
    if (it->handle() == DispatchHandle) {
      core->sx_handlers_.erase(it);
      return core->Traced(kName, Pointer(DispatchHandle), EFI_SUCCESS);
    }
  }
  return core->Traced(kName, Pointer(DispatchHandle), EFI_INVALID_PARAMETER);
}

namespace {

// The record of that id, if still registered (a handler may unregister itself or another).
template <typename Handler>
Handler* FindHandler(std::list<Handler>& handlers, uint64_t id) {
  // A linear search by id. Erasing from a std::list leaves the other records and the pointers to
  // them valid.
  for (Handler& handler : handlers) {
    if (handler.id == id) return &handler;
  }
  return nullptr;
}

}  // namespace

// Runs every software handler registered for the command value, each in its own image's context.
void SmmCore::DispatchSoftwareSmi(uint8_t value) {
  // Chosen first: a handler that registers or unregisters does not change this dispatch's list.
  std::vector<uint64_t> matching;
  for (const SwHandler& handler : sw_handlers_) {
    if (handler.context.SwSmiInputValue == value) matching.push_back(handler.id);
  }
  // For example, if handlers 3 and 5 match 0x42 and handler 3 unregisters 5, handler 5 is no
  // longer found and is skipped. A handler registered during the loop is not in the list and waits
  // for the next SMI.
  for (uint64_t id : matching) {
    SwHandler* handler = FindHandler(sw_handlers_, id);
    if (handler == nullptr) continue;
    // The context lasts only for this one call and names the handler's image.
    Machine::Context context(machine_, handler->image, true);
    // The handler gets the registered context again, whatever an earlier call did to it.
    *handler->guest_context = handler->context;
    // The handler may erase its own record during the call. Nothing after the call touches the
    // record.
    handler->function(handler->handle(), handler->guest_context.get());
  }
}

// Runs only the S3 handlers registered for the entry phase. It follows the same snapshot-by-id and
// context-reset rules as software SMIs.
void SmmCore::EnterS3() {
  machine_.TraceEvent("SleepEntry", "S3");
  std::vector<uint64_t> matching;
  for (const SxHandler& handler : sx_handlers_) {
    if (handler.context.Type == SxS3 && handler.context.Phase == SxEntry) {
      matching.push_back(handler.id);
    }
  }
  for (uint64_t id : matching) {
    SxHandler* handler = FindHandler(sx_handlers_, id);
    if (handler == nullptr) continue;
    Machine::Context context(machine_, handler->image, true);
    *handler->guest_context = handler->context;
    handler->function(handler->handle(), handler->guest_context.get());
  }
}

// Unlike the dispatchers, this walks the live list in order, from ordinary callbacks to make_last
// ones.
void SmmCore::RunSmmBaseCallbacks() {
  machine_.TraceEvent("SmmBaseCallbacks", std::to_string(base_callbacks_.size()));
  for (BaseCallback& callback : base_callbacks_) {
    Machine::Context context(machine_, callback.image, true);
    *callback_size_ = 0;
    // Each callback gets a null buffer and a zero size. Its return status is appended to its own
    // results, one entry per run.
    callback.results.push_back(
        callback.function(callback.image_handle, nullptr, callback_size_.get()));
  }
}

// --- EFI_SMM_ACCESS_PROTOCOL ---------------------------------------------------------------------

EFI_STATUS EFIAPI SmmCore::AccessOpen(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core->Injected("SmmAccess.Open", args, &status)) return status;
  // The index must name an existing SMRAM range. The state is machine-wide, so the index is only
  // checked, and a valid index acts on all of SMRAM.
  if (DescriptorIndex >= core->machine_.smram().size()) {
    return core->Traced("SmmAccess.Open", args, EFI_INVALID_PARAMETER);
  }
  // Once locked, the chipset does not open SMRAM again until the machine resets.
  const bool opened = core->machine_.OpenSmram();
  core->ShowSmramState();
  // A refused open is reported as EFI_DEVICE_ERROR. The access table has already been refreshed
  // either way.
  return core->Traced("SmmAccess.Open", args, opened ? EFI_SUCCESS : EFI_DEVICE_ERROR);
}

EFI_STATUS EFIAPI SmmCore::AccessClose(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core->Injected("SmmAccess.Close", args, &status)) return status;
  if (DescriptorIndex >= core->machine_.smram().size()) {
    return core->Traced("SmmAccess.Close", args, EFI_INVALID_PARAMETER);
  }
  // Close has no failing case here, so it always reports success.
  core->machine_.CloseSmram();
  core->ShowSmramState();
  return core->Traced("SmmAccess.Close", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::AccessLock(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore* core = Of(This);
  if (core == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core->Injected("SmmAccess.Lock", args, &status)) return status;
  if (DescriptorIndex >= core->machine_.smram().size()) {
    return core->Traced("SmmAccess.Lock", args, EFI_INVALID_PARAMETER);
  }
  // Locking is also machine-wide. Afterwards, Register refuses loads and OpenSmram refuses to
  // open.
  core->machine_.LockSmram();
  core->ShowSmramState();
  return core->Traced("SmmAccess.Lock", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::GetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                           EFI_SMRAM_DESCRIPTOR* SmramMap) {
  SmmCore* owner = Of(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = *owner;
  constexpr const char* kName = "SmmAccess.GetCapabilities";
  std::optional<UINTN> size;
  // The size is read before the fault check so the trace can show it. A null size pointer is
  // traced as "null" and rejected below.
  if (SmramMapSize != nullptr) size = guest::Get(SmramMapSize, "SmmAccess.GetCapabilities SmramMapSize");
  std::string args = "size=" + (size ? std::to_string(*size) : "null");
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (!size) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  const std::vector<AddressRange>& ranges = core.machine_.smram();
  // One descriptor per range. For example, two ranges need twice the descriptor size. A smaller
  // buffer size gets the needed value written back, with EFI_BUFFER_TOO_SMALL.
  const UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    guest::Put(SmramMapSize, needed, "SmmAccess.GetCapabilities SmramMapSize");
    return core.Traced(kName, args, EFI_BUFFER_TOO_SMALL);
  }
  // A null map is accepted only when there are no ranges and nothing is to be written.
  if (SmramMap == nullptr && needed != 0) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  std::vector<EFI_SMRAM_DESCRIPTOR> map(ranges.size());
  // All descriptors share one state, because open and lock apply to the whole machine. Each is
  // always marked cacheable.
  const UINT64 state = (core.machine_.smram_open() ? EFI_SMRAM_OPEN : EFI_SMRAM_CLOSED) |
                       EFI_CACHEABLE | (core.machine_.smram_locked() ? EFI_SMRAM_LOCKED : 0);
  for (size_t i = 0; i < ranges.size(); i++) {
    map[i].PhysicalStart = ranges[i].base;
    // CPU and physical start are the same: no address translation is modelled.
    map[i].CpuStart = ranges[i].base;
    map[i].PhysicalSize = ranges[i].size;
    map[i].RegionState = state;
  }
  // Exactly the needed bytes are written, then the size is updated to match.
  guest::Write(SmramMap, map.data(), needed, "SmmAccess.GetCapabilities SmramMap");
  guest::Put(SmramMapSize, needed, "SmmAccess.GetCapabilities SmramMapSize");
  return core.Traced(kName, args + " ranges=" + std::to_string(ranges.size()), EFI_SUCCESS);
}

// --- SMST services -------------------------------------------------------------------------------

namespace {

// SMST services receive no protocol pointer to find their core by. With no active core, the
// process aborts instead of returning a status.
SmmCore& ActiveCore() {
  SmmCore* core = ActiveSmmCore();
  if (core == nullptr) {
    std::fprintf(stderr, "SMST service called with no active SMM core\n");
    std::abort();
  }
  return *core;
}

// The largest SMM pool request considered: nothing larger fits in SMRAM.
uint64_t MaxPoolBytes(const Machine& machine) {
  // Sums the sizes of all SMRAM ranges. For example, ranges of 0x100000 and 0x20000 allow at most
  // 0x120000 bytes.
  uint64_t total = 0;
  for (const AddressRange& range : machine.smram()) total += range.size;
  return total;
}

}  // namespace

// Copies the host-side table list into the SMRAM array the SMST points at. It then republishes the
// count and the pointer, under an SMRAM hold.
void SmmCore::PublishConfigurationTables() {
  Machine::Context hold(machine_, true);
  // Capacity grows from 0 to 4, then doubles. For example, a fifth table gives size 5 > 4, so a
  // new 8-entry array is made.
  if (smst_tables_.size() > smst_table_capacity_) {
    const size_t capacity = std::max<size_t>(4, smst_table_capacity_ * 2);
    smst_table_array_ = SmramArray<EFI_CONFIGURATION_TABLE>(capacity);
    smst_table_capacity_ = capacity;
  }
  std::memcpy(smst_table_array_.get(), smst_tables_.data(),
              smst_tables_.size() * sizeof(EFI_CONFIGURATION_TABLE));
  smst_->NumberOfTableEntries = smst_tables_.size();
  smst_->SmmConfigurationTable = smst_table_array_.get();
}

EFI_STATUS EFIAPI SmmCore::SmstInstallConfigurationTable(EFI_SMM_SYSTEM_TABLE* SystemTable,
                                                         CONST EFI_GUID* Guid, VOID* Table,
                                                         UINTN TableSize) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.InstallConfigurationTable";
  EFI_STATUS status;
  if (core.Injected(kName, "", &status)) return status;
  // Only this core's own SMST is accepted as SystemTable.
  if (SystemTable != core.smst_.get() || Guid == nullptr) {
    return core.Traced(kName, "", EFI_INVALID_PARAMETER);
  }
  const EFI_GUID guid = guest::Get(Guid, "Smst.InstallConfigurationTable Guid");
  // A GUID already present gets its table pointer replaced. No second entry is added and the count
  // stays the same.
  for (EFI_CONFIGURATION_TABLE& entry : core.smst_tables_) {
    if (CompareGuid(&entry.VendorGuid, &guid)) {
      entry.VendorTable = Table;
      core.PublishConfigurationTables();
      return core.Traced(kName, "replaced", EFI_SUCCESS);
    }
  }
  // The limit applies only to new GUIDs; replacing an existing one always fits.
  if (core.smst_tables_.size() >= kMaxConfigurationTables) {
    return core.Traced(kName, "", EFI_OUT_OF_RESOURCES);
  }
  core.smst_tables_.push_back({guid, Table});
  // If the larger array cannot be allocated, the new entry is dropped. The host list then still
  // matches the published array, which was left unchanged.
  try {
    core.PublishConfigurationTables();
  } catch (const std::bad_alloc&) {
    core.smst_tables_.pop_back();
    return core.Traced(kName, "", EFI_OUT_OF_RESOURCES);
  }
  return core.Traced(kName, "added", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.AllocatePool";
  std::string args = "type=" + std::to_string(PoolType) + " size=" + std::to_string(Size);
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (Buffer == nullptr) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  guest::Check(guest::Address(Buffer), sizeof(VOID*), GuestAccess::kWrite,
               "Smst.AllocatePool Buffer");
  // Nothing larger than all of SMRAM together can fit, so such requests fail before any
  // allocation.
  if (Size > MaxPoolBytes(core.machine_)) return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  void* block = nullptr;
  try {
    // A zero-byte request gets a 1-byte block, so each success yields a real block. The recorded
    // size stays 0.
    block = GuestAllocateSmram(Size == 0 ? 1 : Size);
  } catch (const std::bad_alloc&) {
    return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  }
  // Recorded so FreePool accepts only blocks it handed out, and so the destructor frees whatever
  // is left.
  core.smram_pool_[block] = Size;
  guest::Put(Buffer, block, "Smst.AllocatePool Buffer");
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SmstFreePool(VOID* Buffer) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.FreePool";
  EFI_STATUS status;
  if (core.Injected(kName, Pointer(Buffer), &status)) return status;
  // A pointer that was never allocated here, or has already been freed, gives
  // EFI_INVALID_PARAMETER.
  auto it = core.smram_pool_.find(Buffer);
  if (it == core.smram_pool_.end())
    return core.Traced(kName, Pointer(Buffer), EFI_INVALID_PARAMETER);
  GuestFree(it->first);
  core.smram_pool_.erase(it);
  return core.Traced(kName, Pointer(Buffer), EFI_SUCCESS);
}

// Pages are not modelled. Both page services answer EFI_UNSUPPORTED unless a fault is injected.
EFI_STATUS EFIAPI SmmCore::SmstAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                             UINTN NumberOfPages, EFI_PHYSICAL_ADDRESS* Memory) {
  SmmCore& core = ActiveCore();
  EFI_STATUS status;
  if (core.Injected("Smst.AllocatePages", "", &status)) return status;
  return core.Traced("Smst.AllocatePages", "not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmCore::SmstFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages) {
  SmmCore& core = ActiveCore();
  EFI_STATUS status;
  if (core.Injected("Smst.FreePages", "", &status)) return status;
  return core.Traced("Smst.FreePages", "not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmCore::SmstStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                             VOID* ProcArguments) {
  SmmCore& core = ActiveCore();
  EFI_STATUS status;
  if (core.Injected("Smst.StartupThisAp", "", &status)) return status;
  // One processor: there is no other to start.
  return core.Traced("Smst.StartupThisAp", "cpu=" + std::to_string(CpuNumber),
                     EFI_INVALID_PARAMETER);
}

// Does the work for the four SmmIo entries. The two flags pick memory or port space and write or
// read.
EFI_STATUS SmmCore::CpuIo(bool memory, bool write, EFI_SMM_IO_WIDTH width, UINT64 address,
                          UINTN count, VOID* buffer) {
  SmmCore& core = ActiveCore();
  const char* name = memory ? (write ? "Smst.SmmIo.Mem.Write" : "Smst.SmmIo.Mem.Read")
                            : (write ? "Smst.SmmIo.Io.Write" : "Smst.SmmIo.Io.Read");
  std::string args = "width=" + std::to_string(width) + " address=" + Hex(address) +
                     " count=" + std::to_string(count);
  EFI_STATUS status;
  if (core.Injected(name, args, &status)) return status;
  if (buffer == nullptr || width > SMM_IO_UINT64 || (!memory && width == SMM_IO_UINT64)) {
    return core.Traced(name, args, EFI_INVALID_PARAMETER);
  }
  // The width acts as a power-of-two size: 0 gives 1 byte and 3 gives 8. Port I/O was limited to 4
  // bytes above.
  const uint64_t bytes = uint64_t{1} << width;
  // The caller's whole buffer is checked before the first bus cycle.
  const std::string what = std::string(name) + " Buffer";
  // Dividing the limit avoids overflowing count * bytes. Too many elements throws a GuestFault
  // rather than returning a status.
  if (count > guest::kMaxRange / bytes) {
    throw GuestFault(what + ": " + std::to_string(count) + " elements is too many");
  }
  const uint64_t start = guest::Address(buffer);
  // A write reads the caller's buffer and a read fills it, which is why the access kinds are
  // swapped.
  guest::Check(start, count * bytes, write ? GuestAccess::kRead : GuestAccess::kWrite,
               what.c_str());
  for (UINTN i = 0; i < count; i++) {
    // Device addresses advance by the element size. For example, width 1 from port 0x80 with count
    // 3 touches 0x80, 0x82 and 0x84.
    const uint64_t at = address + i * bytes;
    void* element = reinterpret_cast<void*>(static_cast<uintptr_t>(start + i * bytes));
    // Starting from zero means a narrower element fills only the low bytes, since x86-64 is
    // little-endian. The upper bytes stay zero.
    uint64_t value = 0;
    if (write) {
      guest::Read(element, &value, bytes, what.c_str());
      if (memory) {
        core.machine_.MemWrite(at, static_cast<int>(bytes), value);
      } else {
        // Port addresses are cut to 16 bits and port values to 32 bits.
        core.machine_.PortWrite(static_cast<uint16_t>(at), static_cast<int>(bytes),
                                static_cast<uint32_t>(value));
      }
    } else {
      value = memory ? core.machine_.MemRead(at, static_cast<int>(bytes))
                     : core.machine_.PortRead(static_cast<uint16_t>(at), static_cast<int>(bytes));
      guest::Write(element, &value, bytes, what.c_str());
    }
  }
  return core.Traced(name, args, EFI_SUCCESS);
}

// Thin wrappers over CpuIo. The This pointer is not used.
EFI_STATUS EFIAPI SmmCore::SmstMemRead(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID* Buffer) {
  return CpuIo(true, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI SmmCore::SmstMemWrite(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                        UINT64 Address, UINTN Count, VOID* Buffer) {
  return CpuIo(true, true, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI SmmCore::SmstIoRead(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, VOID* Buffer) {
  return CpuIo(false, false, Width, Address, Count, Buffer);
}
EFI_STATUS EFIAPI SmmCore::SmstIoWrite(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID* Buffer) {
  return CpuIo(false, true, Width, Address, Count, Buffer);
}

}  // namespace sim

#endif  // defined(__x86_64__)
