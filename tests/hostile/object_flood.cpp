// Makes the DXE core keep as much as it will: events (each closed again: a closed event's record
// stays), handles with one protocol each and protocol-notify registrations (last, so that no
// installation walks them), two million tries each. Each kind must be refused with
// EFI_OUT_OF_RESOURCES before the tries run out; returns EFI_OUT_OF_RESOURCES when all three were.
// (pool_flood does the same for pool blocks.)
#include "tests/hostile/hostile.h"

static const EFI_GUID FloodGuid = {0x7B2F1A3C, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
static const UINT32 Tries = 2000000;

static VOID EFIAPI Notify(EFI_EVENT Event, VOID* Context) {}

static EFI_STATUS Refused(EFI_STATUS Status) {
  return Status == EFI_OUT_OF_RESOURCES ? EFI_SUCCESS : (EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE);
}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* Bs = SystemTable->BootServices;
  EFI_EVENT Arrival = NULL;  // made first: registrations need a live event
  EFI_STATUS Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, NULL, &Arrival);
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 i = 0; i < Tries && !EFI_ERROR(Status); i++) {
    EFI_EVENT Event = NULL;
    Status = Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, NULL, &Event);
    if (!EFI_ERROR(Status)) Bs->CloseEvent(Event);
  }
  if (EFI_ERROR(Refused(Status))) return Refused(Status);
  Status = EFI_SUCCESS;
  for (UINT32 i = 0; i < Tries && !EFI_ERROR(Status); i++) {
    EFI_HANDLE Handle = NULL;
    Status = Bs->InstallProtocolInterface(&Handle, (EFI_GUID*)&FloodGuid, EFI_NATIVE_INTERFACE, NULL);
  }
  if (EFI_ERROR(Refused(Status))) return Refused(Status);
  Status = EFI_SUCCESS;
  for (UINT32 i = 0; i < Tries && !EFI_ERROR(Status); i++) {
    VOID* Registration = NULL;
    Status = Bs->RegisterProtocolNotify((EFI_GUID*)&FloodGuid, Arrival, &Registration);
  }
  return Status == EFI_OUT_OF_RESOURCES ? Status : Refused(Status);
}
