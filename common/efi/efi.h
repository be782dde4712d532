// All firmware-interface definitions: base types, PEI, SMBus, DXE and Framework SMM.
#ifndef BOARD_COMMON_EFI_EFI_H_
#define BOARD_COMMON_EFI_EFI_H_

#include "efi_base.h"
#include "efi_pei.h"
#include "efi_smbus.h"
#include "efi_dxe.h"
#include "efi_smm.h"

#endif  // BOARD_COMMON_EFI_EFI_H_
