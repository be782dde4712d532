// Calls 0x40 bytes into the code behind CopyMem's address: whatever lies there (the next service
// entry of a stub page, or the middle of a host function) is not an entry point to jump to.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Value = 0;
  EFI_COPY_MEM Inside = (EFI_COPY_MEM)((UINT8*)SystemTable->BootServices->CopyMem + 0x43);
  Inside(&Value, &Value, sizeof(Value));
  return EFI_SUCCESS;
}
