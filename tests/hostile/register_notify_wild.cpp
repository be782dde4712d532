// RegisterProtocolNotify with an event that was never created and a registration pointer nothing
// maps: the core must look the event up, not dereference it.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices->RegisterProtocolNotify(&gCodecVerbProtocolGuid,
                                                           (EFI_EVENT)WILD_POINTER,
                                                           (VOID**)WILD_POINTER);
}
