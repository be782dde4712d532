// board_dxe: what the driver's files share. The entry and its events live in board_dxe.cpp, the
// board hook and the Setup-driven actions in board_dxe_hook.cpp, the codec verb tables in
// codec_verb_tables.cpp.
#ifndef BOARD_DXE_SETTINGS_BOARD_DXE_H_
#define BOARD_DXE_SETTINGS_BOARD_DXE_H_

#include "common/efi/efi.h"
#include "dxe_settings/board_dxe_protocols.h"

// Service tables saved at entry, once.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;

// The CodecVerbProtocol interface from the latest LocateProtocol of its GUID (entry or
// notification).
extern CODEC_VERB_PROTOCOL* mCodecVerbProtocol;

// Software SMI raised at ready-to-boot and legacy boot: sets the 12 V probe limits (hwmon_smm).
#define SW_SMI_VOLTAGE_LIMITS 0x88u

// SMBus byte written at each boot event: register 0xDB of device 0x4F (address byte 0x9E, write).
#define BOOT_SMBUS_ADDRESS_BYTE 0x9Eu
#define BOOT_SMBUS_COMMAND 0xDBu
#define BOOT_SMBUS_DATA 0x96u

// PM1 enable bits cleared at the boot events when mailbox byte 0x4F6 asks for it:
// bit 5 (GBL_EN) and bit 8 (PWRBTN_EN).
#define PM1_EN_GBL 0x0020u
#define PM1_EN_PWRBTN 0x0100u

// Bits set in the chipset register at 0xFED1F59C: 0-7 and 10-13.
#define CHIPSET_F59C_SET_BITS 0x3CFFu

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS EFIAPI BoardDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Protocol-arrival notifications (TPL_NOTIFY) and the boot-event handler (TPL_CALLBACK).
VOID EFIAPI ArrivalOnlyNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI CodecVerbNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI SettingsTriggerNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI ConfigItemNotify(EFI_EVENT Event, VOID* Context);
VOID EFIAPI BootEventHandler(EFI_EVENT Event, VOID* Context);

// The board hook and its actions.
EFI_STATUS BoardDxeHook(VOID* Context, UINT32 EventCode, VOID* EventData);
EFI_STATUS ApplySetupSettings(VOID);
EFI_STATUS ApplyConfigItems(VOID);
VOID WriteRtcRegister(UINT8 Index, UINT8 Value);
EFI_STATUS ProgramCodecVerbTables(VOID);

#ifdef __cplusplus
}
#endif

#endif  // BOARD_DXE_SETTINGS_BOARD_DXE_H_
