// GPIO programming: the board's pin table applied by read-modify-write to the chipset's GPIO
// registers, through the callback that the chipset module finds in the ChipsetPolicyHob.
#include "common/hw.h"
#include "common/platform.h"
#include "pei/board_pei.h"

// GPIO registers in I/O space, in the order they are read and written back.
#define GPIO_USE_SEL (GPIO_BASE + 0x00)
#define GP_IO_SEL (GPIO_BASE + 0x04)
#define GP_LVL (GPIO_BASE + 0x0C)
#define GPI_INV (GPIO_BASE + 0x2C)
#define GPIO_USE_SEL2 (GPIO_BASE + 0x30)
#define GP_IO_SEL2 (GPIO_BASE + 0x34)
#define GP_LVL2 (GPIO_BASE + 0x38)
#define GPIO_USE_SEL3 (GPIO_BASE + 0x40)
#define GP_IO_SEL3 (GPIO_BASE + 0x44)
#define GP_LVL3 (GPIO_BASE + 0x48)
#define GP_RST_SEL1 (GPIO_BASE + 0x60)
#define GP_RST_SEL2 (GPIO_BASE + 0x64)
#define GP_RST_SEL3 (GPIO_BASE + 0x68)

namespace {

constexpr UINT16 kGpioRegisters[] = {
    GPIO_USE_SEL,  GP_IO_SEL,  GP_LVL,  GPI_INV,     GPIO_USE_SEL2, GP_IO_SEL2, GP_LVL2,
    GPIO_USE_SEL3, GP_IO_SEL3, GP_LVL3, GP_RST_SEL1, GP_RST_SEL2,   GP_RST_SEL3};
constexpr UINT32 kGpioRegisterCount = sizeof(kGpioRegisters) / sizeof(kGpioRegisters[0]);
static_assert(kGpioRegisterCount == 13, "thirteen GPIO registers");

// Where each bank's registers sit among the working values; NoRegister: the bank has none.
constexpr UINT8 NoRegister = 0xFF;
struct GpioBankRegisters {
  UINT8 UseSelect;
  UINT8 IoSelect;
  UINT8 Level;
  UINT8 Invert;
  UINT8 ResetSelect;
};
constexpr GpioBankRegisters kGpioBanks[3] = {
    {0, 1, 2, 3, 10},           // GPIO 0-31
    {4, 5, 6, NoRegister, 11},  // GPIO 32-63
    {7, 8, 9, NoRegister, 12},  // GPIO 64 and above
};
static_assert(kGpioRegisters[kGpioBanks[0].Invert] == GPI_INV, "bank 0 invert register");
static_assert(kGpioRegisters[kGpioBanks[1].ResetSelect] == GP_RST_SEL2, "bank 1 reset register");
static_assert(kGpioRegisters[kGpioBanks[2].Level] == GP_LVL3, "bank 2 level register");

// One table word: GPIO number in bits 7:0, then the new value of its bit in each register.
enum GpioUse : UINT16 { GpioNative = 0, GpioMode = 1 };
enum GpioDirection : UINT16 { GpioOutput = 0, GpioInput = 1 };
enum GpioLevel : UINT16 { GpioLow = 0, GpioHigh = 1 };
enum GpioInvert : UINT16 { GpioNoInvert = 0, GpioInverted = 1 };
enum GpioReset : UINT16 { GpioResetDefault = 0, GpioResetAlternate = 1 };

#define GPIO_ENTRY_USE_BIT 8
#define GPIO_ENTRY_IO_BIT 9
#define GPIO_ENTRY_LEVEL_BIT 10
#define GPIO_ENTRY_INVERT_BIT 11
#define GPIO_ENTRY_RESET_BIT 12
#define GPIO_TABLE_END 0xFFFFu

constexpr UINT16 GpioEntry(UINT8 Gpio, GpioUse Use, GpioDirection Direction, GpioLevel Level,
                           GpioInvert Invert = GpioNoInvert, GpioReset Reset = GpioResetDefault) {
  return (UINT16)(Gpio | (Use << GPIO_ENTRY_USE_BIT) | (Direction << GPIO_ENTRY_IO_BIT) |
                  (Level << GPIO_ENTRY_LEVEL_BIT) | (Invert << GPIO_ENTRY_INVERT_BIT) |
                  (Reset << GPIO_ENTRY_RESET_BIT));
}

#define GPIO_TABLE_ENTRIES 23u

// The table as the chipset module hands it over: entries, the end word, then the count of words
// (end word included); the count word follows the table directly.
struct GpioInitTableLayout {
  UINT16 Entries[GPIO_TABLE_ENTRIES + 1];
  UINT16 Count;
};
static_assert(sizeof(GpioInitTableLayout) == 50, "24 table words and the count word");

constexpr GpioInitTableLayout GpioInitTable = {
    {
        GpioEntry(0, GpioMode, GpioOutput, GpioLow),
        GpioEntry(2, GpioMode, GpioOutput, GpioLow),
        GpioEntry(3, GpioMode, GpioOutput, GpioLow),
        GpioEntry(4, GpioMode, GpioOutput, GpioLow),
        GpioEntry(5, GpioMode, GpioOutput, GpioLow),
        GpioEntry(6, GpioMode, GpioInput, GpioLow),
        GpioEntry(7, GpioMode, GpioInput, GpioLow),
        GpioEntry(13, GpioNative, GpioOutput, GpioLow),
        GpioEntry(24, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(30, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(32, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(33, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(34, GpioMode, GpioInput, GpioLow),
        GpioEntry(35, GpioMode, GpioInput, GpioLow),
        GpioEntry(38, GpioMode, GpioInput, GpioLow),
        GpioEntry(39, GpioMode, GpioInput, GpioLow),
        GpioEntry(48, GpioMode, GpioInput, GpioLow),  // read by the settings sync in DXE
        GpioEntry(57, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(68, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(69, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(70, GpioMode, GpioOutput, GpioHigh),
        GpioEntry(71, GpioMode, GpioInput, GpioHigh),
        GpioEntry(72, GpioMode, GpioInput, GpioLow),
        GPIO_TABLE_END,
    },
    GPIO_TABLE_ENTRIES + 1,
};

// The board's table as raw words: the named entries above must produce exactly these.
constexpr UINT16 kGpioTableWords[GPIO_TABLE_ENTRIES + 1] = {
    0x0100, 0x0102, 0x0103, 0x0104, 0x0105, 0x0306, 0x0307, 0x000D, 0x0518, 0x051E, 0x0520, 0x0521,
    0x0322, 0x0323, 0x0326, 0x0327, 0x0330, 0x0539, 0x0544, 0x0545, 0x0546, 0x0747, 0x0348, 0xFFFF};

constexpr bool GpioTableMatchesWords() {
  for (UINT32 I = 0; I < GPIO_TABLE_ENTRIES + 1; I++) {
    if (GpioInitTable.Entries[I] != kGpioTableWords[I]) return false;
  }
  return true;
}
static_assert(GpioTableMatchesWords(), "GpioInitTable differs from the board's table words");
static_assert(GpioInitTable.Count == 0x0018, "count word holds 24");

inline void SetRegisterBit(UINT32* Value, UINT32 Bit, UINT16 Entry, UINT32 EntryBit) {
  *Value = (*Value & ~(1u << Bit)) | ((UINT32)((Entry >> EntryBit) & 1u) << Bit);
}

}  // namespace

extern "C" {

EFI_STATUS ProgramGpios(const UINT16* Table, UINT16 Count) {
  UINT32 Working[kGpioRegisterCount];
  for (UINT32 R = 0; R < kGpioRegisterCount; R++) {
    Working[R] = PortRead32(kGpioRegisters[R]);
  }

  // The last word of the table is its end marker and is not applied.
  INT32 Entries = (INT32)Count - 1;
  for (UINT16 I = 0; (INT32)I < Entries; I++) {
    UINT16 Entry = Table[I];
    UINT8 Gpio = (UINT8)(Entry & 0xFF);
    UINT32 Bit = Gpio % 32u;
    const GpioBankRegisters& Bank = kGpioBanks[Gpio < 32 ? 0 : (Gpio < 64 ? 1 : 2)];
    SetRegisterBit(&Working[Bank.UseSelect], Bit, Entry, GPIO_ENTRY_USE_BIT);
    SetRegisterBit(&Working[Bank.IoSelect], Bit, Entry, GPIO_ENTRY_IO_BIT);
    SetRegisterBit(&Working[Bank.Level], Bit, Entry, GPIO_ENTRY_LEVEL_BIT);
    if (Bank.Invert != NoRegister) {
      SetRegisterBit(&Working[Bank.Invert], Bit, Entry, GPIO_ENTRY_INVERT_BIT);
    }
    SetRegisterBit(&Working[Bank.ResetSelect], Bit, Entry, GPIO_ENTRY_RESET_BIT);
  }

  for (UINT32 R = 0; R < kGpioRegisterCount; R++) {
    PortWrite32(kGpioRegisters[R], Working[R]);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpioPolicyCallback(CONST EFI_PEI_SERVICES** PeiServices, UINT32 RequestCode) {
  if (RequestCode != GPIO_POLICY_REQUEST_PROGRAM) {
    return EFI_UNSUPPORTED;
  }
  return ProgramGpios(GpioInitTable.Entries, GpioInitTable.Count);
}

}  // extern "C"
