// CopyMem from an address nothing maps.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Destination = 0;
  SystemTable->BootServices->CopyMem(&Destination, WILD_POINTER, sizeof(Destination));
  return EFI_SUCCESS;
}
