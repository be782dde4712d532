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
