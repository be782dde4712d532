// The EFIAPI functions in the simulated DXE core's service tables (internal to sim/dxe). Each one
// first reads what its trace text needs through the checked accessor (a GUID, a variable name, the
// size behind a pointer), then counts its call in the machine's fault plan (an injected failure is
// traced and returned with nothing else done), then checks its arguments as UEFI defines, acts on
// the active DxeCore, and traces the call with its key arguments and status.
//
// Pointers from the caller are used only through sim/core/guest_memory.h. A null pointer where UEFI
// defines EFI_INVALID_PARAMETER gives that status; any other bad pointer raises GuestFault. Output
// arguments are checked before the service changes anything, so a fault leaves the core as it was.
#ifndef BOARD_SIM_DXE_DXE_SERVICES_H_
#define BOARD_SIM_DXE_DXE_SERVICES_H_

#include <optional>
#include <string>
#include <vector>

#include "sim/core/guest_memory.h"
#include "sim/dxe/dxe_core.h"

namespace sim {

class DxeCoreServices {
 public:
  // Fills the core's system table and service tables.
  static void FillTables(DxeCore& core);
  // CRC32 (IEEE 802.3, reflected) as the table headers and CalculateCrc32 use it.
  static uint32_t Crc32(const void* data, size_t size);
  // Over the core's own size of the table, never the header's (an image may have changed it).
  static void UpdateTableCrc(EFI_TABLE_HEADER* header, uint32_t size);

  // Boot services.
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl);
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                         UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                        UINTN* MapKey, UINTN* DescriptorSize,
                                        UINT32* DescriptorVersion);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* Event);
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  static EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* Handle, CONST EFI_GUID* Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID* Interface);
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                      VOID* OldInterface, VOID* NewInterface);
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                      VOID* Interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                          VOID** Interface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(CONST EFI_GUID* Protocol, EFI_EVENT Event,
                                                  VOID** Registration);
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID* Protocol,
                                        VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  static EFI_STATUS EFIAPI LocateDevicePath(CONST EFI_GUID* Protocol,
                                            EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                            EFI_HANDLE* Device);
  static EFI_STATUS EFIAPI InstallConfigurationTable(CONST EFI_GUID* Guid, VOID* Table);
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                     EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                     UINTN SourceSize, EFI_HANDLE* ImageHandle);
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                      CHAR16** ExitData);
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                CHAR16* ExitData);
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle);
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64* Count);
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds);
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                            CHAR16* WatchdogData);
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                        VOID** Interface, EFI_HANDLE AgentHandle,
                                        EFI_HANDLE ControllerHandle, UINT32 Attributes);
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                         EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              CONST EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* NoHandles, EFI_HANDLE** Buffer);
  static EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID* Protocol, VOID* Registration,
                                          VOID** Interface);
  static EFI_STATUS EFIAPI CalculateCrc32(CONST VOID* Data, UINTN DataSize, UINT32* Crc32);
  static VOID EFIAPI CopyMem(VOID* Destination, CONST VOID* Source, UINTN Length);
  static VOID EFIAPI SetMem(VOID* Buffer, UINTN Size, UINT8 Value);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                         EFI_EVENT_NOTIFY NotifyFunction, CONST VOID* NotifyContext,
                                         CONST EFI_GUID* EventGroup, EFI_EVENT* Event);

  // Runtime services (dxe_variables.cpp for the variables).
  static EFI_STATUS EFIAPI GetVariable(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid,
                                       UINT32* Attributes, UINTN* DataSize, VOID* Data);
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                               EFI_GUID* VendorGuid);
  static EFI_STATUS EFIAPI SetVariable(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid,
                                       UINT32 Attributes, UINTN DataSize, VOID* Data);
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32* HighCount);
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                 VOID* ResetData);
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                             UINT64* RemainingVariableStorageSize,
                                             UINT64* MaximumVariableSize);

 private:
  static EFI_STATUS CreateEventIn(DxeCore& core, const char* service, UINT32 type, EFI_TPL tpl,
                                  EFI_EVENT_NOTIFY notify, VOID* context, const EFI_GUID* group,
                                  EFI_EVENT* event);
  // Handles a search selects; for ByRegisterNotify the next new handle, advancing the key only when
  // `advance` is set.
  static EFI_STATUS MatchHandles(DxeCore& core, EFI_LOCATE_SEARCH_TYPE type,
                                 const EFI_GUID* protocol, VOID* key, bool advance,
                                 std::vector<EFI_HANDLE>* handles);
};

// Shared by the service functions.
namespace dxe_internal {

// Event groups, keyed like CreateEventEx groups (which use the group GUID's registry form).
inline constexpr const char* kReadyToBootGroup = "ready_to_boot";
inline constexpr const char* kLegacyBootGroup = "legacy_boot";
inline constexpr const char* kExitBootServicesGroup = "exit_boot_services";

// The active core; a service called with none active is a fault of the simulator: it aborts.
DxeCore& Core();
// Counts the call in the fault plan; when the plan fails it, traces the call with that status and
// returns the native status.
std::optional<EFI_STATUS> Injected(DxeCore& core, const char* service, const std::string& args);
// Traces the call and returns its status.
EFI_STATUS Traced(DxeCore& core, const char* service, const std::string& args, EFI_STATUS status);
// Reads a caller's GUID into `copy` through the accessor; nullptr for a null pointer. Services
// read each GUID once and use the copy from then on.
const EFI_GUID* GuestGuid(const EFI_GUID* guid, EFI_GUID* copy, const char* what);
// Checks that an output argument can be written, before the service changes anything.
template <typename T>
void CheckOut(T* pointer, const char* what) {
  guest::Check(guest::Address(pointer), sizeof(T), GuestAccess::kWrite, what);
}
// A host copy's trace text ("guid=null" for none).
std::string GuidArg(const EFI_GUID* guid);
std::string Hex(uint64_t value);

}  // namespace dxe_internal
}  // namespace sim

#endif  // BOARD_SIM_DXE_DXE_SERVICES_H_
