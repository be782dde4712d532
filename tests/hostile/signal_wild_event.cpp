// SignalEvent on an event that was never created.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices->SignalEvent((EFI_EVENT)WILD_POINTER);
}
