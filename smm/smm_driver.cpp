// Loading and registration: the two passes of the Framework SMM model. The DXE dispatcher starts
// this image as a boot-service driver; that copy asks the SMM base protocol to load a second copy
// into SMRAM, whose entry point then registers the handlers from inside SMM.
#include "smm/hwmon_smm.h"

EFI_HANDLE gImageHandle = NULL;
EFI_SYSTEM_TABLE* gST = NULL;
EFI_BOOT_SERVICES* gBS = NULL;
EFI_RUNTIME_SERVICES* gRT = NULL;
EFI_SMM_BASE_PROTOCOL* gSmmBase = NULL;
EFI_SMM_SYSTEM_TABLE* gSmst = NULL;
EFI_EVENT gRegistrarArrivalEvent = NULL;
VOID* gRegistrarArrivalRegistration = NULL;

// Kept in the image although this module's only hook never claims the board (so nothing here ever
// reads it back): the SMRAM copy's value is how a debugger or the platform tells which hook, if any,
// claimed the board, and link-time optimization would otherwise fold it away.
__attribute__((used)) UINT32 SelectedHook = BOARD_HOOK_NONE;

EFI_STATUS HwmonBoardHook(VOID* Context, UINT32 EventCode, VOID* EventData) {
  return EFI_UNSUPPORTED;
}

const BoardHook BoardHookTable[] = {HwmonBoardHook, NULL};

// Registration contexts. The dispatchers are handed their addresses; module globals keep them valid
// whether or not a dispatcher copies them.
static EFI_SMM_SW_DISPATCH_CONTEXT ProbeRefreshContext = {HWMON_SW_SMI_PROBE_REFRESH};
static EFI_SMM_SW_DISPATCH_CONTEXT VoltageLimitContext = {HWMON_SW_SMI_VOLTAGE_LIMITS};
static EFI_SMM_SX_DISPATCH_CONTEXT S3EntryContext = {SxS3, SxEntry};

// Locates the SMM base protocol into gSmmBase. A null interface reported as found counts as
// absent.
static EFI_STATUS LocateSmmBase(EFI_BOOT_SERVICES* BootServices) {
  gSmmBase = NULL;
  EFI_STATUS Status =
      BootServices->LocateProtocol(&gEfiSmmBaseProtocolGuid, NULL, (VOID**)&gSmmBase);
  if (EFI_ERROR(Status)) {
    gSmmBase = NULL;
    return Status;
  }
  return gSmmBase == NULL ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HwmonSmmEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gST == NULL) {
    gImageHandle = ImageHandle;
    gST = SystemTable;
    gBS = SystemTable->BootServices;
    gRT = SystemTable->RuntimeServices;
  }
  return SmmDriverLoad(ImageHandle, SystemTable, HwmonSmmInit);
}

EFI_STATUS SmmDriverLoad(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                         SMM_INIT_FUNCTION InitFunction) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_STATUS Status = LocateSmmBase(BootServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Which pass this is decides everything below: without an answer the copy cannot tell, and
  // taking itself for the first pass inside SMRAM would load yet another copy, without end.
  BOOLEAN InSmm = FALSE;
  Status = gSmmBase->InSmm(gSmmBase, &InSmm);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (!InSmm) {
    // First pass: build the full path of this image's file and have the SMM core load it again.
    // An interface reported present but null is treated as absent.
    EFI_LOADED_IMAGE_PROTOCOL* LoadedImage = NULL;
    Status = BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          (VOID**)&LoadedImage);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (LoadedImage == NULL) {
      return EFI_UNSUPPORTED;
    }
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    Status = BootServices->HandleProtocol(LoadedImage->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                          (VOID**)&DevicePath);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (DevicePath == NULL) {
      return EFI_UNSUPPORTED;
    }
    EFI_DEVICE_PATH_PROTOCOL* FullPath = JoinDevicePaths(DevicePath, LoadedImage->FilePath);
    if (FullPath == NULL) {
      // Nothing to hand to the SMM core: the second copy is not loaded.
      return EFI_OUT_OF_RESOURCES;
    }
    EFI_HANDLE SmramImageHandle = NULL;
    Status = gSmmBase->Register(gSmmBase, FullPath, NULL, 0, &SmramImageHandle, FALSE);
    BootServices->FreePool(FullPath);
    return Status;
  }

  // Second pass, inside SMM.
  Status = gSmmBase->GetSmstLocation(gSmmBase, &gSmst);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return InitFunction(ImageHandle, SystemTable);
}

EFI_STATUS HwmonSmmInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  EFI_STATUS Status = LocateSmmBase(BootServices);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Before any handler can run: where SMRAM lies, so that the SMBIOS table the mailbox names can be
  // checked against it.
  LearnSmramRanges();

  EFI_HANDLE DispatchHandle = NULL;
  EFI_SMM_SW_DISPATCH_PROTOCOL* SwDispatch = NULL;
  if (!EFI_ERROR(BootServices->LocateProtocol(&gEfiSmmSwDispatchProtocolGuid, NULL,
                                              (VOID**)&SwDispatch)) &&
      SwDispatch != NULL) {
    SwDispatch->Register(SwDispatch, ProbeRefreshSmi, &ProbeRefreshContext, &DispatchHandle);
    SwDispatch->Register(SwDispatch, VoltageLimitSmi, &VoltageLimitContext, &DispatchHandle);
  }

  EFI_SMM_SX_DISPATCH_PROTOCOL* SxDispatch = NULL;
  if (!EFI_ERROR(BootServices->LocateProtocol(&gEfiSmmSxDispatchProtocolGuid, NULL,
                                              (VOID**)&SxDispatch)) &&
      SxDispatch != NULL) {
    SxDispatch->Register(SxDispatch, S3EntrySmi, &S3EntryContext, &DispatchHandle);
  }

  WatchProtocolArrival(&gRegistrarProtocolAGuid, RegistrarArrivalNotify, NULL,
                       &gRegistrarArrivalEvent, &gRegistrarArrivalRegistration);
  // Registrars installed before this pass are served now.
  RegistrarArrivalNotify(gRegistrarArrivalEvent, NULL);

  gSmmBase->RegisterCallback(gSmmBase, ImageHandle, SmmBaseCallback, FALSE, FALSE);

  UINT32 Position = SelectBoardHook(BoardHookTable, NULL, BOARD_EVENT_SMM_DETECT, NULL);
  if (Position != BOARD_HOOK_NONE) {
    SelectedHook = Position;
  }
  return EFI_SUCCESS;
}

void WatchProtocolArrival(CONST EFI_GUID* Protocol, EFI_EVENT_NOTIFY NotifyFunction,
                          VOID* NotifyContext, EFI_EVENT* Event, VOID** Registration) {
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, NotifyContext,
                                 Event))) {
    return;
  }
  gBS->RegisterProtocolNotify(Protocol, *Event, Registration);
}

VOID EFIAPI RegistrarArrivalNotify(EFI_EVENT Event, VOID* Context) {
  REGISTRAR_PROTOCOL* Registrar = NULL;
  EFI_HANDLE RegistrationHandle = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gRegistrarProtocolAGuid, NULL, (VOID**)&Registrar)) ||
      Registrar == NULL) {
    return;
  }
  Registrar->Register(Registrar, RegistrarCallbackA, &RegistrationHandle);
  Registrar = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gRegistrarProtocolBGuid, NULL, (VOID**)&Registrar)) ||
      Registrar == NULL) {
    return;
  }
  Registrar->Register(Registrar, RegistrarCallbackB, &RegistrationHandle);
  if (Event != NULL) {  // NULL when the event could not be created
    gBS->CloseEvent(Event);
    if (Event == gRegistrarArrivalEvent) {
      gRegistrarArrivalEvent = NULL;
    }
  }
}
