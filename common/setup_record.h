// The "Setup" variable: the user's firmware settings as one 309-byte record addressed by byte offset.
#ifndef BOARD_COMMON_SETUP_RECORD_H_
#define BOARD_COMMON_SETUP_RECORD_H_

#include "efi/efi_base.h"

#define SETUP_VARIABLE_NAME u"Setup"
static constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Every reader passes this data size and a buffer of this size.
#define SETUP_RECORD_SIZE 309u
// Attributes when stored: non-volatile, boot-service and runtime access.
#define SETUP_VARIABLE_ATTRIBUTES 7u

// Byte offsets used by the modules, one byte each. A byte not listed is never interpreted.

// --- board_pei ---

// --- board_dxe ---
#define SETUP_DXE_ITEM_01010001_FALLBACK 24u  // 1: item 0x01010001 as for selector 1
#define SETUP_DXE_ALARM_ENABLE 28u            // nonzero: copied to mailbox 0x4E0, alarm written
#define SETUP_DXE_ALARM_HOURS 30u             // plain numbers, written to the RTC as BCD
#define SETUP_DXE_ALARM_MINUTES 31u
#define SETUP_DXE_ALARM_SECONDS 32u
#define SETUP_DXE_FLAG_4FF_INVERTED 77u   // 0: mailbox 0x4FF = 1
#define SETUP_DXE_FLAG_4FE_INVERTED 79u   // 0: mailbox 0x4FE = 1
#define SETUP_DXE_PM1_EDIT_ENABLE 80u     // 0: mailbox 0x4F6 = 0
#define SETUP_DXE_PM1_EDIT_SOURCE_81 81u  // source of mailbox 0x4F6 when byte 163 is 2
#define SETUP_DXE_PM1_EDIT_SOURCE_82 82u  // source of mailbox 0x4F6 otherwise
#define SETUP_DXE_PM1_EDIT_SELECT 163u
#define SETUP_DXE_ITEM_09010001_ENABLE 170u  // exactly 1: items 0x09010001 and 0x09010101
#define SETUP_DXE_ITEM_09010001_BYTE1 171u
#define SETUP_DXE_ITEM_09010001_BYTE2 172u
#define SETUP_DXE_ITEM_09010001_BIT0 173u
#define SETUP_DXE_ITEM_09010101_FIRST 178u   // 178-181: 1 writes position 0-3 of item 0x09010101
#define SETUP_DXE_ITEM_01010001_SELECT 201u  // 1 or 2: bit pattern of item 0x01010001
#define SETUP_DXE_ITEM_08010002_ENABLE 203u  // exactly 1: item 0x08010002 from bytes 204-207
#define SETUP_DXE_ITEM_08010002_BIT1 204u
#define SETUP_DXE_ITEM_08010002_BIT2 205u
#define SETUP_DXE_ITEM_08010002_BIT3 206u
#define SETUP_DXE_ITEM_08010002_BITS6_4 207u
#define SETUP_DXE_FLAG_4F2 208u      // nonzero: mailbox 0x4F2 = 1
#define SETUP_DXE_SETUP_ACTION 219u  // exactly 1: call the setup action protocol

// --- smbus_sync_dxe ---
// Mirrors of the settings device (SMBus 0x4E) registers, kept in step at every boot.
#define SETUP_SETTINGS_REG_04 228u  // register 0x04: 0 or 1
#define SETUP_SETTINGS_REG_05 229u  // register 0x05: 0, 1 or 2
#define SETUP_SETTINGS_REG_06 230u  // register 0x06: 0 or 1
#define SETUP_SETTINGS_REG_07 231u  // register 0x07: 0 or 1
#define SETUP_SETTINGS_REG_08 232u  // register 0x08: 0 or 1
#define SETUP_SETTINGS_REG_0D 233u  // register 0x0D: 0 or 1
#define SETUP_SETTINGS_REG_0A 234u  // register 0x0A: any byte
#define SETUP_SETTINGS_REG_0B 235u  // register 0x0B: any byte
// Board status from GPIO 48 and mailbox byte 0x4FC; written, never read, by smbus_sync_dxe.
#define SETUP_BOARD_STATUS 238u

#endif  // BOARD_COMMON_SETUP_RECORD_H_
