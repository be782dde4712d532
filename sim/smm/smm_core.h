// The simulated Framework SMM core: the SMM base protocol (whose Register loads a second, fresh
// copy of an image and runs its entry point in SMM), the SMM system table, software-SMI and
// sleep-state dispatch, and the SMM access protocol that reports the machine's SMRAM ranges. It
// installs the machine's software-SMI handler, so a byte written to port 0xB2 runs the matching
// handlers in SMM before the write returns.
//
// The protocols live in the DXE core's protocol database, where Framework SMM drivers find them
// with LocateProtocol in both passes. Every service counts its call in the machine's fault plan
// first
// ("SmmBase.Register", "SmmSwDispatch.Register", ...) and traces it.
//
// 64-bit only, like the driver it loads: the 32-bit simulator library leaves it out.
#ifndef BOARD_SIM_SMM_SMM_CORE_H_
#define BOARD_SIM_SMM_SMM_CORE_H_

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/efi/efi.h"
#include "sim/core/guest_heap.h"
#include "sim/core/image.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"

namespace sim {

class SmmCore : public GuestObject {
 public:
  // How many loads of one module Register lets run inside each other; a further nested Register of
  // the same module is refused with EFI_ACCESS_DENIED.
  static constexpr int kMaxNestedLoads = 2;

  // Builds the protocols and the SMST and becomes the machine's software-SMI handler. Installs
  // nothing: InstallProtocol places the protocols a scenario names.
  SmmCore(Machine& machine, DxeCore& dxe);
  ~SmmCore();  // removes the software-SMI handler
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  EFI_SMM_BASE_PROTOCOL* base_protocol() { return &base_.protocol; }
  EFI_SMM_SW_DISPATCH_PROTOCOL* sw_dispatch() { return &sw_.protocol; }
  EFI_SMM_SX_DISPATCH_PROTOCOL* sx_dispatch() { return &sx_.protocol; }
  EFI_SMM_ACCESS_PROTOCOL* access() { return &access_.protocol; }
  EFI_SMM_SYSTEM_TABLE* smst() { return &smst_; }

  // Installs the SMM protocol a scenario names (kProtocolSmmBase, kProtocolSmmSwDispatch,
  // kProtocolSmmSxDispatch, kProtocolSmmAccess) into the DXE core. False for any other name.
  bool InstallProtocol(const std::string& name);
  void InstallAllProtocols();

  // --- run-time events ---
  // Runs the software-SMI handlers registered for the value, in SMM, in registration order (what a
  // write to port 0xB2 does through the machine's SMI line).
  void DispatchSoftwareSmi(uint8_t value);
  // Entry into S3: runs the sleep-state handlers registered for (S3, entry), in SMM.
  void EnterS3();
  // Runs every callback registered through the SMM base protocol's RegisterCallback, in SMM, and
  // records their results.
  void RunSmmBaseCallbacks();

  // --- inspection ---
  struct SmramImage {
    std::string module;
    EFI_HANDLE handle = nullptr;              // the copy's own image handle
    const void* file_path_address = nullptr;  // the path Register was given
    std::vector<uint8_t> file_path;           // its bytes, up to and including the end node
    EFI_STATUS entry_status = EFI_SUCCESS;
  };
  struct SwHandler {
    ImageCode<EFI_SMM_SW_DISPATCH> function;
    EFI_SMM_SW_DISPATCH_CONTEXT context{};  // the core's copy, handed to the handler
    std::string image;                      // the image that registered it
    bool registered_in_smm = false;
  };
  struct SxHandler {
    ImageCode<EFI_SMM_SX_DISPATCH> function;
    EFI_SMM_SX_DISPATCH_CONTEXT context{};
    std::string image;
  };
  struct BaseCallback {
    ImageCode<EFI_SMM_CALLBACK_ENTRY_POINT> function;
    EFI_HANDLE image_handle = nullptr;
    std::string image;
    bool make_last = false;
    std::vector<EFI_STATUS> results;  // one per RunSmmBaseCallbacks
  };
  const std::vector<SmramImage>& smram_images() const { return smram_images_; }
  const GuestList<SwHandler>& sw_handlers() const { return sw_handlers_; }
  const GuestList<SxHandler>& sx_handlers() const { return sx_handlers_; }
  const GuestList<BaseCallback>& base_callbacks() const { return base_callbacks_; }
  // The SMRAM copy of a module loaded through Register (nullptr when none).
  Image* SmramImageOf(const std::string& module);

 private:
  template <typename Protocol>
  struct Instance {
    Protocol protocol{};
    SmmCore* core = nullptr;
  };

  // Every protocol is the first member of an Instance that also names its core.
  template <typename Protocol>
  static SmmCore& Of(const Protocol* protocol) {
    return *reinterpret_cast<const Instance<Protocol>*>(protocol)->core;
  }

  // EFI_SMM_BASE_PROTOCOL
  static EFI_STATUS EFIAPI Register(EFI_SMM_BASE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                    VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle,
                                    BOOLEAN LegacyIA32Binary);
  static EFI_STATUS EFIAPI UnRegister(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle);
  static EFI_STATUS EFIAPI Communicate(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle,
                                       VOID* CommunicationBuffer, UINTN* SourceSize);
  static EFI_STATUS EFIAPI RegisterCallback(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE SmmImageHandle,
                                            EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                            BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
  static EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  static EFI_STATUS EFIAPI BaseAllocatePool(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                            UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI BaseFreePool(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer);
  static EFI_STATUS EFIAPI GetSmstLocation(EFI_SMM_BASE_PROTOCOL* This,
                                           EFI_SMM_SYSTEM_TABLE** Smst);

  // Dispatch protocols
  static EFI_STATUS EFIAPI SwRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SW_DISPATCH DispatchFunction,
                                      EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI SwUnRegister(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI SxRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                      EFI_SMM_SX_DISPATCH DispatchFunction,
                                      EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext,
                                      EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI SxUnRegister(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                        EFI_HANDLE DispatchHandle);

  // EFI_SMM_ACCESS_PROTOCOL
  static EFI_STATUS EFIAPI AccessOpen(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  static EFI_STATUS EFIAPI AccessClose(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  static EFI_STATUS EFIAPI AccessLock(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  static EFI_STATUS EFIAPI GetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                           EFI_SMRAM_DESCRIPTOR* SmramMap);

  // SMST services (no This: they act on the active SMM core).
  static EFI_STATUS EFIAPI SmstInstallConfigurationTable(EFI_SMM_SYSTEM_TABLE* SystemTable,
                                                         CONST EFI_GUID* Guid, VOID* Table,
                                                         UINTN TableSize);
  static EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI SmstFreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                             UINTN NumberOfPages, EFI_PHYSICAL_ADDRESS* Memory);
  static EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
  static EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                             VOID* ProcArguments);
  static EFI_STATUS EFIAPI SmstMemRead(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI SmstMemWrite(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                        UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI SmstIoRead(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                      UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS EFIAPI SmstIoWrite(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                       UINT64 Address, UINTN Count, VOID* Buffer);
  static EFI_STATUS CpuIo(bool memory, bool write, EFI_SMM_IO_WIDTH width, UINT64 address,
                          UINTN count, VOID* buffer);

  // Counts the call in the fault plan; traces and returns the injected status when it fails.
  bool Injected(const char* service, const std::string& args, EFI_STATUS* status);
  EFI_STATUS Traced(const char* service, const std::string& args, EFI_STATUS status);

  Machine& machine_;
  DxeCore& dxe_;
  Instance<EFI_SMM_BASE_PROTOCOL> base_;
  Instance<EFI_SMM_SW_DISPATCH_PROTOCOL> sw_;
  Instance<EFI_SMM_SX_DISPATCH_PROTOCOL> sx_;
  Instance<EFI_SMM_ACCESS_PROTOCOL> access_;
  EFI_SMM_SYSTEM_TABLE smst_{};
  std::vector<EFI_CONFIGURATION_TABLE, GuestAllocator<EFI_CONFIGURATION_TABLE>> smst_tables_;
  char16_t vendor_[16] = u"Board simulator";
  UINTN callback_size_ = 0;  // the size argument handed to SMM-base callbacks

  std::vector<SmramImage> smram_images_;
  GuestList<SwHandler> sw_handlers_;  // list: a record's address is its dispatch handle
  GuestList<SxHandler> sx_handlers_;
  GuestList<BaseCallback> base_callbacks_;
  std::map<void*, size_t> smram_pool_;
  // Register calls of each module still running their copy's entry point.
  std::map<std::string, int> loads_in_progress_;
  bool smram_locked_ = false;
  SmmCore* previous_active_ = nullptr;
};

// The SMM core the SMST services act on (nullptr when none).
SmmCore* ActiveSmmCore();

}  // namespace sim

#endif  // BOARD_SIM_SMM_SMM_CORE_H_
