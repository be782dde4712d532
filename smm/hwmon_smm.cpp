// Entry point of hwmon_smm. The module's work is added by its own change.
#include "common/efi/efi_base.h"

extern "C" EFI_STATUS EFIAPI HwmonSmmEntry(VOID* Handle, VOID* Services) { return EFI_SUCCESS; }
