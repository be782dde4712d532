// Boot 1: loads a second copy of this image (LoadImage by its own file path), calls a function of
// the copy (it runs: the copy is loaded) and keeps where that function lies in the non-volatile
// variable "Where". Boot 2 of the same process finds the variable and calls that address without
// loading anything there: code of an earlier boot never runs, so the call is a fault that names the
// place and this image's call.
#include "tests/hostile/hostile.h"

static constexpr EFI_GUID kWhereGuid = {
    0x6C65616B, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}};
static constexpr CHAR16 kWhere[] = u"Where";

__attribute__((noinline)) static UINT64 EFIAPI Marker(VOID) { return 0x600D; }

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  UINT64 Where = 0;
  UINTN Size = sizeof(Where);
  if (!EFI_ERROR(SystemTable->RuntimeServices->GetVariable(kWhere, &kWhereGuid, NULL, &Size,
                                                          &Where))) {
    UINT64(EFIAPI* volatile Call)(VOID) = (UINT64(EFIAPI*)(VOID))Where;
    return Call() == 0x600D ? EFI_SUCCESS : EFI_LOAD_ERROR;
  }
  EFI_LOADED_IMAGE_PROTOCOL* Self = NULL;
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = NULL;
  EFI_HANDLE Copy = NULL;
  if (EFI_ERROR(BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                             (VOID**)&Self)) ||
      EFI_ERROR(BootServices->LoadImage(FALSE, ImageHandle, Self->FilePath, NULL, 0, &Copy)) ||
      EFI_ERROR(BootServices->HandleProtocol(Copy, &gEfiLoadedImageProtocolGuid,
                                             (VOID**)&Loaded))) {
    return EFI_LOAD_ERROR;
  }
  Where = (UINT64)Loaded->ImageBase + ((UINT64)&Marker - (UINT64)Self->ImageBase);
  UINT64(EFIAPI* volatile Call)(VOID) = (UINT64(EFIAPI*)(VOID))Where;
  if (Call() != 0x600D) return EFI_LOAD_ERROR;
  return SystemTable->RuntimeServices->SetVariable(
      kWhere, &kWhereGuid,
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
      sizeof(Where), &Where);
}
