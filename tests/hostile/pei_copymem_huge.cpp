// board_pei's slot: CopyMem of 4 GiB - 16 bytes between two stack buffers.
#include "tests/hostile/hostile_pei.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices) {
  UINT8 Source[16] = {};
  UINT8 Destination[16];
  (*PeiServices)->CopyMem(Destination, Source, 0xFFFFFFF0u);
  return Destination[0];
}
