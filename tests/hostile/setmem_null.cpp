// SetMem over 4 KiB at address 0.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  SystemTable->BootServices->SetMem(NULL, 0x1000, 0x41);
  return EFI_SUCCESS;
}
