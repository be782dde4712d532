// CopyMem of 48 MiB of pool onto itself, again and again: a few guest instructions per call, a
// large copy of host work each. The host's work counts toward the instruction budget, which ends
// the boot with a named fault.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* Bs = SystemTable->BootServices;
  VOID* Pool = NULL;
  UINTN Size = 48u << 20;
  EFI_STATUS Status = Bs->AllocatePool(EfiBootServicesData, Size, &Pool);
  if (EFI_ERROR(Status)) return Status;
  for (;;) Bs->CopyMem(Pool, (UINT8*)Pool + 1, Size - 1);
}
