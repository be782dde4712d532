// board_pei's slot: CopyMem of 4 GiB - 16 bytes between two stack buffers.
#include "common/efi/efi.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices);
// One absolute address: board_pei's slot executes in place at the flash address, away from the
// link address, so the image must carry a base relocation.
extern VOID* const HostileRelocated;
__attribute__((used)) VOID* const HostileRelocated = (VOID*)&Entry;

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices) {
  UINT8 Source[16] = {};
  UINT8 Destination[16];
  (*PeiServices)->CopyMem(Destination, Source, 0xFFFFFFF0u);
  return Destination[0];
}
