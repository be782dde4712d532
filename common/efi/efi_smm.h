// Framework SMM interfaces as DXE-phase drivers see them: the SMM base protocol and its system
// table, software-SMI and sleep-state dispatch, and SMRAM access. Written from the published
// Framework SMM layouts.
#ifndef BOARD_COMMON_EFI_EFI_SMM_H_
#define BOARD_COMMON_EFI_EFI_SMM_H_

#include "efi_base.h"
#include "efi_dxe.h"

// Declared ahead of its definition because EFI_SMM_INSTALL_CONFIGURATION_TABLE takes a pointer to
// the table before the struct is laid out.
typedef struct _EFI_SMM_SYSTEM_TABLE EFI_SMM_SYSTEM_TABLE;

#define EFI_SMM_SYSTEM_TABLE_SIGNATURE 0x54534D53U  // "SMST"

// -------------------------------------------------------------------------------------------------
// SMM system table

typedef enum {
  // Each value is the base-two logarithm of the access size, so the byte width is 1 << Width:
  // SMM_IO_UINT32 = 2 gives 4 bytes.
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3
} EFI_SMM_IO_WIDTH;

typedef struct _EFI_SMM_CPU_IO_INTERFACE EFI_SMM_CPU_IO_INTERFACE;

// One function type serves all four slots of EFI_SMM_CPU_IO_INTERFACE, which is why a port number
// also travels as a 64-bit Address.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CPU_IO)(EFI_SMM_CPU_IO_INTERFACE* This, EFI_SMM_IO_WIDTH Width,
                                           UINT64 Address, UINTN Count, VOID* Buffer);

typedef struct {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
} EFI_SMM_IO_ACCESS;

// Memory access first, then I/O-port access.
struct _EFI_SMM_CPU_IO_INTERFACE {
  // Mem fills the first two pointer slots and Io the next two, four pointers in all as asserted
  // below. This order decides which function a memory access reaches.
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

// Receives the SMM table itself as its first argument, not a boot-services table.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_CONFIGURATION_TABLE)(EFI_SMM_SYSTEM_TABLE* SystemTable,
                                                                CONST EFI_GUID* Guid, VOID* Table,
                                                                UINTN TableSize);
// The core allocators take no interface pointer. By contrast, SmmAllocatePool and SmmFreePool on
// EFI_SMM_BASE_PROTOCOL take This first.
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                      VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type,
                                                       EFI_MEMORY_TYPE MemoryType,
                                                       UINTN NumberOfPages,
                                                       EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_SMMCORE_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory,
                                                   UINTN NumberOfPages);
typedef VOID(EFIAPI* EFI_AP_PROCEDURE)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID* ProcArguments);

// The save-state areas are per-processor records this firmware never reads: opaque here.
struct _EFI_SMM_SYSTEM_TABLE {
  // Hdr fills bytes 0 to 23 on both builds, so SmmFirmwareVendor starts at 24.
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // A UINT32 followed by a pointer. On a 64-bit build it uses bytes 32 to 35 and four padding
  // bytes follow, so the next member is at 40. On IA32 the next member follows directly at 32.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE SmmInstallConfigurationTable;
  // Stored by value as sixteen bytes: 48 to 63 on a 64-bit build and 36 to 51 on IA32.
  EFI_GUID EfiSmmCpuIoGuid;
  // Embedded rather than pointed to, so the four access functions sit inside this table: bytes 64
  // to 95 on a 64-bit build and 52 to 67 on IA32.
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  EFI_SMMCORE_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMMCORE_FREE_POOL SmmFreePool;
  EFI_SMMCORE_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMMCORE_FREE_PAGES SmmFreePages;
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // CurrentlyExecutingCpu and NumberOfCpus are native words, eight bytes apiece on a 64-bit build,
  // which puts CpuSaveState at 136 + 16 = 152.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  VOID* CpuSaveState;
  VOID* CpuOptionalFloatingPointState;
  // A native word and then a pointer close the table. They sit at 168 and 176 on a 64-bit build,
  // ending at 184, and at 104 and 108 on IA32, ending at 112.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
};

// -------------------------------------------------------------------------------------------------
// SMM base protocol

typedef struct _EFI_SMM_BASE_PROTOCOL EFI_SMM_BASE_PROTOCOL;

// Shape of the function RegisterCallback takes as CallbackAddress. Its buffer and size pointer
// have the same types Communicate takes.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CALLBACK_ENTRY_POINT)(EFI_HANDLE SmmImageHandle,
                                                         VOID* CommunicationBuffer,
                                                         UINTN* SourceSize);

// ImageHandle is written through a pointer here, while UnRegister and Communicate take an
// EFI_HANDLE by value.
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL* This,
                                                     EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                                     VOID* SourceBuffer, UINTN SourceSize,
                                                     EFI_HANDLE* ImageHandle,
                                                     BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI* EFI_SMM_UNREGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL* This,
                                                       EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_COMMUNICATE)(EFI_SMM_BASE_PROTOCOL* This, EFI_HANDLE ImageHandle,
                                                VOID* CommunicationBuffer, UINTN* SourceSize);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CALLBACK_SERVICE)(EFI_SMM_BASE_PROTOCOL* This,
                                                     EFI_HANDLE SmmImageHandle,
                                                     EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                                     BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
// The answer comes back through InSmm; the return value is only a status.
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_POOL)(EFI_SMM_BASE_PROTOCOL* This,
                                                  EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                  VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_FREE_POOL)(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer);
// Writes the table's address into *Smst, so the caller passes the address of its own
// EFI_SMM_SYSTEM_TABLE pointer.
typedef EFI_STATUS(EFIAPI* EFI_SMM_GET_SMST_LOCATION)(EFI_SMM_BASE_PROTOCOL* This,
                                                      EFI_SMM_SYSTEM_TABLE** Smst);

// Eight function pointers in a fixed order. The checks below pin RegisterCallback to slot 3, InSmm
// to slot 4 and GetSmstLocation to slot 7. That is 24, 32 and 56 bytes on a 64-bit build, and 12,
// 16 and 28 on IA32.
struct _EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  EFI_SMM_UNREGISTER_HANDLER UnRegister;
  EFI_SMM_COMMUNICATE Communicate;
  EFI_SMM_CALLBACK_SERVICE RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};

// Key for looking the protocol up; it must match the producer's value byte for byte.
static constexpr EFI_GUID gEfiSmmBaseProtocolGuid = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};

// -------------------------------------------------------------------------------------------------
// Software-SMI dispatch

typedef struct _EFI_SMM_SW_DISPATCH_PROTOCOL EFI_SMM_SW_DISPATCH_PROTOCOL;

typedef struct {
  UINTN SwSmiInputValue;
} EFI_SMM_SW_DISPATCH_CONTEXT;

typedef VOID(EFIAPI* EFI_SMM_SW_DISPATCH)(EFI_HANDLE DispatchHandle,
                                          EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext);

typedef EFI_STATUS(EFIAPI* EFI_SMM_SW_REGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                                EFI_SMM_SW_DISPATCH DispatchFunction,
                                                EFI_SMM_SW_DISPATCH_CONTEXT* DispatchContext,
                                                EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_SW_UNREGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL* This,
                                                  EFI_HANDLE DispatchHandle);

// MaximumSwiValue is data, not a function, so it is read as a field rather than called. It follows
// the two pointers, at 16 bytes on a 64-bit build and 8 on IA32.
struct _EFI_SMM_SW_DISPATCH_PROTOCOL {
  EFI_SMM_SW_REGISTER Register;
  EFI_SMM_SW_UNREGISTER UnRegister;
  UINTN MaximumSwiValue;
};

static constexpr EFI_GUID gEfiSmmSwDispatchProtocolGuid = {
    0xE541B773, 0xDD11, 0x420C, {0xB0, 0x26, 0xDF, 0x99, 0x36, 0x53, 0xF8, 0xBF}};

// -------------------------------------------------------------------------------------------------
// Sleep-state (Sx) dispatch

typedef enum {
  // EfiMaximumSleepType comes after SxS5 and is one past the last state, so it can serve as the
  // count 6 or as an exclusive bound.
  SxS0 = 0,
  SxS1 = 1,
  SxS2 = 2,
  SxS3 = 3,
  SxS4 = 4,
  SxS5 = 5,
  EfiMaximumSleepType = 6
} EFI_SLEEP_TYPE;

// Likewise, EfiMaximumPhase = 2 is one past SxExit.
typedef enum { SxEntry = 0, SxExit = 1, EfiMaximumPhase = 2 } EFI_SLEEP_PHASE;

// Two 32-bit enumerations with no padding: Type at 0 and Phase at 4, 8 bytes in all.
typedef struct {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
} EFI_SMM_SX_DISPATCH_CONTEXT;

typedef struct _EFI_SMM_SX_DISPATCH_PROTOCOL EFI_SMM_SX_DISPATCH_PROTOCOL;

typedef VOID(EFIAPI* EFI_SMM_SX_DISPATCH)(EFI_HANDLE DispatchHandle,
                                          EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext);

typedef EFI_STATUS(EFIAPI* EFI_SMM_SX_REGISTER)(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                                EFI_SMM_SX_DISPATCH DispatchFunction,
                                                EFI_SMM_SX_DISPATCH_CONTEXT* DispatchContext,
                                                EFI_HANDLE* DispatchHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMM_SX_UNREGISTER)(EFI_SMM_SX_DISPATCH_PROTOCOL* This,
                                                  EFI_HANDLE DispatchHandle);

// Only two function slots; unlike the software-SMI protocol, no data field follows them.
struct _EFI_SMM_SX_DISPATCH_PROTOCOL {
  EFI_SMM_SX_REGISTER Register;
  EFI_SMM_SX_UNREGISTER UnRegister;
};

static constexpr EFI_GUID gEfiSmmSxDispatchProtocolGuid = {
    0x14FC52BE, 0x01DC, 0x426C, {0x91, 0xAE, 0xA2, 0x3C, 0x3E, 0x22, 0x0A, 0xE8}};

// -------------------------------------------------------------------------------------------------
// SMRAM access

// RegionState bits.
#define EFI_SMRAM_OPEN 0x00000001
// Each flag is its own bit, so a state is an OR of them: a closed and locked region reads 0x6.
// Test one flag with a mask, not by equality.
#define EFI_SMRAM_CLOSED 0x00000002
#define EFI_SMRAM_LOCKED 0x00000004
#define EFI_CACHEABLE 0x00000008
#define EFI_ALLOCATED 0x00000010
#define EFI_NEEDS_TESTING 0x00000020
#define EFI_NEEDS_ECC_INITIALIZATION 0x00000040

// Four 64-bit fields, so the record is 32 bytes with RegionState at 24 on both builds. An array of
// these has no padding between entries.
typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;

typedef struct _EFI_SMM_ACCESS_PROTOCOL EFI_SMM_ACCESS_PROTOCOL;

// Open, Close and Lock each pick a region by a UINTN index, not by a descriptor pointer.
typedef EFI_STATUS(EFIAPI* EFI_SMM_OPEN)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_SMM_CLOSE)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCK)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
// The caller supplies the SmramMap buffer and passes its size by address, so the size can be
// written back.
typedef EFI_STATUS(EFIAPI* EFI_SMM_CAPABILITIES)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                                 EFI_SMRAM_DESCRIPTOR* SmramMap);

// Four function pointers, then two one-byte flags. LockState comes directly after the pointers (32
// on a 64-bit build, 16 on IA32) and OpenState one byte later.
struct _EFI_SMM_ACCESS_PROTOCOL {
  EFI_SMM_OPEN Open;
  EFI_SMM_CLOSE Close;
  EFI_SMM_LOCK Lock;
  EFI_SMM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

static constexpr EFI_GUID gEfiSmmAccessProtocolGuid = {
    0x3792095A, 0xE309, 0x4C1E, {0xAA, 0x01, 0x85, 0xF5, 0x65, 0x5A, 0x17, 0xF1}};

// -------------------------------------------------------------------------------------------------
// Layout checks

static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "EFI_SMRAM_DESCRIPTOR is 32 bytes");
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24, "EFI_SMRAM_DESCRIPTOR layout");
// Relies on both enumerations being 32 bits, as the SMBus header also asserts for its operation
// type.
static_assert(sizeof(EFI_SMM_SX_DISPATCH_CONTEXT) == 8, "Sx context is two 32-bit enumerations");
static_assert(offsetof(EFI_SMM_SX_DISPATCH_CONTEXT, Phase) == 4,
              "EFI_SMM_SX_DISPATCH_CONTEXT layout");
static_assert(sizeof(EFI_SMM_SW_DISPATCH_CONTEXT) == sizeof(UINTN),
              "SW context is one native word");
static_assert(sizeof(EFI_SMM_CPU_IO_INTERFACE) == 4 * sizeof(VOID*), "SmmIo holds four functions");
// Checks only the count; the per-architecture asserts below also pin individual slots.
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 8 * sizeof(VOID*),
              "EFI_SMM_BASE_PROTOCOL holds eight functions");

#if defined(__x86_64__) || defined(_M_X64)
// 64-bit expectations: pointers and UINTN are eight bytes, so these offsets include the four
// padding bytes after SmmFirmwareRevision.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFirmwareRevision) == 32,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 40,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 48, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo) == 64, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 96, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmStartupThisAp) == 128,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 136,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 152, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 168,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 176,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 184, "EFI_SMM_SYSTEM_TABLE size");

static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, RegisterCallback) == 24,
              "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 32, "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 56,
              "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_SW_DISPATCH_PROTOCOL, MaximumSwiValue) == 16, "SW dispatch layout");
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, LockState) == 32, "EFI_SMM_ACCESS_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, OpenState) == 33, "EFI_SMM_ACCESS_PROTOCOL layout");
#else
// IA32 expectations: pointers and UINTN are four bytes and nothing is padded. Each offset is the
// plain sum of the member sizes before it, for example SmmIo at 36 + 16 = 52.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmFirmwareRevision) == 28,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmInstallConfigurationTable) == 32,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 36, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmIo) == 52, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 68, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmStartupThisAp) == 84,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 88,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 96, "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 104,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 108,
              "EFI_SMM_SYSTEM_TABLE layout");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 112, "EFI_SMM_SYSTEM_TABLE size");

static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, RegisterCallback) == 12,
              "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 16, "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 28,
              "EFI_SMM_BASE_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_SW_DISPATCH_PROTOCOL, MaximumSwiValue) == 8, "SW dispatch layout");
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, LockState) == 16, "EFI_SMM_ACCESS_PROTOCOL layout");
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, OpenState) == 17, "EFI_SMM_ACCESS_PROTOCOL layout");
#endif

#endif  // BOARD_COMMON_EFI_EFI_SMM_H_
