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
// The core is a host object: its handler records, pool map and image list stay in host memory no
// image can address. Images see only what the core builds for them: the four protocol interfaces
// in guest memory (DXE code locates them), and in SMRAM the SMST, its vendor string and
// configuration table array, the SMM pool and the dispatch contexts handed to handlers. Services
// find the core by the interface address an image passes, never by reading the interface; every
// pointer an image hands over goes through the checked accessor (sim/core/guest_memory.h).
//
// SMRAM is decoded as the chipset's control register sets it (Machine::OpenSmram and friends): the
// access protocol's Open, Close and Lock act on it, and EndOfDxe closes and locks it before code
// the platform does not own runs. Once locked, Register loads nothing more into SMRAM
// (EFI_ACCESS_DENIED, traced as "SmmLoadRefused"), from SMM or not.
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
#include "sim/core/guest_memory.h"
#include "sim/core/image.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"

namespace sim {

class SmmCore {
 public:
  // How many loads of one module Register lets run inside each other; a further nested Register of
  // the same module is refused with EFI_ACCESS_DENIED.
  static constexpr int kMaxNestedLoads = 2;
  // SMI handlers registered (software and sleep together) and SMST configuration tables: beyond
  // these, registration returns EFI_OUT_OF_RESOURCES, so what an image can make the core keep and
  // dispatch per SMI stays bounded. The board registers a handful.
  static constexpr size_t kMaxHandlers = 1024;
  static constexpr size_t kMaxConfigurationTables = 256;

  // Builds the protocols and the SMST and becomes the machine's software-SMI handler. Installs
  // nothing: InstallProtocol places the protocols a scenario names.
  SmmCore(Machine& machine, DxeCore& dxe);
  ~SmmCore();  // removes the software-SMI handler
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  // The guest interfaces (and the SMST, in SMRAM); their addresses stay fixed for the core's life.
  EFI_SMM_BASE_PROTOCOL* base_protocol() { return base_.get(); }
  EFI_SMM_SW_DISPATCH_PROTOCOL* sw_dispatch() { return sw_.get(); }
  EFI_SMM_SX_DISPATCH_PROTOCOL* sx_dispatch() { return sx_.get(); }
  EFI_SMM_ACCESS_PROTOCOL* access() { return access_.get(); }
  EFI_SMM_SYSTEM_TABLE* smst() { return smst_.get(); }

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
  // The end of DXE, before code the platform does not own runs: closes SMRAM and locks it, so
  // nothing outside SMM reaches it again until the machine resets. Traced as "EndOfDxe".
  void EndOfDxe();

  // --- inspection ---
  struct SmramImage {
    std::string module;
    EFI_HANDLE handle = nullptr;              // the copy's own image handle
    const void* file_path_address = nullptr;  // the path Register was given
    std::vector<uint8_t> file_path;           // its bytes, up to and including the end node
    EFI_STATUS entry_status = EFI_SUCCESS;
  };
  // A handler's dispatch context lies in SMRAM, rewritten from the core's copy before each call
  // (the handler may have changed it); its address is the handler's dispatch handle.
  struct SwHandler {
    ImageCode<EFI_SMM_SW_DISPATCH> function;
    EFI_SMM_SW_DISPATCH_CONTEXT context{};  // the core's copy: what dispatch matches on
    GuestPtr<EFI_SMM_SW_DISPATCH_CONTEXT> guest_context;  // handed to the handler
    std::string image;                                    // the image that registered it
    bool registered_in_smm = false;
    uint64_t id = 0;  // the core's own name for the record
    EFI_HANDLE handle() const { return guest_context.get(); }
  };
  struct SxHandler {
    ImageCode<EFI_SMM_SX_DISPATCH> function;
    EFI_SMM_SX_DISPATCH_CONTEXT context{};
    GuestPtr<EFI_SMM_SX_DISPATCH_CONTEXT> guest_context;
    std::string image;
    uint64_t id = 0;
    EFI_HANDLE handle() const { return guest_context.get(); }
  };
  struct BaseCallback {
    ImageCode<EFI_SMM_CALLBACK_ENTRY_POINT> function;
    EFI_HANDLE image_handle = nullptr;
    std::string image;
    bool make_last = false;
    std::vector<EFI_STATUS> results;  // one per RunSmmBaseCallbacks
  };
  const std::vector<SmramImage>& smram_images() const { return smram_images_; }
  // Register calls refused because SMRAM was locked: the module asked for ("" when the path names
  // none) and the image that asked.
  struct RefusedLoad {
    std::string module;
    std::string caller;
  };
  const std::vector<RefusedLoad>& refused_loads() const { return refused_loads_; }
  const std::list<SwHandler>& sw_handlers() const { return sw_handlers_; }
  const std::list<SxHandler>& sx_handlers() const { return sx_handlers_; }
  bool HandlersFull() const { return sw_handlers_.size() + sx_handlers_.size() >= kMaxHandlers; }
  const std::list<BaseCallback>& base_callbacks() const { return base_callbacks_; }
  // The SMM pool blocks outstanding (in SMRAM), with their sizes.
  const std::map<void*, size_t>& smram_pool() const { return smram_pool_; }
  // The SMRAM copy of a module loaded through Register (nullptr when none).
  Image* SmramImageOf(const std::string& module);

 private:
  // The core whose interface of that protocol lies at `This` (nullptr for any other address).
  template <typename Protocol>
  static SmmCore* Of(const Protocol* This);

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

  // Sets the guest interface's OpenState and LockState from the machine (never read back).
  void ShowSmramState();
  // Rewrites the SMST's configuration table array in SMRAM from the core's copy.
  void PublishConfigurationTables();

  Machine& machine_;
  DxeCore& dxe_;
  // Guest memory, outside SMRAM: DXE code locates these.
  GuestPtr<EFI_SMM_BASE_PROTOCOL> base_;
  GuestPtr<EFI_SMM_SW_DISPATCH_PROTOCOL> sw_;
  GuestPtr<EFI_SMM_SX_DISPATCH_PROTOCOL> sx_;
  GuestPtr<EFI_SMM_ACCESS_PROTOCOL> access_;
  // SMRAM.
  GuestPtr<EFI_SMM_SYSTEM_TABLE> smst_;
  GuestPtr<char16_t> vendor_;
  GuestPtr<UINTN> callback_size_;  // the size argument handed to SMM-base callbacks
  GuestPtr<EFI_CONFIGURATION_TABLE> smst_table_array_;
  size_t smst_table_capacity_ = 0;
  std::vector<EFI_CONFIGURATION_TABLE> smst_tables_;  // the core's copy

  std::vector<SmramImage> smram_images_;
  std::vector<RefusedLoad> refused_loads_;
  std::list<SwHandler> sw_handlers_;
  std::list<SxHandler> sx_handlers_;
  std::list<BaseCallback> base_callbacks_;
  std::map<void*, size_t> smram_pool_;
  // Register calls of each module still running their copy's entry point.
  std::map<std::string, int> loads_in_progress_;
  uint64_t next_handler_id_ = 1;
  SmmCore* previous_active_ = nullptr;
};

// The SMM core the SMST services act on (nullptr when none).
SmmCore* ActiveSmmCore();

}  // namespace sim

#endif  // BOARD_SIM_SMM_SMM_CORE_H_
