// Recursion far deeper than any stack a core gives a driver (a million frames of 300 bytes).
#include "tests/hostile/hostile.h"

__attribute__((noinline)) static UINT64 Deep(UINT64 Depth) {
  volatile UINT8 Frame[256];
  Frame[Depth & 0xFF] = (UINT8)Depth;
  if (Depth == 0) return Frame[0];
  return Deep(Depth - 1) + Frame[Depth & 0xFF];
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return Deep(1u << 20) == 0 ? EFI_SUCCESS : EFI_SUCCESS;
}
