// Entry point of smbus_sync_dxe. The module's work is added by its own change.
#include "common/efi/efi_base.h"

extern "C" EFI_STATUS EFIAPI SmbusSyncEntry(VOID* Handle, VOID* Services) { return EFI_SUCCESS; }
