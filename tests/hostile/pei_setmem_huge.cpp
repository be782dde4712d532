// board_pei's slot: SetMem over a 4 GiB - 16 byte range starting at a stack buffer. The range must
// be checked before anything is done, allocated or written for it.
#include "tests/hostile/hostile_pei.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices) {
  UINT8 Buffer[16];
  (*PeiServices)->SetMem(Buffer, 0xFFFFFFF0u, 0);
  return EFI_SUCCESS;
}
