// smbus_sync_dxe: keeps eight "Setup" bytes and the registers of the settings device at SMBus
// address 0x4E in step, records the board status in "Setup" byte 238 and stores the record back.
// All the work is done once per boot, in the entry point; the driver installs and registers
// nothing.
//
// Direction of the synchronization, chosen by the SetupPushFlag cell of the extended CMOS bank:
//   normal run (flag not 1): the device is the source. Its registers are read, the values a field
//     can carry are copied into Setup, then the fields are written back to the device;
//   push run (flag 1): Setup is the source. The flag is cleared and the fields are written to the
//     device without reading it first.
//
// Nothing may be lost on the way, and no byte without a defined origin may reach the device:
//   - without the SMBus host-controller protocol no transfer is possible: the device is left
//     alone and a pending push request stays set for a later boot;
//   - a "Setup" that was not read whole (missing, larger than the record, any other error) is
//     never stored back, since that would replace the user's settings, and is not used to write
//     the device either;
//   - the transfer byte only ever holds a value of this run (a register read that delivered, or a
//     field loaded into it); while it holds none, nothing is sent and nothing is copied from it;
//   - a register read that fails leaves the transfer byte as it was, and its field keeps its
//     value: only a value read from a register is copied into that register's field, and R3
//     counts only when register 0x03 was read;
//   - a push run has read nothing, so until a field of this run has loaded the transfer byte, a
//     register whose field holds no carried value is left as it is. Once a field has loaded it,
//     the write phase runs as in a normal run: a field without a carried value sends the byte as
//     the previous write left it. Register 0x03 has no Setup field and no R3 to write back, so a
//     push run does not write it;
//   - a "Setup" shorter than the record leaves the fields at or beyond its end without a value
//     (the buffer's zeros were never read): such a field is never loaded into the transfer byte
//     until a register read of this run has copied a value into it, so a push run with a short
//     "Setup" does not overwrite the device with zeros.
#include "common/efi/efi.h"
#include "common/hw.h"
#include "common/mailbox.h"
#include "common/platform.h"
#include "common/setup_record.h"

// The settings device on the SMBus (7-bit address; 0x9C on the wire for writes).
#define SETTINGS_DEVICE_ADDRESS 0x4Eu

// Register 0x03 is read last in a normal run; a value R3 of 1 to 8 is written back to it.
#define SETTINGS_REG_03 0x03u
#define SETTINGS_REG_03_FIRST_VALUE 1u
#define SETTINGS_REG_03_LAST_VALUE 8u

// GPIO 48's level: bit 0 of the third byte of GP_LVL2 (GpioBase + 0x38).
#define GPIO_GP_LVL2 (GPIO_BASE + 0x38u)
#define GPIO48_LEVEL_PORT (GPIO_GP_LVL2 + 2u)
#define GPIO48_LEVEL_BIT 0x01u

// Board status rule: mailbox values up to 15 are stored as they are while GPIO 48 is high; while it
// is low, bit 0 gives 16, and bits 0 and 2 together give 17.
#define BOARD_STATUS_HIGHEST_DIRECT 15u
#define BOARD_STATUS_BIT0 0x01u
#define BOARD_STATUS_BITS_0_2 0x05u
#define BOARD_STATUS_BIT0_SET 16u
#define BOARD_STATUS_BITS_0_2_SET 17u

// ExtendedCmosAccess directions.
#define CMOS_ACCESS_READ 1u
#define CMOS_ACCESS_WRITE 0u
#define SETUP_PUSH_REQUESTED 1u

// The values a Setup field and its register carry: 0 up to the named highest value.
typedef enum : UINT8 {
  CarriesZeroOrOne = 1,
  CarriesZeroToTwo = 2,
  CarriesAnyByte = 0xFF,
} CARRIED_VALUES;

typedef struct {
  UINT8 Register;
  UINT16 SetupOffset;
  CARRIED_VALUES Carried;
} SETTINGS_REGISTER_MIRROR;

// Register and field map, in the order of both the read phase and the write phase.
static constexpr SETTINGS_REGISTER_MIRROR SettingsRegisterMap[] = {
    // register  Setup byte              values carried
    {0x04, SETUP_SETTINGS_REG_04, CarriesZeroOrOne},
    {0x05, SETUP_SETTINGS_REG_05, CarriesZeroToTwo},
    {0x06, SETUP_SETTINGS_REG_06, CarriesZeroOrOne},
    {0x07, SETUP_SETTINGS_REG_07, CarriesZeroOrOne},
    {0x08, SETUP_SETTINGS_REG_08, CarriesZeroOrOne},
    {0x0D, SETUP_SETTINGS_REG_0D, CarriesZeroOrOne},
    {0x0A, SETUP_SETTINGS_REG_0A, CarriesAnyByte},
    {0x0B, SETUP_SETTINGS_REG_0B, CarriesAnyByte},
};

#define SETTINGS_REGISTER_COUNT (sizeof(SettingsRegisterMap) / sizeof(SettingsRegisterMap[0]))
static_assert(SETTINGS_REGISTER_COUNT == 8, "eight Setup fields mirror the settings device");

static constexpr bool SettingsMapIsSound() {
  for (UINTN i = 0; i < SETTINGS_REGISTER_COUNT; i++) {
    const SETTINGS_REGISTER_MIRROR& Entry = SettingsRegisterMap[i];
    // The fields are bytes 228 to 235, one each, in map order.
    if (Entry.SetupOffset != SETUP_SETTINGS_REG_04 + i || Entry.SetupOffset >= SETUP_RECORD_SIZE) {
      return false;
    }
    if (Entry.Register == SETTINGS_REG_03 || Entry.SetupOffset == SETUP_BOARD_STATUS) {
      return false;
    }
    for (UINTN j = 0; j < i; j++) {
      if (SettingsRegisterMap[j].Register == Entry.Register) {
        return false;
      }
    }
  }
  return true;
}
static_assert(SettingsMapIsSound(), "settings map: fields 228-235 in order, registers distinct");
static_assert(SETUP_BOARD_STATUS < SETUP_RECORD_SIZE, "board status byte inside the record");

static inline BOOLEAN IsCarried(UINT8 Value, CARRIED_VALUES Carried) { return Value <= Carried; }

// -------------------------------------------------------------------------------------------------
// Module state

static EFI_HANDLE mImageHandle;
static EFI_SYSTEM_TABLE* mSystemTable;
static EFI_BOOT_SERVICES* mBootServices;
static EFI_RUNTIME_SERVICES* mRuntimeServices;
static EFI_SMBUS_HC_PROTOCOL* mSmbusHc;
// The "Setup" record; zero until GetVariable fills it.
static UINT8 mSetupBuffer[SETUP_RECORD_SIZE];

// The one byte every register transfer of a run goes through, and whether it holds a value of this
// run yet.
typedef struct {
  UINT8 Value;
  BOOLEAN Defined;
} TRANSFER_BYTE;

// -------------------------------------------------------------------------------------------------
// Device and CMOS access

// One byte-data transfer with the settings device. *Value is sent by a write; a read delivers the
// register's value into it. A write, or a read that does not deliver, leaves *Value as it was.
extern "C" EFI_STATUS SmbusByteTransfer(UINT8 Register, UINT8* Value, BOOLEAN Write) {
  if (mSmbusHc == NULL || Value == NULL) {
    return EFI_UNSUPPORTED;
  }
  EFI_SMBUS_DEVICE_ADDRESS Address = {};
  Address.SmbusDeviceAddress = SETTINGS_DEVICE_ADDRESS;
  UINT8 Buffer = *Value;
  UINTN Length = 1;
  EFI_STATUS Status =
      mSmbusHc->Execute(mSmbusHc, Address, Register, Write ? EfiSmbusWriteByte : EfiSmbusReadByte,
                        FALSE, &Length, &Buffer);
  *Value = Buffer;
  return Status;
}

// Reads (Direction 1) or writes (any other Direction) one byte of the extended CMOS bank. Indices
// outside 128-255 are refused before any port is touched.
extern "C" EFI_STATUS ExtendedCmosAccess(UINT8 Direction, UINT16 Index, UINT8* Value) {
  if (Index < CMOS_EXT_FIRST_INDEX || Index > CMOS_EXT_LAST_INDEX || Value == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  PortWrite8(CMOS_EXT_INDEX_PORT, (UINT8)Index);
  if (Direction == CMOS_ACCESS_READ) {
    *Value = PortRead8(CMOS_EXT_DATA_PORT);
  } else {
    PortWrite8(CMOS_EXT_DATA_PORT, *Value);
  }
  return EFI_SUCCESS;
}

// -------------------------------------------------------------------------------------------------
// The run

// Normal run, read phase: each register in map order, then register 0x03. A field that receives a
// register's value holds a value from then on. Returns whether R3 was read.
static BOOLEAN ReadSettingsDevice(TRANSFER_BYTE* Transfer, BOOLEAN* FieldHasValue, UINT8* R3) {
  for (UINTN i = 0; i < SETTINGS_REGISTER_COUNT; i++) {
    const SETTINGS_REGISTER_MIRROR& Entry = SettingsRegisterMap[i];
    if (EFI_ERROR(SmbusByteTransfer(Entry.Register, &Transfer->Value, FALSE))) {
      continue;  // the transfer byte and the field keep what they hold
    }
    Transfer->Defined = TRUE;
    if (IsCarried(Transfer->Value, Entry.Carried)) {
      mSetupBuffer[Entry.SetupOffset] = Transfer->Value;
      FieldHasValue[i] = TRUE;
    }
  }
  if (EFI_ERROR(SmbusByteTransfer(SETTINGS_REG_03, &Transfer->Value, FALSE))) {
    return FALSE;
  }
  Transfer->Defined = TRUE;
  *R3 = Transfer->Value;
  return TRUE;
}

// Write phase: each register in map order. A field holding a carried value is loaded first;
// otherwise the transfer byte is sent as the previous transfer left it. While the byte holds no
// value of this run (a push run before its first carried field), the register is left alone.
// FieldHasValue[i] tells whether field i holds a value of the record or of a register read.
static VOID WriteSettingsDevice(TRANSFER_BYTE* Transfer, const BOOLEAN* FieldHasValue) {
  for (UINTN i = 0; i < SETTINGS_REGISTER_COUNT; i++) {
    const SETTINGS_REGISTER_MIRROR& Entry = SettingsRegisterMap[i];
    UINT8 Field = mSetupBuffer[Entry.SetupOffset];
    if (FieldHasValue[i] && IsCarried(Field, Entry.Carried)) {
      Transfer->Value = Field;
      Transfer->Defined = TRUE;
    }
    if (!Transfer->Defined) {
      continue;  // nothing of this run to send
    }
    SmbusByteTransfer(Entry.Register, &Transfer->Value, TRUE);
  }
}

// Setup byte 238 from GPIO 48's level and mailbox byte 0x4FC (read twice while GPIO 48 is low).
static VOID RecordBoardStatus(VOID) {
  UINT8 Level = PortRead8(GPIO48_LEVEL_PORT);
  UINT8 Mailbox = MemRead8(MAILBOX_BOARD_STATUS);
  if ((Level & GPIO48_LEVEL_BIT) != 0) {
    if (Mailbox <= BOARD_STATUS_HIGHEST_DIRECT) {
      mSetupBuffer[SETUP_BOARD_STATUS] = Mailbox;
    }
    return;
  }
  if ((Mailbox & BOARD_STATUS_BIT0) != 0) {
    mSetupBuffer[SETUP_BOARD_STATUS] = BOARD_STATUS_BIT0_SET;
  }
  Mailbox = MemRead8(MAILBOX_BOARD_STATUS);
  if ((Mailbox & BOARD_STATUS_BITS_0_2) == BOARD_STATUS_BITS_0_2) {
    mSetupBuffer[SETUP_BOARD_STATUS] = BOARD_STATUS_BITS_0_2_SET;
  }
}

extern "C" EFI_STATUS EFIAPI SmbusSyncEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (mSystemTable == NULL) {
    mImageHandle = ImageHandle;
    mSystemTable = SystemTable;
    mBootServices = SystemTable->BootServices;
    mRuntimeServices = SystemTable->RuntimeServices;
  }

  VOID* Interface = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmbusHcProtocolGuid, NULL, &Interface);
  mSmbusHc = EFI_ERROR(Status) ? NULL : (EFI_SMBUS_HC_PROTOCOL*)Interface;

  UINTN DataSize = SETUP_RECORD_SIZE;
  Status = mRuntimeServices->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, NULL, &DataSize,
                                         mSetupBuffer);
  // Read whole: the core reported success and a size that fits the record. Anything else is never
  // stored back and never used as a source for the device.
  BOOLEAN SetupRead = !EFI_ERROR(Status) && DataSize != 0 && DataSize <= SETUP_RECORD_SIZE;

  UINT8 PushFlag = 0;
  ExtendedCmosAccess(CMOS_ACCESS_READ, CMOS_SETUP_PUSH_FLAG, &PushFlag);

  if (mSmbusHc != NULL && SetupRead) {
    TRANSFER_BYTE Transfer = {0, FALSE};
    BOOLEAN PushRun = PushFlag == SETUP_PUSH_REQUESTED;
    UINT8 R3 = 0;
    BOOLEAN R3Read = FALSE;
    // Fields inside the variable as it was read hold the record's values; the others hold none.
    BOOLEAN FieldHasValue[SETTINGS_REGISTER_COUNT];
    for (UINTN i = 0; i < SETTINGS_REGISTER_COUNT; i++) {
      FieldHasValue[i] = SettingsRegisterMap[i].SetupOffset < DataSize;
    }
    if (PushRun) {
      UINT8 Cleared = 0;
      ExtendedCmosAccess(CMOS_ACCESS_WRITE, CMOS_SETUP_PUSH_FLAG, &Cleared);
    } else {
      R3Read = ReadSettingsDevice(&Transfer, FieldHasValue, &R3);
    }
    WriteSettingsDevice(&Transfer, FieldHasValue);
    if (R3Read && R3 >= SETTINGS_REG_03_FIRST_VALUE && R3 <= SETTINGS_REG_03_LAST_VALUE) {
      Transfer.Value = R3;
      SmbusByteTransfer(SETTINGS_REG_03, &Transfer.Value, TRUE);
    }
  }

  if (SetupRead) {
    RecordBoardStatus();
    mRuntimeServices->SetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid,
                                  SETUP_VARIABLE_ATTRIBUTES, DataSize, mSetupBuffer);
  }
  return EFI_SUCCESS;
}
