// Readings of the hardware monitor (SMBus device 0x28) in the units the SMBIOS probes carry:
// millivolts, revolutions per minute, tenths of a degree Celsius. Every register is read afresh,
// one SMBus transaction each; nothing is cached. A reading whose register could not be read (the
// controller belonged to another owner) reports the error and changes neither its value nor its
// flag, so the probes keep what the last refresh gave them.
#include "common/smbus_host.h"
#include "smm/hwmon_smm.h"

UINT8 ReadingFlags = 0;

namespace {

// Hardware monitor registers (bank 0).
constexpr UINT8 kRegVoltageV1 = 0x0A;
constexpr UINT8 kRegVoltageV2 = 0x09;
constexpr UINT8 kRegVoltageV3 = 0x0D;
constexpr UINT8 kRegVoltageV4 = 0x0E;
constexpr UINT8 kRegVoltageLowBits = 0x0F;  // bits 7:6: low 2 bits of every voltage sample
constexpr UINT8 kRegFanCount1 = 0x10;
constexpr UINT8 kRegFanCount2 = 0x11;
constexpr UINT8 kRegFanCountLowBits = 0x13;  // bits 7:3: low 5 bits of both fan counts
constexpr UINT8 kRegTemperature1 = 0x06;
constexpr UINT8 kRegTemperature2 = 0x01;

// Millivolts per step of each 10-bit voltage sample (the board's input dividers).
constexpr UINT16 kScaleV1 = 2;
constexpr UINT16 kScaleV2 = 4;
constexpr UINT16 kScaleV3 = 32;
constexpr UINT16 kScaleV4 = 4;

// Fan speed = kFanCountClock / count. A speed of kFanStalledRpm or less is a stopped or missing
// fan, published as kFanSpeedUnknown (the value SMBIOS reserves for "not available").
constexpr UINT32 kFanCountClock = 1350000;
constexpr UINT16 kFanStalledRpm = 165;
constexpr UINT16 kFanSpeedUnknown = 0x8000;

// A temperature of 90.0 degrees Celsius or more (in the reading's unit, tenths of a degree) marks
// its probe Critical; a lower reading marks it OK again.
constexpr UINT16 kTemperatureCritical = 900;

BOOLEAN ReadHwmRegister(UINT8 Register, UINT8* Value) {
  return SmbusHostReadByte(Register, HWMON_SMBUS_ADDRESS_READ, Value);
}

void SetReadingFlag(UINT8 FlagBit, BOOLEAN Set) {
  UINT8 Mask = (UINT8)(1u << FlagBit);
  ReadingFlags = Set ? (UINT8)(ReadingFlags | Mask) : (UINT8)(ReadingFlags & ~Mask);
}

}  // namespace

BOOLEAN ReadHwmVoltage(UINT8 ChannelRegister, UINT16 Scale, UINT16* Value) {
  UINT8 High;
  UINT8 LowBits;
  if (!ReadHwmRegister(ChannelRegister, &High) || !ReadHwmRegister(kRegVoltageLowBits, &LowBits)) {
    return FALSE;
  }
  UINT16 Sample = (UINT16)(High * 4 + (LowBits >> 6));  // 0 to 1023
  *Value = (UINT16)(Sample * Scale);
  return TRUE;
}

BOOLEAN ReadHwmFanSpeed(UINT8 CountRegister, UINT8 FlagBit, UINT16* Value) {
  UINT8 High;
  UINT8 LowBits;
  if (!ReadHwmRegister(CountRegister, &High) || !ReadHwmRegister(kRegFanCountLowBits, &LowBits)) {
    return FALSE;
  }
  UINT32 Count = (UINT32)High * 32 + (UINT32)(LowBits >> 3);  // 0 to 8191
  // A count of 0 means no measurement at all: reported as a failed reading, never divided by.
  UINT16 Speed = Count == 0 ? 0 : (UINT16)(kFanCountClock / Count);
  if (Speed <= kFanStalledRpm) {
    SetReadingFlag(FlagBit, TRUE);
    *Value = kFanSpeedUnknown;
    return TRUE;
  }
  SetReadingFlag(FlagBit, FALSE);
  *Value = Speed;
  return TRUE;
}

BOOLEAN ReadHwmTemperature(UINT8 Register, UINT8 FlagBit, UINT16* Value) {
  UINT8 Degrees;
  if (!ReadHwmRegister(Register, &Degrees)) {
    return FALSE;
  }
  *Value = (UINT16)(Degrees * 10);
  SetReadingFlag(FlagBit, *Value >= kTemperatureCritical);
  return TRUE;
}

BOOLEAN ReadHwmVoltageV1(UINT16* Value) { return ReadHwmVoltage(kRegVoltageV1, kScaleV1, Value); }
BOOLEAN ReadHwmVoltageV2(UINT16* Value) { return ReadHwmVoltage(kRegVoltageV2, kScaleV2, Value); }
BOOLEAN ReadHwmVoltageV3(UINT16* Value) { return ReadHwmVoltage(kRegVoltageV3, kScaleV3, Value); }
BOOLEAN ReadHwmVoltageV4(UINT16* Value) { return ReadHwmVoltage(kRegVoltageV4, kScaleV4, Value); }
BOOLEAN ReadHwmFanSpeedF1(UINT16* Value) { return ReadHwmFanSpeed(kRegFanCount1, 0, Value); }
BOOLEAN ReadHwmFanSpeedF2(UINT16* Value) { return ReadHwmFanSpeed(kRegFanCount2, 1, Value); }
BOOLEAN ReadHwmTemperatureT1(UINT16* Value) { return ReadHwmTemperature(kRegTemperature1, 2, Value); }
BOOLEAN ReadHwmTemperatureT2(UINT16* Value) { return ReadHwmTemperature(kRegTemperature2, 3, Value); }
