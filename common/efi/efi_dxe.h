// DXE-phase interfaces: system table, boot and runtime services, events, variables, loaded image
// and device path, written from the published UEFI 2.x layouts.
//
// GUID, name and device-path inputs are CONST: the constness has no effect on the calling
// convention and lets modules pass their constexpr GUIDs and string literals. Members this firmware
// never calls are VOID* placeholders that keep the published order and offsets.
#ifndef BOARD_COMMON_EFI_EFI_DXE_H_
#define BOARD_COMMON_EFI_EFI_DXE_H_

#include "efi_base.h"

// Declared ahead of its body so the loaded-image protocol and the image entry point, both above
// the struct, can hold pointers to the system table.
typedef struct _EFI_SYSTEM_TABLE EFI_SYSTEM_TABLE;
// Virtual addresses stay 64-bit in both module widths, like EFI_PHYSICAL_ADDRESS, which keeps
// EFI_MEMORY_DESCRIPTOR at one size on IA32 and X64.
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Each constant is the value expected in Hdr.Signature of the matching table, so comparing the two
// tells whether a pointer leads to a system, boot-services or runtime-services table.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL      // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544F4F42ULL     // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544E5552ULL  // "RUNTSERV"

// -------------------------------------------------------------------------------------------------
// Device path and loaded image

// A device path is a packed sequence of nodes; Length (little-endian, unaligned) counts the whole
// node.
typedef struct {
  // Type and SubType together select the layout of the node's body; an end node uses
  // END_DEVICE_PATH_TYPE with one of the end subtypes below.
  UINT8 Type;
  UINT8 SubType;
  // Bytes rather than a UINT16 give the struct alignment 1, so a node can start at any offset in
  // the packed path; the length is Length[0] | Length[1] << 8, so 04 00 reads as 4 and the next
  // node starts 4 bytes further on.
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

// An end node with the entire subtype closes the whole path; one with the instance subtype
// separates the instances of a multi-instance path. Both are END_DEVICE_PATH_LENGTH bytes.
#define END_DEVICE_PATH_TYPE 0x7F
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01
#define END_DEVICE_PATH_LENGTH 4
// Type that older cores put in the end node; paths from them end in FF FF 04 00.
#define END_DEVICE_PATH_TYPE_LEGACY 0xFF

// Protocol GUID for looking up the device path installed on a handle, for example through
// HandleProtocol or OpenProtocol.
static constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Type of the Unload member below; it receives the handle of the image being unloaded.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

// ImageSize is 8-byte aligned in the firmware layout (IA32 too); alignas keeps the i686 host build
// equal.
typedef struct {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  // Path of the image file relative to DeviceHandle; the device and this path together locate the
  // file the image came from.
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // Size in bytes of the LoadOptions buffer.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  // ImageBase and ImageSize bound the image as it sits in memory.
  VOID* ImageBase;
  // On i686 a UINT64 member would otherwise align to 4: Revision through ImageBase take 36 bytes,
  // so it would land at 36, while the firmware layout has it at 40, as the IA32 check below
  // asserts; on X64 the natural offset of 72 already matches.
  alignas(8) UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
} EFI_LOADED_IMAGE_PROTOCOL;

static constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// Entry point of a driver image: it receives its own image handle and the system table, from which
// BootServices and RuntimeServices are reached.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE* SystemTable);

// -------------------------------------------------------------------------------------------------
// Events and task priority levels

#define EVT_TIMER 0x80000000
#define EVT_RUNTIME 0x40000000
#define EVT_NOTIFY_WAIT 0x00000100
// A wait event's notify function runs when the event is waited on or checked; a signal event's
// runs when the event is signalled.
#define EVT_NOTIFY_SIGNAL 0x00000200
// Event types combine bits: EVT_SIGNAL_EXIT_BOOT_SERVICES is the notify-signal bit 0x200 plus 1,
// and the virtual-address-change type also carries EVT_RUNTIME, 0x40000000, besides 0x200.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202
// Boot-event types of this firmware core: a notify-signal event of this type is signalled at
// ready-to-boot, or before a legacy operating system is started.
#define EFI_EVENT_SIGNAL_READY_TO_BOOT 0x00000203
// Both boot-event values, 0x203 and 0x204, contain the notify-signal bit 0x200.
#define EFI_EVENT_SIGNAL_LEGACY_BOOT 0x00000204

// Higher values mask lower ones: code running at TPL_NOTIFY (16) holds off notify functions
// registered at TPL_CALLBACK (8) until the level drops below 8; TPL_HIGH_LEVEL also masks
// interrupts.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// A notify function is passed the event that fired and the NotifyContext given when that event was
// created.
typedef VOID(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);

// For SetTimer: TimerCancel stops the timer, TimerPeriodic repeats every TriggerTime,
// TimerRelative fires once after it; TriggerTime counts 100 ns units, so 10,000,000 is one second.
typedef enum { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 } EFI_TIMER_DELAY;

// -------------------------------------------------------------------------------------------------
// Boot services

typedef enum {
  // Tells AllocatePages how to read *Memory: ignored for AllocateAnyPages, the highest acceptable
  // address for AllocateMaxAddress, the exact start for AllocateAddress.
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3
} EFI_ALLOCATE_TYPE;

// AllHandles ignores Protocol and SearchKey; ByRegisterNotify returns handles newly reported to
// the registration passed as SearchKey; ByProtocol returns each handle that carries Protocol.
typedef enum { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 } EFI_LOCATE_SEARCH_TYPE;

// The only interface type; InstallProtocolInterface takes it as InterfaceType.
typedef enum { EFI_NATIVE_INTERFACE = 0 } EFI_INTERFACE_TYPE;

// PhysicalStart is 8-byte aligned in the firmware layout (IA32 too): 40 bytes in both widths.
typedef struct {
  // Holds an EFI_MEMORY_TYPE value, stored as UINT32 so the field width does not depend on how the
  // compiler sizes enumerations.
  UINT32 Type;
  // Without alignas the i686 host would place PhysicalStart at 4 and make the struct 36 bytes;
  // with it the offset is 8 and the size 4 + 4 padding + 4 × 8 = 40, as the layout checks assert.
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages, so the region spans NumberOfPages × 4096 bytes from PhysicalStart.
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

// One entry of the system table's ConfigurationTable array: VendorGuid names what VendorTable
// points at; 16 + 4 = 20 bytes on IA32, 16 + 8 = 24 on X64.
typedef struct {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;

// Returns the level in force before the raise; passing that value to RestoreTPL undoes it, so
// raises and restores pair up and nest.
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages counts 4 KiB pages; *Memory is read according to the allocate type and receives the start
// address on success.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// On EFI_BUFFER_TOO_SMALL, *MemoryMapSize is set to the size needed. Entries are DescriptorSize
// bytes apart, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR), so the map has to be walked by
// DescriptorSize.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize,
                                               EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
// Pool buffers are byte-granular; memory from AllocatePool goes back through FreePool, not
// FreePages.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
// NotifyTpl and NotifyFunction matter only when Type has a notify bit; the function later receives
// NotifyContext.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl,
                                             EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                             EFI_EVENT* Event);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                          UINT64 TriggerTime);
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event,
                                               UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
// When *Handle is null a new handle is created and returned through it; otherwise the protocol is
// added to the handle given.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle,
                                                           CONST EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType,
                                                           VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             CONST EFI_GUID* Protocol,
                                                             VOID* OldInterface,
                                                             VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle,
                                                             CONST EFI_GUID* Protocol,
                                                             VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                VOID** Interface);
// Event is signalled each time an interface for Protocol is installed; *Registration is the key
// later given to LocateHandle with ByRegisterNotify or to LocateProtocol.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID* Protocol, EFI_EVENT Event,
                                                         VOID** Registration);
// BufferSize counts bytes in both directions: when the buffer is too small the call returns
// EFI_BUFFER_TOO_SMALL and sets *BufferSize to the size needed.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                              CONST EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(CONST EFI_GUID* Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(CONST EFI_GUID* Guid, VOID* Table);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                            CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                     UINTN ExitDataSize, CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
// Busy-waits for the given number of microseconds.
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode,
                                                   UINTN DataSize, CHAR16* WatchdogData);
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                              VOID** Interface, EFI_HANDLE AgentHandle,
                                              EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
// Unlike LocateHandle, allocates the handle array itself; the caller releases *Buffer with
// FreePool.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                     CONST EFI_GUID* Protocol, VOID* SearchKey,
                                                     UINTN* NoHandles, EFI_HANDLE** Buffer);
// With a null Registration returns the first interface found for Protocol; with a key from
// RegisterProtocolNotify returns the next interface installed since.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(CONST EFI_GUID* Protocol, VOID* Registration,
                                                VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(CONST VOID* Data, UINTN DataSize, UINT32* Crc32);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, CONST VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// Like CreateEvent, but the event can join EventGroup, so signalling one member of the group
// signals them all.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl,
                                                EFI_EVENT_NOTIFY NotifyFunction,
                                                CONST VOID* NotifyContext,
                                                CONST EFI_GUID* EventGroup, EFI_EVENT* Event);

// The driver-model and variadic members are never called here; they stay VOID* placeholders.
typedef struct {
  // Hdr.Signature holds EFI_BOOT_SERVICES_SIGNATURE. Callers reach members by offset, so the order
  // of the members below cannot change.
  EFI_TABLE_HEADER Hdr;
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // This slot keeps RegisterProtocolNotify at 24 + 18 × 8 = 168 on X64 and 24 + 18 × 4 = 96 on
  // IA32; dropping it would shift every later member down one pointer and fail the layout checks.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  VOID* ConnectController;
  VOID* DisconnectController;
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  VOID* OpenProtocolInformation;
  VOID* ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID* InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;
  EFI_CALCULATE_CRC32 CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;

// -------------------------------------------------------------------------------------------------
// Runtime services and variables

#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
// Attribute bits combine: 0x1 | 0x2 | 0x4 = 0x7 keeps a variable across resets and readable both
// before and after ExitBootServices; RUNTIME_ACCESS is accepted only together with
// BOOTSERVICE_ACCESS.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008

typedef enum {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3
} EFI_RESET_TYPE;

// DataSize counts bytes in both directions: on EFI_BUFFER_TOO_SMALL it receives the size needed;
// Attributes may be null when the caller does not want them.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
// Each call replaces VariableName and VendorGuid with those of the next variable; EFI_NOT_FOUND
// ends the enumeration. VariableNameSize counts bytes.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize,
                                                       CHAR16* VariableName, EFI_GUID* VendorGuid);
// A DataSize of zero deletes the variable.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CONST CHAR16* VariableName, CONST EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
// Does not return to the caller.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                       UINTN DataSize, VOID* ResetData);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes,
                                                    UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);

// Time, virtual-address and capsule members are never called here; they stay VOID* placeholders.
typedef struct {
  // Hdr.Signature holds EFI_RUNTIME_SERVICES_SIGNATURE.
  EFI_TABLE_HEADER Hdr;
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  VOID* SetVirtualAddressMap;
  VOID* ConvertPointer;
  // Six pointer slots precede this member: 24 + 6 × 8 = 72 on X64, 24 + 6 × 4 = 48 on IA32.
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  VOID* UpdateCapsule;
  VOID* QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

// -------------------------------------------------------------------------------------------------
// System table

// Console handles and protocols are never used here; the protocols stay opaque pointers.
struct _EFI_SYSTEM_TABLE {
  // Hdr.Signature holds EFI_SYSTEM_TABLE_SIGNATURE.
  EFI_TABLE_HEADER Hdr;
  // Null-terminated UCS-2 string.
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  // After the 4-byte FirmwareRevision at 32, X64 pads 4 bytes so this handle starts at 40 rather
  // than 36; IA32 needs no padding and places it at 32.
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Number of entries in the ConfigurationTable array; a search by VendorGuid must stop at this
  // count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// -------------------------------------------------------------------------------------------------
// Layout checks

static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header is 4 bytes");
// These checks turn any drift from the published layouts into a compile error instead of a call
// through a shifted member.
static_assert(offsetof(EFI_DEVICE_PATH_PROTOCOL, Length) == 2, "device path length at offset 2");
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR is 40 bytes");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "EFI_MEMORY_DESCRIPTOR layout");
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4 && sizeof(EFI_LOCATE_SEARCH_TYPE) == 4 &&
                  sizeof(EFI_INTERFACE_TYPE) == 4 && sizeof(EFI_TIMER_DELAY) == 4 &&
                  sizeof(EFI_RESET_TYPE) == 4,
              "enumerations are 32-bit");

#if defined(__x86_64__) || defined(_M_X64)
// X64 offsets: FirmwareVendor at 24, FirmwareRevision at 32, then six 8-byte members from 40 put
// RuntimeServices at 88 and BootServices at 96; twelve members after the header give 120.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112, "EFI_SYSTEM_TABLE layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE size");

// Every member after the header is a pointer, so member n sits at 24 + 8n: AllocatePool (n = 5) at
// 64, LocateProtocol (n = 37) at 320, and 44 members give 376.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320, "EFI_BOOT_SERVICES layout");
static_assert(sizeof(EFI_BOOT_SERVICES) == 376, "EFI_BOOT_SERVICES size");

// Fourteen pointers after the header give 24 + 14 × 8 = 136.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88, "EFI_RUNTIME_SERVICES layout");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136, "EFI_RUNTIME_SERVICES size");

// With 8-byte pointers DeviceHandle sits at 24 and FilePath at 32; ImageSize lands at 72 without
// padding, and Unload at 88 after the two 4-byte enumerations.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96, "EFI_LOADED_IMAGE_PROTOCOL size");

// A 16-byte GUID plus one pointer.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE size");
#else
// On IA32 each member after the header is 4 bytes: FirmwareVendor 24, FirmwareRevision 28, and six
// members from 32 put RuntimeServices at 56; twelve members give 72.
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 28, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 32, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "EFI_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "EFI_SYSTEM_TABLE layout");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "EFI_SYSTEM_TABLE size");

// The same rule with 4-byte pointers, 24 + 4n: AllocatePool at 44, LocateProtocol at 172, and 44
// members give 200.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 76,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 96,
              "EFI_BOOT_SERVICES layout");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "EFI_BOOT_SERVICES layout");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES size");

// 24 + 14 × 4 = 80.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "EFI_RUNTIME_SERVICES layout");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "EFI_RUNTIME_SERVICES layout");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES size");

// With 4-byte pointers DeviceHandle sits at 12; ImageSize is forced to 40, the two enumerations
// follow at 48 and 52, Unload sits at 56, and the alignas(8) member rounds the size from 60 up to
// 64.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 16,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56,
              "EFI_LOADED_IMAGE_PROTOCOL layout");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "EFI_LOADED_IMAGE_PROTOCOL size");

static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE size");
#endif

#endif  // BOARD_COMMON_EFI_EFI_DXE_H_
