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

#endif  // BOARD_COMMON_SETUP_RECORD_H_
