// An event whose notify function lies outside every image, signalled at once.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status = SystemTable->BootServices->CreateEvent(
      EVT_NOTIFY_SIGNAL, TPL_CALLBACK, (EFI_EVENT_NOTIFY)0x4141414141ull, NULL, &Event);
  if (EFI_ERROR(Status)) return Status;
  return SystemTable->BootServices->SignalEvent(Event);
}
