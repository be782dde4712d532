// Entry point of board_dxe. The module's work is added by its own change.
#include "common/efi/efi_base.h"

extern "C" EFI_STATUS EFIAPI BoardDxeEntry(VOID* Handle, VOID* Services) { return EFI_SUCCESS; }
