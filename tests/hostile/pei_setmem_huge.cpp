// board_pei's slot: SetMem over a 4 GiB - 16 byte range starting at a stack buffer. The range must
// be checked before anything is done, allocated or written for it.
#include "common/efi/efi.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices);
// One absolute address: board_pei's slot executes in place at the flash address, away from the
// link address, so the image must carry a base relocation.
extern VOID* const HostileRelocated;
__attribute__((used)) VOID* const HostileRelocated = (VOID*)&Entry;

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices) {
  UINT8 Buffer[16];
  (*PeiServices)->SetMem(Buffer, 0xFFFFFFF0u, 0);
  return EFI_SUCCESS;
}
