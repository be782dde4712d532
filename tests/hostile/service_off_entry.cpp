// Calls one byte past the address the boot-services table gives for CopyMem: inside the page of
// service entries (or inside host code, where the table holds host addresses), but no entry.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Value = 0;
  EFI_COPY_MEM OffEntry = (EFI_COPY_MEM)((UINT8*)SystemTable->BootServices->CopyMem + 1);
  OffEntry(&Value, &Value, sizeof(Value));
  return EFI_SUCCESS;
}
