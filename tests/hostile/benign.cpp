// The harness's own control: a driver that does nothing wrong, booted in the same slot, must end
// the boot with status 0. Its run-time SMI is the reference the SMRAM cases are compared with.
#include "tests/hostile/hostile.h"

static VOID EFIAPI Nothing(EFI_EVENT Event, VOID* Context) {}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return AtReadyToBoot(SystemTable, Nothing);
}
