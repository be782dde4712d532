// PEI services, PPI descriptors, HOBs and the read-only variable PPI, written from the published PI
// and Framework PEI layouts.
//
// Every PEI service takes `CONST EFI_PEI_SERVICES **`: the constness has no effect on the calling
// convention, and one spelling lets a module pass the pointer it received on to every service and
// notification without casts. GUID and descriptor inputs are CONST for the same reason (module
// GUIDs are constexpr data).
#ifndef BOARD_COMMON_EFI_EFI_PEI_H_
#define BOARD_COMMON_EFI_EFI_PEI_H_

#include "efi_base.h"

// Declared ahead so the function-pointer types below can name the services table and descriptor
// lists before their bodies appear.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_PPI_DESCRIPTOR EFI_PEI_PPI_DESCRIPTOR;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

// Opaque handle of the module's own firmware file, passed to its entry point.
typedef VOID* EFI_PEI_FILE_HANDLE;
// Value read with GetBootMode and changed with SetBootMode.
typedef UINT32 EFI_BOOT_MODE;

// Value expected in Hdr.Signature of the PEI services table.
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL  // "PEI SERV"

// -------------------------------------------------------------------------------------------------
// PPI and notification descriptors

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
// CALLBACK runs the notify function as soon as the PPI is installed, DISPATCH defers it until the
// current module returns; NOTIFY_TYPES is their union, 0x20 | 0x40 = 0x60, for masking.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
// Set on the last descriptor of a list, e.g. EFI_PEI_PPI_DESCRIPTOR_PPI | TERMINATE_LIST =
// 0x80000010; InstallPpi and NotifyPpi walk descriptors until they meet it.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

struct _EFI_PEI_PPI_DESCRIPTOR {
  // UINTN, so the descriptor is three pointer-sized words: 12 bytes on IA32, 24 on X64.
  UINTN Flags;
  CONST EFI_GUID* Guid;
  VOID* Ppi;
};

// The callback receives the notify descriptor that matched and the interface of the newly
// installed PPI.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_NOTIFY_ENTRY_POINT)(CONST EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                        VOID* Ppi);

// Same three-word shape as a PPI descriptor, with Notify in place of Ppi; Flags carry a notify
// type and, on the last entry, TERMINATE_LIST.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// Module entry point; the PeiServices pointer it receives is the one handed on to every service
// below.
typedef EFI_STATUS(EFIAPI* EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 CONST EFI_PEI_SERVICES** PeiServices);

// -------------------------------------------------------------------------------------------------
// PEI services table

typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR* PpiList);
// Puts NewPpi in place of the installed OldPpi descriptor.
typedef EFI_STATUS(EFIAPI* EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi);
// Instance 0 is the first PPI installed for Guid, 1 the second, and so on; a missing instance
// gives EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI* EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                               CONST EFI_GUID* Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor, VOID** Ppi);
typedef EFI_STATUS(EFIAPI* EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES** PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE* BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES** PeiServices,
                                                 VOID** HobList);
// Length counts the whole new HOB, header included; on success *Hob points at its generic header.
typedef EFI_STATUS(EFIAPI* EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES** PeiServices, UINT16 Type,
                                               UINT16 Length, VOID** Hob);
typedef EFI_STATUS(EFIAPI* EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES** PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES** PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS* Memory);
// PEI pool memory has no matching free service in this table.
typedef EFI_STATUS(EFIAPI* EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES** PeiServices, UINTN Size,
                                                  VOID** Buffer);
typedef VOID(EFIAPI* EFI_PEI_COPY_MEM)(VOID* Destination, CONST VOID* Source, UINTN Length);
typedef VOID(EFIAPI* EFI_PEI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI* EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES** PeiServices);

// Members this firmware never calls are VOID* placeholders that keep the published order and
// offsets. A Framework-era core ends the table at PciCfg; the members after it are PI additions.
struct _EFI_PEI_SERVICES {
  // Hdr.Signature holds PEI_SERVICES_SIGNATURE.
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  VOID* FfsFindNextVolume;
  VOID* FfsFindNextFile;
  VOID* FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  VOID* ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  // CpuIo and PciCfg hold pointers to I/O and PCI-configuration interfaces, not service functions.
  VOID* CpuIo;
  VOID* PciCfg;
  // A table ending at PciCfg is 24 bytes plus 20 pointers: 184 bytes on X64 and 104 on IA32,
  // against 216 and 120 for the full table, so these four members exist only in the larger one.
  VOID* FfsFindFileByName;
  VOID* FfsGetFileInfo;
  VOID* FfsGetVolumeInfo;
  VOID* RegisterForShadow;
};

// -------------------------------------------------------------------------------------------------
// HOBs

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_UNUSED 0xFFFE
// The end-of-list HOB stops a walk; UNUSED HOBs are stepped over by their HobLength like any
// other.
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// Value expected in the Version field of the handoff HOB.
#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

// HobLength counts the whole HOB, header included; HOBs follow one another 8-byte aligned.
typedef struct {
  UINT16 HobType;
  // The next HOB starts at (UINT8*)Hob + HobLength; a GUID HOB carrying 5 data bytes needs 24 + 5
  // = 29, rounded up to 32 so the following header stays 8-byte aligned.
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

// First HOB of the list. The EFI_PHYSICAL_ADDRESS fields sit at 8-byte offsets, so the layout is
// the same whatever alignment the compiler gives UINT64.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  // EfiMemoryTop and EfiMemoryBottom bound the memory handed to PEI; the free pair bounds what is
  // still unallocated in it.
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  // Address of the end-of-list HOB.
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

// GUID extension HOB: the data follows the name directly.
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  // The data starts at (UINT8*)Hob + 24 and runs HobLength − 24 bytes, alignment padding included.
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

// -------------------------------------------------------------------------------------------------
// Read-only variable PPI (Framework)

typedef struct _EFI_PEI_READ_ONLY_VARIABLE_PPI EFI_PEI_READ_ONLY_VARIABLE_PPI;

// Unlike the runtime GetVariable, takes PeiServices first and has no write counterpart; DataSize
// counts bytes in both directions as there.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE)(CONST EFI_PEI_SERVICES** PeiServices,
                                                 CONST CHAR16* VariableName,
                                                 CONST EFI_GUID* VendorGuid, UINT32* Attributes,
                                                 UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME)(CONST EFI_PEI_SERVICES** PeiServices,
                                                           UINTN* VariableNameSize,
                                                           CHAR16* VariableName,
                                                           EFI_GUID* VendorGuid);

// Found through LocatePpi with gEfiPeiReadOnlyVariablePpiGuid.
struct _EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
};

static constexpr EFI_GUID gEfiPeiReadOnlyVariablePpiGuid = {
    0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}};

// -------------------------------------------------------------------------------------------------
// Layout checks

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "EFI_HOB_GENERIC_HEADER is 8 bytes");
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2, "EFI_HOB_GENERIC_HEADER layout");
// 8-byte generic header plus the 16-byte GUID.
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24, "EFI_HOB_GUID_TYPE is 24 bytes");
static_assert(offsetof(EFI_HOB_GUID_TYPE, Name) == 8, "EFI_HOB_GUID_TYPE layout");
// Version and BootMode fill bytes 8 to 16, so the five addresses sit at 16, 24, 32, 40 and 48 and
// end at 56.
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "handoff HOB layout");
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "handoff HOB layout");
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56, "handoff HOB is 56 bytes");

#if defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "EFI_PEI_PPI_DESCRIPTOR is 24 bytes on X64");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 8, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 16, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 24,
              "EFI_PEI_NOTIFY_DESCRIPTOR is 24 bytes on X64");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 16,
              "EFI_PEI_NOTIFY_DESCRIPTOR layout");
// Member n after the header sits at 24 + 8n: LocatePpi (n = 2) at 40, CreateHob (n = 7) at 80,
// PciCfg (n = 19) at 176, and 24 pointers give 216.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 40, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 48, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 80, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 128, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 144, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 176, "EFI_PEI_SERVICES layout");
static_assert(sizeof(EFI_PEI_SERVICES) == 216, "EFI_PEI_SERVICES size");
// Two function pointers.
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE_PPI) == 16, "read-only variable PPI size");
#else
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR is 12 bytes on IA32");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8, "EFI_PEI_PPI_DESCRIPTOR layout");
static_assert(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12,
              "EFI_PEI_NOTIFY_DESCRIPTOR is 12 bytes on IA32");
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8, "EFI_PEI_NOTIFY_DESCRIPTOR layout");
// With 4-byte pointers, 24 + 4n: LocatePpi at 32, CreateHob at 52, PciCfg at 100, and 24 pointers
// give 120.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == 36, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, CreateHob) == 52, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, AllocatePool) == 76, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, SetMem) == 84, "EFI_PEI_SERVICES layout");
static_assert(offsetof(EFI_PEI_SERVICES, PciCfg) == 100, "EFI_PEI_SERVICES layout");
static_assert(sizeof(EFI_PEI_SERVICES) == 120, "EFI_PEI_SERVICES size");
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE_PPI) == 8, "read-only variable PPI size");
#endif

#endif  // BOARD_COMMON_EFI_EFI_PEI_H_
