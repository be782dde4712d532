// A string store (`rep stosb`) that starts in the image's stack buffer and runs on into memory
// nothing maps, above the top of the stack.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT8 Buffer[16];
  UINT8* Destination = Buffer;
  UINT64 Count = 1ull << 32;
  asm volatile("rep stosb" : "+D"(Destination), "+c"(Count) : "a"(0x41) : "memory");
  return EFI_SUCCESS;
}
