// Base types of the UEFI and PI firmware interfaces as this firmware uses them.
//
// Written from the published layouts. EFI_STATUS and UINTN have the module's native width: 32 bits in
// the IA32 PEI module, 64 bits in the X64 drivers. EFIAPI is the firmware calling convention:
// the Microsoft x64 ABI on X64 (also on the host, so simulated service tables are called exactly as
// firmware calls them) and cdecl on IA32.
#ifndef BOARD_COMMON_EFI_EFI_BASE_H_
#define BOARD_COMMON_EFI_EFI_BASE_H_

#include <stddef.h>
#include <stdint.h>

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define IN
#define OUT
#define OPTIONAL
#define CONST const

#if defined(__x86_64__) || defined(_M_X64)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI __attribute__((cdecl))
#endif

static_assert(sizeof(UINTN) == sizeof(void*), "UINTN is pointer sized");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UTF-16");

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

// Status codes: the top bit of the native width marks an error.
#define EFI_MAX_BIT ((UINTN)1 << (sizeof(UINTN) * 8 - 1))
#define EFIERR(a) (EFI_MAX_BIT | (UINTN)(a))

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_CRC_ERROR EFIERR(27)

#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)

static inline BOOLEAN EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_MAX_BIT) != 0; }

// GUID in the standard layout: 32-bit, two 16-bit, eight bytes; little-endian fields.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
static_assert(offsetof(EFI_GUID, Data4) == 8, "EFI_GUID layout");

static inline BOOLEAN CompareGuid(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* a = (const UINT8*)A;
  const UINT8* b = (const UINT8*)B;
  for (UINTN i = 0; i < sizeof(EFI_GUID); i++) {
    if (a[i] != b[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

// Header that starts every service table.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// Memory types of page and pool allocations (PEI, DXE and SMM services).
typedef enum {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15
} EFI_MEMORY_TYPE;
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enumerations are 32-bit");

#endif  // BOARD_COMMON_EFI_EFI_BASE_H_
