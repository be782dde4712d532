// Board-hook dispatch shared by board_pei, hwmon_smm and board_dxe.
//
// Each module carries a constant table of hooks ended by a null entry. At initialisation it offers a
// detect event to the hooks in table order and remembers the position of the first that claims the
// board with exactly EFI_SUCCESS (a warning declines). Later events are forwarded to that hook only.
#ifndef BOARD_COMMON_BOARD_HOOK_H_
#define BOARD_COMMON_BOARD_HOOK_H_

#include "efi/efi_base.h"

// Context is the PEI services pointer in board_pei and null in the 64-bit modules.
typedef EFI_STATUS (*BoardHook)(VOID* Context, UINT32 EventCode, VOID* EventData);

// SelectedHook value when no hook claimed the board.
#define BOARD_HOOK_NONE 0xFFFFFFFFu

// Event codes. The two top bits tell the phase: 00 PEI, 10 DXE, 11 SMM.
#define BOARD_EVENT_PEI_DETECT 0x00000001u
#define BOARD_EVENT_PEI_SMBUS_READY 0x00000011u
#define BOARD_EVENT_DXE_DETECT 0x80000001u
#define BOARD_EVENT_DXE_CODEC_VERB_READY 0x80000011u
#define BOARD_EVENT_DXE_SETTINGS_TRIGGER 0x80000012u
#define BOARD_EVENT_DXE_CONFIG_ITEMS_READY 0x80000013u
#define BOARD_EVENT_DXE_ARRIVAL_ONLY 0x80000014u
#define BOARD_EVENT_SMM_DETECT 0xC0000002u
#define BOARD_EVENT_SMM_BASE_CALLBACK 0xC0000003u
#define BOARD_EVENT_SMM_S3_ENTRY 0xC0000011u
#define BOARD_EVENT_SMM_PROBE_REFRESH 0xC0000012u
#define BOARD_EVENT_SMM_REGISTRAR_A 0xC0000013u
#define BOARD_EVENT_SMM_REGISTRAR_B 0xC0000014u

// The detect walk: the position of the first hook that returns exactly EFI_SUCCESS, or
// BOARD_HOOK_NONE when the null terminator is reached first. Positions count in 16 bits.
static inline UINT32 SelectBoardHook(const BoardHook* Table, VOID* Context, UINT32 DetectCode,
                                     VOID* EventData) {
  for (UINT16 Position = 0; Table[Position] != NULL; Position++) {
    if (Table[Position](Context, DetectCode, EventData) == EFI_SUCCESS) {
      return Position;
    }
  }
  return BOARD_HOOK_NONE;
}

// Forwarding: calls the selected hook with a null context. Returns FALSE, and leaves *HookStatus
// alone, when no hook is selected.
static inline BOOLEAN ForwardBoardEvent(const BoardHook* Table, UINT32 SelectedHook, UINT32 EventCode,
                                        VOID* EventData, EFI_STATUS* HookStatus) {
  if (SelectedHook == BOARD_HOOK_NONE) {
    return FALSE;
  }
  EFI_STATUS Status = Table[SelectedHook](NULL, EventCode, EventData);
  if (HookStatus != NULL) {
    *HookStatus = Status;
  }
  return TRUE;
}

#endif  // BOARD_COMMON_BOARD_HOOK_H_
