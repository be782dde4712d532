// Test driver for the DXE core: written like a module (firmware C++, service tables only), with
// accessors the tests read its state through.
#include "common/efi/efi.h"

// Protocol whose arrivals the driver watches (the tests install it).
static constexpr EFI_GUID kWatchedGuid = {
    0x5F0E3C21, 0x7A44, 0x4D8B, {0x9C, 0x1E, 0x62, 0xA7, 0x30, 0xB5, 0x4D, 0x18}};

static EFI_HANDLE gImageHandle;
static EFI_SYSTEM_TABLE* gSystemTable;
static EFI_BOOT_SERVICES* gBS;
static UINT32 gEntryCalls;
static EFI_LOADED_IMAGE_PROTOCOL* gLoadedImage;
static EFI_EVENT gArrivalEvent;
static VOID* gRegistration;
static UINT32 gArrivals;
static VOID* gLastArrival;
static EFI_STATUS gEntryResult = EFI_SUCCESS;  // what the entry returns after its work

static VOID EFIAPI OnArrival(EFI_EVENT Event, VOID* Context) {
  // Each run takes the interfaces new to this registration, one at a time.
  VOID* interface = nullptr;
  while (!EFI_ERROR(gBS->LocateProtocol(&kWatchedGuid, gRegistration, &interface))) {
    gArrivals++;
    gLastArrival = interface;
  }
}

extern "C" EFI_STATUS EFIAPI TestModuleEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE* SystemTable) {
  gEntryCalls++;
  if (gSystemTable != nullptr) return EFI_SUCCESS;
  gImageHandle = ImageHandle;
  gSystemTable = SystemTable;
  gBS = SystemTable->BootServices;
  EFI_STATUS status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID**)&gLoadedImage);
  if (EFI_ERROR(status)) return status;
  status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnArrival, nullptr, &gArrivalEvent);
  if (EFI_ERROR(status)) return status;
  status = gBS->RegisterProtocolNotify(&kWatchedGuid, gArrivalEvent, &gRegistration);
  return EFI_ERROR(status) ? status : gEntryResult;
}

// Calls the TPL services as a driver would; the result of RaiseTPL is returned.
extern "C" EFI_TPL TestModuleRaiseTpl(EFI_TPL NewTpl) { return gBS->RaiseTPL(NewTpl); }
extern "C" VOID TestModuleRestoreTpl(EFI_TPL OldTpl) { gBS->RestoreTPL(OldTpl); }
extern "C" VOID TestModuleSetEntryResult(EFI_STATUS Status) { gEntryResult = Status; }

extern "C" UINT32 TestModuleEntryCalls() { return gEntryCalls; }
extern "C" UINT32 TestModuleArrivals() { return gArrivals; }
extern "C" VOID* TestModuleLastArrival() { return gLastArrival; }
extern "C" EFI_LOADED_IMAGE_PROTOCOL* TestModuleLoadedImage() { return gLoadedImage; }
extern "C" EFI_HANDLE TestModuleImageHandle() { return gImageHandle; }
