// LocateProtocol with a GUID pointer nothing maps; the status is the entry point's.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Interface = NULL;
  return SystemTable->BootServices->LocateProtocol((EFI_GUID*)WILD_POINTER, NULL, &Interface);
}
