// Many ready-to-boot notifies, each running a few million instructions: every one stays within a
// call's budget, but the core dispatches each as a call of its own. Together they spend the
// boot's budget, which ends the boot with a named fault.
#include "tests/hostile/hostile.h"

static VOID EFIAPI Spin(EFI_EVENT Event, VOID* Context) {
  for (UINT32 Round = 0; Round < 1000000; Round++) __asm__ volatile("");
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  for (UINTN Index = 0; Index < 64; Index++) {
    EFI_STATUS Status = AtReadyToBoot(SystemTable, Spin);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
