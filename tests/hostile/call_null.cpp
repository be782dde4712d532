// Calls through a null function pointer from its entry point: the fault names this image's call.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS(EFIAPI* volatile Function)(VOID) = NULL;
  return Function();
}
