// A notify function that signals its own event, for ever: each signal is queued and dispatched
// again, so the guest runs a few instructions per round while the host dispatches. The host's
// work for it counts toward the entry point's instruction budget, which ends the boot with a
// named fault.
#include "tests/hostile/hostile.h"

static EFI_BOOT_SERVICES* BootServices;

static VOID EFIAPI Again(EFI_EVENT Event, VOID* Context) { BootServices->SignalEvent(Event); }

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  BootServices = SystemTable->BootServices;
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Again, NULL, &Event);
  if (EFI_ERROR(Status)) return Status;
  return BootServices->SignalEvent(Event);
}
