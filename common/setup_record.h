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
// BoardInfoPpi bytes, the inputs of the hardware-monitor limits.
#define SETUP_MONITOR_LEVEL_SET 209u    // -> MonitorLevelSet
#define SETUP_MONITOR_TEMP_MARGIN 210u  // -> MonitorTempMargin

// PlatformPolicyHob: Setup byte -> data offset (and bits). "whole" copies the byte; "bit n" takes
// bit 0 of the Setup byte; "bits n:0" takes the low bits.
#define SETUP_PLATFORM_DATA10 85u        // byte 10, whole
#define SETUP_PLATFORM_DATA12_BIT1 87u   // word 12, bit 1
#define SETUP_PLATFORM_DATA42_BITS2_0 88u  // word 42, bits 2:0
#define SETUP_PLATFORM_DATA46 89u        // byte 46, whole
#define SETUP_PLATFORM_DATA42_BIT3 90u   // word 42, bit 3
#define SETUP_PLATFORM_DATA49_BITS1_0 91u  // word 49, bits 1:0
#define SETUP_PLATFORM_DATA49_BIT2 92u   // word 49, bit 2
#define SETUP_PLATFORM_DATA49_BIT3 93u   // word 49, bit 3
#define SETUP_PLATFORM_DATA11_BIT1 94u   // byte 11, bit 1
#define SETUP_PLATFORM_DATA12_BIT2 95u   // word 12, bit 2
#define SETUP_PLATFORM_DATA42_BIT4 96u   // word 42, bit 4

// ChipsetPolicyHob: Setup byte -> data offset (and bits).
#define SETUP_CHIPSET_DATA8_BIT2 97u     // flag word 8, bits 2..6 from bytes 97..101
#define SETUP_CHIPSET_DATA8_BIT3 98u
#define SETUP_CHIPSET_DATA8_BIT4 99u
#define SETUP_CHIPSET_DATA8_BIT5 100u
#define SETUP_CHIPSET_DATA8_BIT6 101u
#define SETUP_CHIPSET_DATA8_BIT1 161u
#define SETUP_CHIPSET_DATA8_BIT7 162u
#define SETUP_CHIPSET_DATA8_BIT12 221u
#define SETUP_CHIPSET_DATA8_BIT10 222u
#define SETUP_CHIPSET_DATA15 163u        // single bytes, whole
#define SETUP_CHIPSET_DATA16 83u
#define SETUP_CHIPSET_DATA17 80u
#define SETUP_CHIPSET_DATA18 164u
#define SETUP_CHIPSET_DATA19 165u
#define SETUP_CHIPSET_DATA20 169u
#define SETUP_CHIPSET_DATA21_BIT1_FIRST 124u  // bytes 21..26: bit 1 from 124..129,
#define SETUP_CHIPSET_DATA21_BIT2_FIRST 130u  //   bit 2 from 130..135,
#define SETUP_CHIPSET_DATA21_BIT4_FIRST 112u  //   bit 4 from 112..117
#define SETUP_CHIPSET_DATA39_BITS1_0 102u
#define SETUP_CHIPSET_DATA39_BITS3_2 103u
#define SETUP_CHIPSET_DATA39_BIT4 104u
#define SETUP_CHIPSET_DATA39_BIT5 111u
#define SETUP_CHIPSET_DATA41 144u
#define SETUP_CHIPSET_DATA42 145u
#define SETUP_CHIPSET_DATA43 146u
#define SETUP_CHIPSET_DATA44_BIT0_FIRST 147u  // bytes 44..57, bit 0 from 147..160
#define SETUP_CHIPSET_DATA58_BITS1_0_FIRST 136u  // bytes 58..63, bits 1:0 from 136..141
#define SETUP_CHIPSET_DATA98 142u
#define SETUP_CHIPSET_DATA99 143u
#define SETUP_CHIPSET_DATA101 166u
#define SETUP_CHIPSET_DATA102 168u
#define SETUP_CHIPSET_GROUP_ENABLE 170u  // nonzero: bytes 105..109 are built; bit 0 -> byte 105 bit 0
#define SETUP_CHIPSET_DATA108 171u
#define SETUP_CHIPSET_DATA109 172u
#define SETUP_CHIPSET_DATA105_BIT1 173u  // also enables byte 106 bits 1..5
#define SETUP_CHIPSET_DATA106_BIT0 174u
#define SETUP_CHIPSET_DATA107_BIT0 175u
#define SETUP_CHIPSET_DATA107_BIT1 176u
#define SETUP_CHIPSET_DATA107_BIT2 177u
#define SETUP_CHIPSET_DATA106_BIT2 178u  // four per-position flags, bytes 178..181 -> bits 2..5
#define SETUP_CHIPSET_DATA106_BIT3 179u
#define SETUP_CHIPSET_DATA106_BIT4 180u
#define SETUP_CHIPSET_DATA106_BIT5 181u

// TaggedPolicyHob: Setup byte -> data word and bit (bit 0 of the Setup byte).
#define SETUP_TAGGED_DATA4_BIT0 198u
#define SETUP_TAGGED_DATA4_BIT2 199u
#define SETUP_TAGGED_DATA8_BIT0 200u
#define SETUP_TAGGED_DATA4_BIT3 202u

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
