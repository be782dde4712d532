// board_dxe entry point, protocol-arrival notifications and the boot-event handler.
//
// The entry does almost nothing itself: it asks to be told when four platform protocols are
// installed, selects its board hook and creates the ready-to-boot and legacy-boot events. Each
// arrival becomes a board-hook event code forwarded to the selected hook; the boot events run
// BootEventHandler on every board, matched or not.
#include "dxe_settings/board_dxe.h"

#include "common/board_hook.h"
#include "common/hw.h"
#include "common/mailbox.h"
#include "common/platform.h"
#include "common/smbus_host.h"

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE* gST;
EFI_BOOT_SERVICES* gBS;
EFI_RUNTIME_SERVICES* gRT;

CODEC_VERB_PROTOCOL* mCodecVerbProtocol;

namespace {

UINT32 SelectedHook = BOARD_HOOK_NONE;
constexpr BoardHook BoardHookTable[] = {BoardDxeHook, NULL};

// Only tested for null: nothing of this protocol is ever called.
VOID* mArrivalOnlyProtocol;

VOID* mArrivalOnlyRegistration;
VOID* mCodecVerbRegistration;
VOID* mSettingsTriggerRegistration;
VOID* mConfigItemRegistration;

EFI_EVENT mLegacyBootEvent;
EFI_EVENT mReadyToBootEvent;

VOID Forward(UINT32 EventCode) {
  // The hook's result is not looked at.
  ForwardBoardEvent(BoardHookTable, SelectedHook, EventCode, NULL, NULL);
}

// Locate a protocol into its pointer; when it is absent, ask to be told when it arrives. A failed
// CreateEvent leaves the protocol unwatched.
VOID LocateOrWatch(CONST EFI_GUID* Guid, VOID** Interface, EFI_EVENT_NOTIFY Notify,
                   VOID** Registration) {
  if (!EFI_ERROR(gBS->LocateProtocol(Guid, NULL, Interface))) {
    return;
  }
  EFI_EVENT Event;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, NULL, &Event))) {
    gBS->RegisterProtocolNotify(Guid, Event, Registration);
  }
}

// Locate again on arrival; forward only a successful locate of a non-null interface.
VOID LocateAndForward(CONST EFI_GUID* Guid, VOID** Interface, UINT32 EventCode) {
  EFI_STATUS Status = gBS->LocateProtocol(Guid, NULL, Interface);
  if (!EFI_ERROR(Status) && *Interface != NULL) {
    Forward(EventCode);
  }
}

}  // namespace

extern "C" {

VOID EFIAPI ArrivalOnlyNotify(EFI_EVENT Event, VOID* Context) {
  LocateAndForward(&gArrivalOnlyProtocolGuid, &mArrivalOnlyProtocol, BOARD_EVENT_DXE_ARRIVAL_ONLY);
}

VOID EFIAPI CodecVerbNotify(EFI_EVENT Event, VOID* Context) {
  LocateAndForward(&gCodecVerbProtocolGuid, (VOID**)&mCodecVerbProtocol,
                   BOARD_EVENT_DXE_CODEC_VERB_READY);
}

VOID EFIAPI SettingsTriggerNotify(EFI_EVENT Event, VOID* Context) {
  Forward(BOARD_EVENT_DXE_SETTINGS_TRIGGER);
}

VOID EFIAPI ConfigItemNotify(EFI_EVENT Event, VOID* Context) {
  Forward(BOARD_EVENT_DXE_CONFIG_ITEMS_READY);
}

// Ready-to-boot and legacy boot: apply the PM1 choice left in the mailbox, write the SMBus byte,
// raise the 12 V limit SMI, then close the event so each boot event acts once.
VOID EFIAPI BootEventHandler(EFI_EVENT Event, VOID* Context) {
  if (MemRead8(MAILBOX_PM1_EDIT) != 0) {
    UINT16 Enable = PortRead16(PM1_ENABLE_PORT);
    PortWrite16(PM1_ENABLE_PORT, (UINT16)(Enable & ~(PM1_EN_GBL | PM1_EN_PWRBTN)));
  }
  SmbusHostWriteByte(BOOT_SMBUS_COMMAND, BOOT_SMBUS_ADDRESS_BYTE, BOOT_SMBUS_DATA);
  PortWrite8(SW_SMI_COMMAND_PORT, SW_SMI_VOLTAGE_LIMITS);
  gBS->CloseEvent(Event);
}

EFI_STATUS EFIAPI BoardDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (gST == NULL) {
    gImageHandle = ImageHandle;
    gST = SystemTable;
    gBS = SystemTable->BootServices;
    gRT = SystemTable->RuntimeServices;
  }

  LocateOrWatch(&gArrivalOnlyProtocolGuid, &mArrivalOnlyProtocol, ArrivalOnlyNotify,
                &mArrivalOnlyRegistration);
  LocateOrWatch(&gCodecVerbProtocolGuid, (VOID**)&mCodecVerbProtocol, CodecVerbNotify,
                &mCodecVerbRegistration);

  // These two are always watched. Without their events the driver would do nothing useful, so a
  // failure here ends the entry: no detection and no boot events.
  EFI_EVENT Event;
  if (EFI_ERROR(
          gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SettingsTriggerNotify, NULL, &Event))) {
    return EFI_SUCCESS;
  }
  gBS->RegisterProtocolNotify(&gSettingsTriggerProtocolGuid, Event, &mSettingsTriggerRegistration);
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConfigItemNotify, NULL, &Event))) {
    return EFI_SUCCESS;
  }
  gBS->RegisterProtocolNotify(&gConfigItemProtocolGuid, Event, &mConfigItemRegistration);

  UINT32 Position = SelectBoardHook(BoardHookTable, NULL, BOARD_EVENT_DXE_DETECT, NULL);
  if (Position != BOARD_HOOK_NONE) {
    SelectedHook = Position;
  }

  gBS->CreateEvent(EFI_EVENT_SIGNAL_LEGACY_BOOT, TPL_CALLBACK, BootEventHandler, NULL,
                   &mLegacyBootEvent);
  gBS->CreateEvent(EFI_EVENT_SIGNAL_READY_TO_BOOT, TPL_CALLBACK, BootEventHandler, NULL,
                   &mReadyToBootEvent);
  return EFI_SUCCESS;
}

}  // extern "C"
