// A notify function that signals its own event again, a hundred thousand times: the core must
// queue the signal (the notify already runs at its level) or stop the nesting with a named fault,
// never recurse on the host's stack.
#include "tests/hostile/hostile.h"

static EFI_BOOT_SERVICES* BootServices;
static UINT32 Remaining = 100000;

static VOID EFIAPI Again(EFI_EVENT Event, VOID* Context) {
  if (Remaining-- != 0) BootServices->SignalEvent(Event);
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BootServices = SystemTable->BootServices;
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Again, NULL, &Event);
  if (EFI_ERROR(Status)) return Status;
  return BootServices->SignalEvent(Event);
}
