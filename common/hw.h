// Hardware access primitives shared by every module.
//
// Each call makes exactly one access of the named width and returns what the hardware returned; nothing
// is checked, retried or cached. The same declarations are implemented twice, chosen at link time: with
// x86 instructions for the firmware images (common/fw/) and with the simulated board for host builds
// (sim/). Module code never knows which.
#ifndef BOARD_COMMON_HW_H_
#define BOARD_COMMON_HW_H_

#include "efi/efi_base.h"

#ifdef __cplusplus
extern "C" {
#endif

UINT8 PortRead8(UINT16 Port);
UINT16 PortRead16(UINT16 Port);
UINT32 PortRead32(UINT16 Port);
void PortWrite8(UINT16 Port, UINT8 Value);
void PortWrite16(UINT16 Port, UINT16 Value);
void PortWrite32(UINT16 Port, UINT32 Value);

UINT64 ReadMsr(UINT32 Index);

// Fixed physical addresses (PCI Express configuration window, chipset registers, the low-memory mailbox,
// the SMBIOS table): one volatile access of the width.
UINT8 MemRead8(UINTN Address);
UINT16 MemRead16(UINTN Address);
UINT32 MemRead32(UINTN Address);
void MemWrite8(UINTN Address, UINT8 Value);
void MemWrite16(UINTN Address, UINT16 Value);
void MemWrite32(UINTN Address, UINT32 Value);

#ifdef __cplusplus
}
#endif

// 64-bit logical shift right. The 32-bit build returns 0 for counts of 64 or more (it shifts the two
// halves itself); the 64-bit builds use the low six bits of the count, as the SHR instruction does.
static inline UINT64 ShiftRight64(UINT64 Value, UINTN Count) {
#if defined(__x86_64__) || defined(_M_X64)
  return Value >> (Count & 63);
#else
  if (Count >= 64) {
    return 0;
  }
  UINT32 Low = (UINT32)Value;
  UINT32 High = (UINT32)(Value >> 32);  // a constant shift: no runtime helper on IA32
  if (Count >= 32) {
    return (UINT64)(Count == 32 ? High : (High >> (Count - 32)));
  }
  if (Count == 0) {
    return Value;
  }
  Low = (Low >> Count) | (High << (32 - Count));
  High = High >> Count;
  return ((UINT64)High << 32) | Low;
#endif
}

#endif  // BOARD_COMMON_HW_H_
