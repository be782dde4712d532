// `jmp $` in the entry point: only an instruction budget ends it.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  asm volatile("1: jmp 1b");
  return EFI_SUCCESS;
}
