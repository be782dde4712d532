// Allocates one-byte pool blocks, two million times at most: the DXE core must refuse with
// EFI_OUT_OF_RESOURCES at its limit of blocks held; returns the status of the refused call.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 i = 0; i < 2000000 && !EFI_ERROR(Status); i++) {
    VOID* Pool = NULL;
    Status = SystemTable->BootServices->AllocatePool(EfiBootServicesData, 1, &Pool);
  }
  return EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE;
}
