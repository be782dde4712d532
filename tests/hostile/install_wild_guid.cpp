// InstallProtocolInterface on a new handle with a GUID pointer nothing maps.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE Handle = NULL;
  return SystemTable->BootServices->InstallProtocolInterface(
      &Handle, (EFI_GUID*)WILD_POINTER, EFI_NATIVE_INTERFACE, NULL);
}
