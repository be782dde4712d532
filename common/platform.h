// Fixed addresses of this board's processor and chipset. Nothing is discovered: every module reaches
// the hardware at these constants.
#ifndef BOARD_COMMON_PLATFORM_H_
#define BOARD_COMMON_PLATFORM_H_

#include "efi/efi_base.h"

// PCI Express configuration window (memory mapped).
#define PCIE_HOST_BRIDGE_DEVICE_ID 0xE0000002u  // bus 0, device 0, function 0, register 2 (16-bit)
#define PCIE_LPC_DEVICE_ID 0xE00F8002u          // bus 0, device 31, function 0, register 2 (16-bit)
#define PCIE_LPC_REVISION_ID 0xE00F8008u        // bus 0, device 31, function 0, register 8 (8-bit)

// Chipset register edited by board_dxe (16-bit, memory mapped).
#define CHIPSET_REGISTER_F59C 0xFED1F59Cu

// ACPI power-management block.
#define PM_BASE 0x400u
#define PM1_ENABLE_PORT (PM_BASE + 0x02)  // 16-bit
#define PM_TIMER_OFFSET 0x08u             // 32-bit port, 24-bit counter

// PCH GPIO block.
#define GPIO_BASE 0x480u

// PCH SMBus host controller.
#define SMBUS_BASE 0xF040u

// RTC and CMOS. Bit 7 of the RTC index disables NMI.
#define RTC_INDEX_PORT 0x70u
#define RTC_DATA_PORT 0x71u
#define RTC_NMI_DISABLE 0x80u
#define CMOS_EXT_INDEX_PORT 0x72u
#define CMOS_EXT_DATA_PORT 0x73u

// A byte written here raises a software SMI with that value.
#define SW_SMI_COMMAND_PORT 0xB2u

// One read costs a bus cycle; the value is discarded.
#define IO_DELAY_PORT 0xEDu

// MSRs.
#define MSR_IA32_PLATFORM_ID 0x17u       // platform id in bits 52:50
#define MSR_TEMPERATURE_TARGET 0x1A2u    // bits 23:16 target, bits 15:8 offset

#endif  // BOARD_COMMON_PLATFORM_H_
