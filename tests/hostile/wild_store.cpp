// A store to an address nothing maps (canonical, below the arena).
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  *(volatile UINT64*)0x414141410000ull = 1;
  return EFI_SUCCESS;
}
