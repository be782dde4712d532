// The low-memory mailbox (top of the legacy BIOS data area) and the CMOS cells this firmware shares
// with platform code and later boot code. Each address has one meaning and one access width; there is
// no header, version or lock.
#ifndef BOARD_COMMON_MAILBOX_H_
#define BOARD_COMMON_MAILBOX_H_

#include "efi/efi_base.h"

// 32-bit, written by platform code: SMBIOS structure table length and physical address.
#define MAILBOX_SMBIOS_TABLE_LENGTH 0x4C0u
#define MAILBOX_SMBIOS_TABLE_ADDRESS 0x4D0u
// 8-bit, written by board_dxe: Setup alarm-enable byte, copied when nonzero.
#define MAILBOX_ALARM_SETTING 0x4E0u
// 8-bit, written by board_dxe: 1 when the corresponding Setup byte is nonzero.
#define MAILBOX_SETUP_FLAG_4F2 0x4F2u
// 8-bit, written by hwmon_smm on software SMI 0x77: processor temperature in whole degrees Celsius.
#define MAILBOX_CPU_TEMPERATURE 0x4F4u
// 8-bit, written by board_dxe, read at ready-to-boot and legacy boot: nonzero clears PM1 enable bits.
#define MAILBOX_PM1_EDIT 0x4F6u
// 8-bit, written by platform code: becomes Setup byte 238 under the board-status rule.
#define MAILBOX_BOARD_STATUS 0x4FCu
// 8-bit, written by board_dxe: inverted Setup flags.
#define MAILBOX_SETUP_FLAG_4FE 0x4FEu
#define MAILBOX_SETUP_FLAG_4FF 0x4FFu

// Temperature stored when the reading has bit 7 set.
#define MAILBOX_CPU_TEMPERATURE_FALLBACK 50u

// RTC alarm registers, written through the RTC index with the NMI-disable bit set.
#define RTC_REG_SECONDS_ALARM 1u
#define RTC_REG_MINUTES_ALARM 3u
#define RTC_REG_HOURS_ALARM 5u

// Extended CMOS bank: indices 128 to 255.
#define CMOS_EXT_FIRST_INDEX 128u
#define CMOS_EXT_LAST_INDEX 255u
// SetupPushFlag: 1 asks smbus_sync_dxe to push the Setup fields to the settings device.
#define CMOS_SETUP_PUSH_FLAG 0xF6u

#endif  // BOARD_COMMON_MAILBOX_H_
