// Loads a second copy of this image (LoadImage by its own file path, not started), calls a function
// of the copy (it runs), unloads the copy and calls the function again: unloading takes the code
// away, so the second call is a fault that names the place and this image's call.
#include "tests/hostile/hostile.h"

__attribute__((noinline)) static UINT64 EFIAPI Marker(VOID) { return 0x600D; }

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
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
  UINT64(EFIAPI* volatile Call)(VOID) =
      (UINT64(EFIAPI*)(VOID))((UINT64)Loaded->ImageBase + ((UINT64)&Marker - (UINT64)Self->ImageBase));
  if (Call() != 0x600D) return EFI_LOAD_ERROR;
  if (EFI_ERROR(BootServices->UnloadImage(Copy))) return EFI_UNSUPPORTED;
  Call();
  return EFI_SUCCESS;
}
