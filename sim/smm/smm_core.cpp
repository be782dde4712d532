#if defined(__x86_64__)

#include "sim/smm/smm_core.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "sim/dxe/device_path.h"
#include "sim/scenario.h"

namespace sim {
namespace {

SmmCore* g_active_smm = nullptr;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Pointer(const void* pointer) {
  return pointer == nullptr ? "null" : Hex(reinterpret_cast<uintptr_t>(pointer));
}

// The bytes of a device path up to and including its end node (bounded, so a malformed path cannot
// run the simulator off its memory).
std::vector<uint8_t> DevicePathBytes(const void* path) {
  std::vector<uint8_t> bytes;
  const auto* node = static_cast<const uint8_t*>(path);
  while (node != nullptr && bytes.size() < kMaxDevicePathBytes) {
    uint16_t length = static_cast<uint16_t>(node[2] | node[3] << 8);
    bool end = (node[0] == END_DEVICE_PATH_TYPE || node[0] == END_DEVICE_PATH_TYPE_LEGACY) &&
               node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (end) {
      bytes.insert(bytes.end(), node, node + END_DEVICE_PATH_LENGTH);
      break;
    }
    if (length < END_DEVICE_PATH_LENGTH) break;
    bytes.insert(bytes.end(), node, node + length);
    node += length;
  }
  return bytes;
}

constexpr uint64_t kSwSmiMaximum = 0xFF;

}  // namespace

SmmCore* ActiveSmmCore() { return g_active_smm; }

SmmCore::SmmCore(Machine& machine, DxeCore& dxe) : machine_(machine), dxe_(dxe) {
  base_.core = sw_.core = sx_.core = access_.core = this;
  base_.protocol = {Register, UnRegister,       Communicate,  RegisterCallback,
                    InSmm,    BaseAllocatePool, BaseFreePool, GetSmstLocation};
  sw_.protocol = {SwRegister, SwUnRegister, kSwSmiMaximum};
  sx_.protocol = {SxRegister, SxUnRegister};
  access_.protocol = {AccessOpen, AccessClose, AccessLock, GetCapabilities, FALSE, FALSE};

  smst_.Hdr.Signature = EFI_SMM_SYSTEM_TABLE_SIGNATURE;
  smst_.Hdr.Revision = 0x00090000;  // Framework SMM 0.9
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmFirmwareVendor = vendor_;
  smst_.SmmInstallConfigurationTable = SmstInstallConfigurationTable;
  smst_.SmmIo.Mem = {SmstMemRead, SmstMemWrite};
  smst_.SmmIo.Io = {SmstIoRead, SmstIoWrite};
  smst_.SmmAllocatePool = SmstAllocatePool;
  smst_.SmmFreePool = SmstFreePool;
  smst_.SmmAllocatePages = SmstAllocatePages;
  smst_.SmmFreePages = SmstFreePages;
  smst_.SmmStartupThisAp = SmstStartupThisAp;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;

  previous_active_ = g_active_smm;
  g_active_smm = this;
  machine_.SetSoftwareSmiHandler([this](uint8_t command) { DispatchSoftwareSmi(command); });
}

SmmCore::~SmmCore() {
  machine_.SetSoftwareSmiHandler(nullptr);
  for (auto& [block, size] : smram_pool_) GuestFree(block);
  if (g_active_smm == this) g_active_smm = previous_active_;
}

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

void SmmCore::InstallAllProtocols() {
  for (const char* name :
       {kProtocolSmmAccess, kProtocolSmmBase, kProtocolSmmSwDispatch, kProtocolSmmSxDispatch}) {
    InstallProtocol(name);
  }
}

bool SmmCore::Injected(const char* service, const std::string& args, EFI_STATUS* status) {
  auto fault = machine_.faults().Check(service);
  if (!fault) return false;
  machine_.TraceService(service, args, *fault);
  *status = static_cast<EFI_STATUS>(NativeStatus(*fault));
  return true;
}

EFI_STATUS SmmCore::Traced(const char* service, const std::string& args, EFI_STATUS status) {
  machine_.TraceService(service, args, StatusTo64(status));
  return status;
}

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
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmBase.Register";
  std::string args = "path=" + Pointer(FilePath) + " source=" + Pointer(SourceBuffer) +
                     " size=" + std::to_string(SourceSize) +
                     " legacy=" + std::to_string(LegacyIA32Binary);
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (ImageHandle == nullptr || (FilePath == nullptr && SourceBuffer == nullptr)) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  // Images come from the firmware volume by path; neither buffers nor IA-32 images are modelled.
  if (SourceBuffer != nullptr || LegacyIA32Binary) {
    return core.Traced(kName, args, EFI_UNSUPPORTED);
  }
  std::optional<std::string> module = ModuleFromDevicePath(FilePath);
  if (!module) return core.Traced(kName, args + " module=none", EFI_NOT_FOUND);
  args += " module=" + *module;

  // A copy that takes itself for the first pass registers its own image again from inside its
  // load; each level would load another copy, until the stack runs out. Beyond a small depth the
  // core refuses.
  int& depth = core.loads_in_progress_[*module];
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
  record.file_path = DevicePathBytes(FilePath);
  try {
    record.handle = core.dxe_.LoadImage(*module, ImagePlacement::kSmram);
  } catch (const std::exception& error) {
    return core.Traced(kName, args + " error=" + error.what(), EFI_NOT_FOUND);
  }
  *ImageHandle = record.handle;
  core.machine_.TraceEvent("SmmImageStart", *module);
  // The second copy's entry point runs in SMM before Register returns.
  depth++;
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
  SmmCore& core = Of(This);
  EFI_STATUS status;
  if (core.Injected("SmmBase.UnRegister", Pointer(ImageHandle), &status)) return status;
  // SMRAM images stay for the life of the platform.
  return core.Traced("SmmBase.UnRegister", Pointer(ImageHandle), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmCore::Communicate(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle,
                                       VOID* CommunicationBuffer, UINTN* SourceSize) {
  SmmCore& core = Of(This);
  EFI_STATUS status;
  if (core.Injected("SmmBase.Communicate", Pointer(ImageHandle), &status)) return status;
  return core.Traced("SmmBase.Communicate", Pointer(ImageHandle), EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmCore::RegisterCallback(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle,
                                            EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                            BOOLEAN MakeLast, BOOLEAN FloatingPointSave) {
  SmmCore& core = Of(This);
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
  callback.image = core.machine_.trace().ImageName(core.machine_.current_image());
  callback.make_last = MakeLast;
  // MakeLast callbacks stay behind every other.
  auto position = core.base_callbacks_.begin();
  while (position != core.base_callbacks_.end() && (MakeLast || !position->make_last)) ++position;
  core.base_callbacks_.insert(position, callback);
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm) {
  SmmCore& core = Of(This);
  EFI_STATUS status;
  if (core.Injected("SmmBase.InSmm", "", &status)) return status;
  if (InSmm == nullptr) return core.Traced("SmmBase.InSmm", "out=null", EFI_INVALID_PARAMETER);
  *InSmm = core.machine_.in_smm() ? TRUE : FALSE;
  return core.Traced("SmmBase.InSmm", *InSmm ? "in_smm=1" : "in_smm=0", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::BaseAllocatePool(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                            UINTN Size, VOID** Buffer) {
  return SmstAllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI SmmCore::BaseFreePool(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer) {
  return SmstFreePool(Buffer);
}

EFI_STATUS EFIAPI SmmCore::GetSmstLocation(EFI_SMM_BASE_PROTOCOL* This,
                                           EFI_SMM_SYSTEM_TABLE** Smst) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmBase.GetSmstLocation";
  EFI_STATUS status;
  if (core.Injected(kName, "", &status)) return status;
  if (Smst == nullptr) return core.Traced(kName, "out=null", EFI_INVALID_PARAMETER);
  if (!core.machine_.in_smm()) return core.Traced(kName, "outside SMM", EFI_UNSUPPORTED);
  *Smst = &core.smst_;
  return core.Traced(kName, "smst=" + Pointer(*Smst), EFI_SUCCESS);
}

// --- Dispatch protocols --------------------------------------------------------------------------

EFI_STATUS EFIAPI SmmCore::SwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SW_DISPATCH DispatchFunction,
                                      EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmSwDispatch.Register";
  std::string args = "function=" + Pointer(reinterpret_cast<void*>(DispatchFunction)) +
                     " value=" + (DispatchContext ? Hex(DispatchContext->SwSmiInputValue) : "null");
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (DispatchFunction == nullptr || DispatchContext == nullptr || DispatchHandle == nullptr ||
      DispatchContext->SwSmiInputValue > This->MaximumSwiValue) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  // A handler registered from outside SMM would run code that SMRAM does not protect.
  if (!core.machine_.in_smm()) return core.Traced(kName, args + " outside SMM", EFI_ACCESS_DENIED);
  SwHandler handler;
  handler.function = ImageCode<decltype(DispatchFunction)>(DispatchFunction);
  handler.context = *DispatchContext;
  handler.image = core.machine_.trace().ImageName(core.machine_.current_image());
  handler.registered_in_smm = true;
  core.sw_handlers_.push_back(handler);
  *DispatchHandle = &core.sw_handlers_.back();
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmSwDispatch.UnRegister";
  EFI_STATUS status;
  if (core.Injected(kName, Pointer(DispatchHandle), &status)) return status;
  for (auto it = core.sw_handlers_.begin(); it != core.sw_handlers_.end(); ++it) {
    if (&*it == DispatchHandle) {
      core.sw_handlers_.erase(it);
      return core.Traced(kName, Pointer(DispatchHandle), EFI_SUCCESS);
    }
  }
  return core.Traced(kName, Pointer(DispatchHandle), EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI SmmCore::SxRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SX_DISPATCH DispatchFunction,
                                      EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmSxDispatch.Register";
  std::string args = "function=" + Pointer(reinterpret_cast<void*>(DispatchFunction));
  if (DispatchContext != nullptr) {
    args += " type=" + std::to_string(DispatchContext->Type) +
            " phase=" + std::to_string(DispatchContext->Phase);
  }
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (DispatchFunction == nullptr || DispatchContext == nullptr || DispatchHandle == nullptr ||
      DispatchContext->Type >= EfiMaximumSleepType || DispatchContext->Phase >= EfiMaximumPhase) {
    return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  }
  if (!core.machine_.in_smm()) return core.Traced(kName, args + " outside SMM", EFI_ACCESS_DENIED);
  SxHandler handler;
  handler.function = ImageCode<decltype(DispatchFunction)>(DispatchFunction);
  handler.context = *DispatchContext;
  handler.image = core.machine_.trace().ImageName(core.machine_.current_image());
  core.sx_handlers_.push_back(handler);
  *DispatchHandle = &core.sx_handlers_.back();
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SxUnRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmSxDispatch.UnRegister";
  EFI_STATUS status;
  if (core.Injected(kName, Pointer(DispatchHandle), &status)) return status;
  for (auto it = core.sx_handlers_.begin(); it != core.sx_handlers_.end(); ++it) {
    if (&*it == DispatchHandle) {
      core.sx_handlers_.erase(it);
      return core.Traced(kName, Pointer(DispatchHandle), EFI_SUCCESS);
    }
  }
  return core.Traced(kName, Pointer(DispatchHandle), EFI_INVALID_PARAMETER);
}

void SmmCore::DispatchSoftwareSmi(uint8_t value) {
  // Copied first: a handler that registers or unregisters does not disturb this dispatch.
  std::vector<SwHandler*> matching;
  for (SwHandler& handler : sw_handlers_) {
    if (handler.context.SwSmiInputValue == value) matching.push_back(&handler);
  }
  for (SwHandler* handler : matching) {
    Machine::Context context(machine_, handler->image, true);
    handler->function(handler, &handler->context);
  }
}

void SmmCore::EnterS3() {
  machine_.TraceEvent("SleepEntry", "S3");
  std::vector<SxHandler*> matching;
  for (SxHandler& handler : sx_handlers_) {
    if (handler.context.Type == SxS3 && handler.context.Phase == SxEntry) {
      matching.push_back(&handler);
    }
  }
  for (SxHandler* handler : matching) {
    Machine::Context context(machine_, handler->image, true);
    handler->function(handler, &handler->context);
  }
}

void SmmCore::RunSmmBaseCallbacks() {
  machine_.TraceEvent("SmmBaseCallbacks", std::to_string(base_callbacks_.size()));
  for (BaseCallback& callback : base_callbacks_) {
    Machine::Context context(machine_, callback.image, true);
    callback_size_ = 0;
    callback.results.push_back(callback.function(callback.image_handle, nullptr, &callback_size_));
  }
}

// --- EFI_SMM_ACCESS_PROTOCOL ---------------------------------------------------------------------

EFI_STATUS EFIAPI SmmCore::AccessOpen(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore& core = Of(This);
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core.Injected("SmmAccess.Open", args, &status)) return status;
  if (DescriptorIndex >= core.machine_.smram().size()) {
    return core.Traced("SmmAccess.Open", args, EFI_INVALID_PARAMETER);
  }
  // The simulated SMRAM is never visible outside SMM.
  return core.Traced("SmmAccess.Open", args, EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SmmCore::AccessClose(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore& core = Of(This);
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core.Injected("SmmAccess.Close", args, &status)) return status;
  if (DescriptorIndex >= core.machine_.smram().size()) {
    return core.Traced("SmmAccess.Close", args, EFI_INVALID_PARAMETER);
  }
  return core.Traced("SmmAccess.Close", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::AccessLock(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  SmmCore& core = Of(This);
  EFI_STATUS status;
  std::string args = "index=" + std::to_string(DescriptorIndex);
  if (core.Injected("SmmAccess.Lock", args, &status)) return status;
  if (DescriptorIndex >= core.machine_.smram().size()) {
    return core.Traced("SmmAccess.Lock", args, EFI_INVALID_PARAMETER);
  }
  core.smram_locked_ = true;
  This->LockState = TRUE;
  return core.Traced("SmmAccess.Lock", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::GetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                           EFI_SMRAM_DESCRIPTOR* SmramMap) {
  SmmCore& core = Of(This);
  constexpr const char* kName = "SmmAccess.GetCapabilities";
  std::string args = "size=" + (SmramMapSize ? std::to_string(*SmramMapSize) : "null");
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (SmramMapSize == nullptr) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  const std::vector<AddressRange>& ranges = core.machine_.smram();
  UINTN needed = ranges.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < needed) {
    *SmramMapSize = needed;
    return core.Traced(kName, args, EFI_BUFFER_TOO_SMALL);
  }
  if (SmramMap == nullptr && needed != 0) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < ranges.size(); i++) {
    SmramMap[i].PhysicalStart = ranges[i].base;
    SmramMap[i].CpuStart = ranges[i].base;
    SmramMap[i].PhysicalSize = ranges[i].size;
    SmramMap[i].RegionState =
        EFI_SMRAM_CLOSED | EFI_CACHEABLE | (core.smram_locked_ ? EFI_SMRAM_LOCKED : 0);
  }
  *SmramMapSize = needed;
  return core.Traced(kName, args + " ranges=" + std::to_string(ranges.size()), EFI_SUCCESS);
}

// --- SMST services -------------------------------------------------------------------------------

namespace {

SmmCore& ActiveCore() {
  SmmCore* core = ActiveSmmCore();
  if (core == nullptr) {
    std::fprintf(stderr, "SMST service called with no active SMM core\n");
    std::abort();
  }
  return *core;
}

}  // namespace

EFI_STATUS EFIAPI SmmCore::SmstInstallConfigurationTable(EFI_SMM_SYSTEM_TABLE* SystemTable,
                                                         CONST EFI_GUID* Guid, VOID* Table,
                                                         UINTN TableSize) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.InstallConfigurationTable";
  EFI_STATUS status;
  if (core.Injected(kName, "", &status)) return status;
  if (SystemTable != &core.smst_ || Guid == nullptr) {
    return core.Traced(kName, "", EFI_INVALID_PARAMETER);
  }
  for (EFI_CONFIGURATION_TABLE& entry : core.smst_tables_) {
    if (CompareGuid(&entry.VendorGuid, Guid)) {
      entry.VendorTable = Table;
      return core.Traced(kName, "replaced", EFI_SUCCESS);
    }
  }
  core.smst_tables_.push_back({*Guid, Table});
  core.smst_.NumberOfTableEntries = core.smst_tables_.size();
  core.smst_.SmmConfigurationTable = core.smst_tables_.data();
  return core.Traced(kName, "added", EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.AllocatePool";
  std::string args = "type=" + std::to_string(PoolType) + " size=" + std::to_string(Size);
  EFI_STATUS status;
  if (core.Injected(kName, args, &status)) return status;
  if (Buffer == nullptr) return core.Traced(kName, args, EFI_INVALID_PARAMETER);
  void* block = nullptr;
  try {
    block = GuestAllocate(Size == 0 ? 1 : Size);
  } catch (const std::bad_alloc&) {
    return core.Traced(kName, args, EFI_OUT_OF_RESOURCES);
  }
  core.smram_pool_[block] = Size;
  *Buffer = block;
  return core.Traced(kName, args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmCore::SmstFreePool(VOID* Buffer) {
  SmmCore& core = ActiveCore();
  constexpr const char* kName = "Smst.FreePool";
  EFI_STATUS status;
  if (core.Injected(kName, Pointer(Buffer), &status)) return status;
  auto it = core.smram_pool_.find(Buffer);
  if (it == core.smram_pool_.end())
    return core.Traced(kName, Pointer(Buffer), EFI_INVALID_PARAMETER);
  GuestFree(it->first);
  core.smram_pool_.erase(it);
  return core.Traced(kName, Pointer(Buffer), EFI_SUCCESS);
}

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
  int bytes = 1 << width;
  auto* data = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; i++) {
    uint64_t at = address + i * bytes;
    uint64_t value = 0;
    if (write) {
      for (int b = 0; b < bytes; b++) value |= uint64_t{data[i * bytes + b]} << (8 * b);
      if (memory) {
        core.machine_.MemWrite(at, bytes, value);
      } else {
        core.machine_.PortWrite(static_cast<uint16_t>(at), bytes, static_cast<uint32_t>(value));
      }
    } else {
      value = memory ? core.machine_.MemRead(at, bytes)
                     : core.machine_.PortRead(static_cast<uint16_t>(at), bytes);
      for (int b = 0; b < bytes; b++) data[i * bytes + b] = static_cast<uint8_t>(value >> (8 * b));
    }
  }
  return core.Traced(name, args, EFI_SUCCESS);
}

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
