// CopyMem to address 0.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Source = 0x4242424242424242ull;
  SystemTable->BootServices->CopyMem(NULL, &Source, sizeof(Source));
  return EFI_SUCCESS;
}
