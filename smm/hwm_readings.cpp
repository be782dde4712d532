// Readings of the hardware monitor (SMBus device 0x28) in the units the SMBIOS probes carry:
// millivolts, revolutions per minute, tenths of a degree Celsius. Every register is read afresh,
// one SMBus transaction each; nothing is cached.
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

UINT8 ReadHwmRegister(UINT8 Register) {
  return SmbusHostReadByte(Register, HWMON_SMBUS_ADDRESS_READ);
}

void SetReadingFlag(UINT8 FlagBit, BOOLEAN Set) {
  UINT8 Mask = (UINT8)(1u << FlagBit);
  ReadingFlags = Set ? (UINT8)(ReadingFlags | Mask) : (UINT8)(ReadingFlags & ~Mask);
}

}  // namespace

UINT16 ReadHwmVoltage(UINT8 ChannelRegister, UINT16 Scale) {
  UINT16 High = ReadHwmRegister(ChannelRegister);
  UINT16 Low = (UINT16)(ReadHwmRegister(kRegVoltageLowBits) >> 6);
  UINT16 Sample = (UINT16)(High * 4 + Low);  // 0 to 1023
  return (UINT16)(Sample * Scale);
}

UINT16 ReadHwmFanSpeed(UINT8 CountRegister, UINT8 FlagBit) {
  UINT32 High = ReadHwmRegister(CountRegister);
  UINT32 Low = (UINT32)(ReadHwmRegister(kRegFanCountLowBits) >> 3);
  UINT32 Count = High * 32 + Low;  // 0 to 8191
  // A count of 0 means no measurement at all: reported as a failed reading, never divided by.
  UINT16 Speed = Count == 0 ? 0 : (UINT16)(kFanCountClock / Count);
  if (Speed <= kFanStalledRpm) {
    SetReadingFlag(FlagBit, TRUE);
    return kFanSpeedUnknown;
  }
  SetReadingFlag(FlagBit, FALSE);
  return Speed;
}

UINT16 ReadHwmTemperature(UINT8 Register, UINT8 FlagBit) {
  UINT16 Value = (UINT16)(ReadHwmRegister(Register) * 10);
  SetReadingFlag(FlagBit, Value >= kTemperatureCritical);
  return Value;
}

UINT16 ReadHwmVoltageV1(void) { return ReadHwmVoltage(kRegVoltageV1, kScaleV1); }
UINT16 ReadHwmVoltageV2(void) { return ReadHwmVoltage(kRegVoltageV2, kScaleV2); }
UINT16 ReadHwmVoltageV3(void) { return ReadHwmVoltage(kRegVoltageV3, kScaleV3); }
UINT16 ReadHwmVoltageV4(void) { return ReadHwmVoltage(kRegVoltageV4, kScaleV4); }
UINT16 ReadHwmFanSpeedF1(void) { return ReadHwmFanSpeed(kRegFanCount1, 0); }
UINT16 ReadHwmFanSpeedF2(void) { return ReadHwmFanSpeed(kRegFanCount2, 1); }
UINT16 ReadHwmTemperatureT1(void) { return ReadHwmTemperature(kRegTemperature1, 2); }
UINT16 ReadHwmTemperatureT2(void) { return ReadHwmTemperature(kRegTemperature2, 3); }
