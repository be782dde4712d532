// Entry point of board_pei. The module's work is added by its own change.
#include "common/efi/efi_base.h"

extern "C" EFI_STATUS EFIAPI BoardPeiEntry(VOID* Handle, VOID* Services) { return EFI_SUCCESS; }
