// Shared by the hostile test images for board_pei's slot: each is a PEIM of a few lines that does
// one thing a guest must not be able to do to its host.
#ifndef BOARD_TESTS_HOSTILE_HOSTILE_PEI_H_
#define BOARD_TESTS_HOSTILE_HOSTILE_PEI_H_

#include "common/efi/efi.h"

extern "C" EFI_STATUS EFIAPI Entry(EFI_PEI_FILE_HANDLE FileHandle,
                                   CONST EFI_PEI_SERVICES** PeiServices);

// One absolute address: board_pei's slot executes in place at the flash address, away from the
// link address, so the image must carry a base relocation.
extern VOID* const HostileRelocated;
__attribute__((used)) VOID* const HostileRelocated = (VOID*)&Entry;

#endif  // BOARD_TESTS_HOSTILE_HOSTILE_PEI_H_
