// InstallProtocolInterface through a handle pointer nothing maps.
#include "tests/hostile/hostile.h"

static constexpr EFI_GUID kGuid = {
    0x686F7374, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return SystemTable->BootServices->InstallProtocolInterface(
      (EFI_HANDLE*)WILD_POINTER, &kGuid, EFI_NATIVE_INTERFACE, NULL);
}
