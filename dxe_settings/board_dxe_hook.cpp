// The board hook of board_dxe and the Setup-driven actions it runs when platform protocols arrive.
//
// The hook reads "Setup" once (retrying at every call until a read succeeds, then keeping that copy
// for the life of the driver), claims the board on the detect code, and then runs one action per
// forwarded event: the settings action, the config items, or the codec verb tables.
#include "common/board_hook.h"
#include "common/hw.h"
#include "common/mailbox.h"
#include "common/platform.h"
#include "common/setup_record.h"
#include "dxe_settings/board_dxe.h"

// This board: platform id 1 (IA32_PLATFORM_ID bits 52:50) and a host bridge whose device-id low
// byte is exactly 0x00.
#define PLATFORM_ID_SHIFT 50u
#define PLATFORM_ID_MASK 0x7u
#define BOARD_PLATFORM_ID 1u
#define BOARD_HOST_BRIDGE_ID_LOW 0x00u

// Bit patterns of item 0x01010001 (word at byte 8 of its record), chosen by Setup byte 201.
#define ITEM_01010001_WORD_OFFSET 8u
#define ITEM_01010001_BIT1 (1u << 1)
#define ITEM_01010001_BIT2 (1u << 2)
#define ITEM_01010001_BIT3 (1u << 3)

// Item 0x09010101: one write per enabled position n, with the value 0x30 + 2n.
#define ITEM_09010101_POSITIONS 4u
#define ITEM_09010101_BASE_VALUE 0x30u

// The last RTC register that holds a time, alarm or date value (written as BCD).
#define RTC_LAST_BCD_REGISTER 9u

namespace {

// The Setup copy: a zeroed buffer (bytes beyond a short variable read as 0) and a pointer that is
// null until a read succeeds.
UINT8 SetupBuffer[SETUP_RECORD_SIZE];
const UINT8* SetupCopy;
UINT8 BoardMatched;

UINT32 ReadLe32(const UINT8* Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) |
         ((UINT32)Bytes[3] << 24);
}

VOID WriteLe32(UINT8* Bytes, UINT32 Value) {
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  Bytes[2] = (UINT8)(Value >> 16);
  Bytes[3] = (UINT8)(Value >> 24);
}

BOOLEAN IsThisBoard(VOID) {
  UINT64 PlatformId =
      ShiftRight64(ReadMsr(MSR_IA32_PLATFORM_ID), PLATFORM_ID_SHIFT) & PLATFORM_ID_MASK;
  if (PlatformId != BOARD_PLATFORM_ID) {
    return FALSE;
  }
  UINT16 DeviceId = MemRead16(PCIE_HOST_BRIDGE_DEVICE_ID);
  return (UINT8)DeviceId == BOARD_HOST_BRIDGE_ID_LOW;
}

}  // namespace

extern "C" {

EFI_STATUS BoardDxeHook(VOID* Context, UINT32 EventCode, VOID* EventData) {
  EFI_STATUS Result = EFI_UNSUPPORTED;

  // Read "Setup" before anything else, so a failed read is tried again at the next event, whatever
  // its code. Detection does not depend on the read.
  if (SetupCopy == NULL) {
    SetupCopy = SetupBuffer;
    UINTN DataSize = SETUP_RECORD_SIZE;
    Result =
        gRT->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, NULL, &DataSize, SetupBuffer);
    if (EFI_ERROR(Result)) {
      SetupCopy = NULL;
    }
  }

  if (EventCode == BOARD_EVENT_DXE_DETECT && IsThisBoard()) {
    BoardMatched = 1;
    return EFI_SUCCESS;
  }
  if (BoardMatched == 0) {
    return EFI_UNSUPPORTED;
  }
  switch (EventCode) {
    case BOARD_EVENT_DXE_CODEC_VERB_READY:
      return ProgramCodecVerbTables();
    case BOARD_EVENT_DXE_SETTINGS_TRIGGER:
      return ApplySetupSettings();
    case BOARD_EVENT_DXE_CONFIG_ITEMS_READY:
      return ApplyConfigItems();
    default:
      return Result;
  }
}

VOID WriteRtcRegister(UINT8 Index, UINT8 Value) {
  // NMI stays disabled between the index and the data write (and afterwards: the index port is not
  // written again).
  PortWrite8(RTC_INDEX_PORT, (UINT8)(Index | RTC_NMI_DISABLE));
  if (Index <= RTC_LAST_BCD_REGISTER) {
    Value = (UINT8)(((Value / 10) << 4) + (Value % 10));
  }
  PortWrite8(RTC_DATA_PORT, Value);
}

EFI_STATUS ApplySetupSettings(VOID) {
  const UINT8* Setup = SetupCopy;

  if (Setup != NULL && Setup[SETUP_DXE_SETUP_ACTION] == 1) {
    // A protocol may be installed with a null interface; that counts as absent.
    SETUP_ACTION_PROTOCOL* Action = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(&gSetupActionProtocolGuid, NULL, (VOID**)&Action);
    if (!EFI_ERROR(Status) && Action != NULL) {
      Action->Call(Action, SETUP_ACTION_VALUE, 0);
    }
  }

  if (Setup != NULL) {
    MemWrite8(MAILBOX_SETUP_FLAG_4F2, Setup[SETUP_DXE_FLAG_4F2] != 0 ? 1 : 0);

    UINT8 Pm1Edit;
    if (Setup[SETUP_DXE_PM1_EDIT_ENABLE] == 0) {
      Pm1Edit = 0;
    } else if (Setup[SETUP_DXE_PM1_EDIT_SELECT] == 2) {
      Pm1Edit = Setup[SETUP_DXE_PM1_EDIT_SOURCE_81] != 0 ? 1 : 0;
    } else {
      Pm1Edit = Setup[SETUP_DXE_PM1_EDIT_SOURCE_82] != 0 ? 1 : 0;
    }
    MemWrite8(MAILBOX_PM1_EDIT, Pm1Edit);

    if (Setup[SETUP_DXE_ALARM_ENABLE] != 0) {
      MemWrite8(MAILBOX_ALARM_SETTING, Setup[SETUP_DXE_ALARM_ENABLE]);
      WriteRtcRegister(RTC_REG_HOURS_ALARM, Setup[SETUP_DXE_ALARM_HOURS]);
      WriteRtcRegister(RTC_REG_MINUTES_ALARM, Setup[SETUP_DXE_ALARM_MINUTES]);
      WriteRtcRegister(RTC_REG_SECONDS_ALARM, Setup[SETUP_DXE_ALARM_SECONDS]);
    }
  }

  // Independent of Setup: one 16-bit read and one 16-bit write.
  UINT16 Register = MemRead16(CHIPSET_REGISTER_F59C);
  MemWrite16(CHIPSET_REGISTER_F59C, (UINT16)(Register | CHIPSET_F59C_SET_BITS));

  if (Setup != NULL) {
    MemWrite8(MAILBOX_SETUP_FLAG_4FE, Setup[SETUP_DXE_FLAG_4FE_INVERTED] == 0 ? 1 : 0);
    MemWrite8(MAILBOX_SETUP_FLAG_4FF, Setup[SETUP_DXE_FLAG_4FF_INVERTED] == 0 ? 1 : 0);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ApplyConfigItems(VOID) {
  // A protocol may be installed with a null interface; that counts as absent.
  CONFIG_ITEM_PROTOCOL* Items = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gConfigItemProtocolGuid, NULL, (VOID**)&Items);
  if (EFI_ERROR(Status) || Items == NULL) {
    return EFI_SUCCESS;
  }
  const UINT8* Setup = SetupCopy;

  // Records start zeroed, so a provider that fills less than the record never gets stack contents
  // back. Everything but the edited bits returns to WriteItem as ReadItem left it.
  UINT8 Record01010001[CONFIG_ITEM_01010001_SIZE] = {};
  Status = Items->ReadItem(Items, CONFIG_ITEM_01010001, Record01010001);
  if (!EFI_ERROR(Status) && Setup != NULL) {
    UINT8 Select = Setup[SETUP_DXE_ITEM_01010001_SELECT];
    if (Select != 1 && Select != 2) {
      Select = Setup[SETUP_DXE_ITEM_01010001_FALLBACK] == 1 ? 1 : 0;
    }
    if (Select != 0) {
      UINT32 Word = ReadLe32(&Record01010001[ITEM_01010001_WORD_OFFSET]);
      if (Select == 1) {
        Word = (Word & ~(ITEM_01010001_BIT2 | ITEM_01010001_BIT3)) | ITEM_01010001_BIT1;
      } else {
        Word = (Word & ~ITEM_01010001_BIT3) | ITEM_01010001_BIT1 | ITEM_01010001_BIT2;
      }
      WriteLe32(&Record01010001[ITEM_01010001_WORD_OFFSET], Word);
      Items->WriteItem(Items, CONFIG_ITEM_01010001, Record01010001);
    }
  }

  UINT8 Record08010002[CONFIG_ITEM_08010002_SIZE] = {};
  Status = Items->ReadItem(Items, CONFIG_ITEM_08010002, Record08010002);
  if (!EFI_ERROR(Status) && Setup != NULL && Setup[SETUP_DXE_ITEM_08010002_ENABLE] == 1) {
    Record08010002[0] = (UINT8)((Record08010002[0] & 0x80u) | 0x01u |
                                ((Setup[SETUP_DXE_ITEM_08010002_BIT1] & 1u) << 1) |
                                ((Setup[SETUP_DXE_ITEM_08010002_BIT2] & 1u) << 2) |
                                ((Setup[SETUP_DXE_ITEM_08010002_BIT3] & 1u) << 3) |
                                ((Setup[SETUP_DXE_ITEM_08010002_BITS6_4] & 7u) << 4));
    Items->WriteItem(Items, CONFIG_ITEM_08010002, Record08010002);
  }

  UINT8 Record09010001[CONFIG_ITEM_09010001_SIZE] = {};
  Status = Items->ReadItem(Items, CONFIG_ITEM_09010001, Record09010001);
  if (EFI_ERROR(Status) || Setup == NULL || Setup[SETUP_DXE_ITEM_09010001_ENABLE] != 1) {
    return EFI_SUCCESS;
  }
  Record09010001[0] =
      (UINT8)((Record09010001[0] & 0xFEu) | (Setup[SETUP_DXE_ITEM_09010001_BIT0] & 1u));
  Record09010001[1] = Setup[SETUP_DXE_ITEM_09010001_BYTE1];
  Record09010001[2] = Setup[SETUP_DXE_ITEM_09010001_BYTE2];
  Items->WriteItem(Items, CONFIG_ITEM_09010001, Record09010001);

  for (UINT8 Position = 0; Position < ITEM_09010101_POSITIONS; Position++) {
    if (Setup[SETUP_DXE_ITEM_09010101_FIRST + Position] == 1) {
      UINT8 Record09010101[CONFIG_ITEM_09010101_BUFFER_SIZE] = {};
      Record09010101[0] = Position;
      Record09010101[1] = (UINT8)(ITEM_09010101_BASE_VALUE + 2 * Position);
      Items->WriteItem(Items, CONFIG_ITEM_09010101, Record09010101);
    }
  }
  return EFI_SUCCESS;
}

}  // extern "C"
