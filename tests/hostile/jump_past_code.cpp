// Jumps into the page after its own code (the image's code is one page): that page belongs to this
// image but holds no code, so the jump is a fault that names the page's owner and the jump.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINTN Page = ((UINTN)&Entry & ~(UINTN)0xFFF) + 0x1000;
  EFI_STATUS(EFIAPI* volatile Function)(VOID) = (EFI_STATUS(EFIAPI*)(VOID))Page;
  return Function();
}
