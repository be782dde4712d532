// The Sx dispatcher asked to register a handler with a context and a handle pointer nothing maps.
#include "tests/hostile/hostile.h"

static VOID EFIAPI Handler(EFI_HANDLE DispatchHandle, EFI_SMM_SX_DISPATCH_CONTEXT* Context) {}

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_SMM_SX_DISPATCH_PROTOCOL* Sx = NULL;
  EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(&gEfiSmmSxDispatchProtocolGuid,
                                                                NULL, (VOID**)&Sx);
  if (EFI_ERROR(Status)) return EFI_LOAD_ERROR;  // the scenario must provide it
  return Sx->Register(Sx, Handler, (EFI_SMM_SX_DISPATCH_CONTEXT*)WILD_POINTER,
                      (EFI_HANDLE*)WILD_POINTER);
}
