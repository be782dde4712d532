// CreateEvent that returns its event through a pointer nothing maps.
#include "tests/hostile/hostile.h"

static VOID EFIAPI Notify(EFI_EVENT Event, VOID* Context) {}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, NULL,
                                                (EFI_EVENT*)WILD_POINTER);
}
