// The board's SMBus devices, programmed when the SMBus PPI arrives: the clock generator, the
// hardware monitor (with temperature limits derived from the processor's temperature target) and
// the auxiliary device's timed pulse. Only writes; no status is examined and nothing is retried.
#include "common/hw.h"
#include "common/platform.h"
#include "pei/board_pei.h"

#define CLOCK_GENERATOR_ADDRESS 0x69u
#define HW_MONITOR_ADDRESS 0x28u
#define AUX_SMBUS_DEVICE_ADDRESS 0x21u

#define HW_MONITOR_BANK_SELECT 0x00u
#define AUX_PULSE_MICROSECONDS 10000u

namespace {

constexpr UINT8 ClockGeneratorBlock[] = {0x35, 0x83, 0xFF, 0xFF, 0xFC, 0x00, 0x00,
                                         0x26, 0x03, 0x25, 0xFD, 0x56, 0x0D};
static_assert(sizeof(ClockGeneratorBlock) == 13, "the clock generator takes a 13-byte block");

// Values filled in at run time; the table holds 0 in their place.
constexpr UINT8 kDerived = 0x00;

constexpr HwMonitorInitRecord HwMonitorInitTable[HW_MONITOR_INIT_RECORDS] = {
    {0x00, 0xFC, 0x80},      //  0
    {0x00, 0x70, 0x0C},      //  1
    {0x00, 0x60, 0x0C},      //  2
    {0x00, 0x61, 0x0C},      //  3
    {0x00, 0x68, 0x44},      //  4
    {0x00, 0x64, 0x21},      //  5
    {0x00, 0x22, 0x7D},      //  6
    {0x00, 0x23, 0x03},      //  7
    {0x00, 0x24, 0x03},      //  8
    {0x00, 0x25, 0x03},      //  9
    {0x00, 0x80, kDerived},  // 10 P1 = e
    {0x00, 0x81, kDerived},  // 11 P2 = e + s
    {0x00, 0x82, kDerived},  // 12 P3 = e + 2s
    {0x00, 0x83, kDerived},  // 13 P4 = m
    {0x00, 0x84, 0x78},      // 14
    {0x00, 0x85, kDerived},  // 15 L1
    {0x00, 0x86, kDerived},  // 16 L2
    {0x00, 0x87, kDerived},  // 17 L3
    {0x00, 0x88, kDerived},  // 18 L4
    {0x00, 0x90, kDerived},  // 19 P1
    {0x00, 0x91, kDerived},  // 20 P2
    {0x00, 0x92, kDerived},  // 21 P3
    {0x00, 0x93, kDerived},  // 22 P4
    {0x00, 0x94, 0x78},      // 23
    {0x00, 0x95, kDerived},  // 24 L1
    {0x00, 0x96, kDerived},  // 25 L2
    {0x00, 0x97, kDerived},  // 26 L3
    {0x00, 0x98, kDerived},  // 27 L4
    {0x00, 0x74, 0x00},      // 28
    {0x00, 0x75, 0x00},      // 29
    {0x00, 0x77, 0x01},      // 30
    {0x00, 0x63, 0x6F},      // 31
    {0x00, 0x6D, 0x08},      // 32
    {0x00, 0x6E, 0x05},      // 33
    {0x00, 0x6F, 0x05},      // 34
    {0x01, 0x01, 0x91},      // 35
    {0x01, 0x02, 0x02},      // 36
    {0x01, 0x03, 0x30},      // 37
    {0x01, 0x04, 0x01},      // 38
    {0x01, 0x09, kDerived},  // 39 T
    {0x01, 0x0A, kDerived},  // 40 T
    {0x01, 0x00, 0x81},      // 41 register 0x00 itself
    {0x00, 0x00, 0x00},      // 42 leaves bank 0 selected
};
static_assert(sizeof(HwMonitorInitTable) == 129, "43 three-byte records");

// The two groups of derived temperature values and the processor-target copies.
constexpr UINT32 kTemperatureGroups[] = {10, 19};  // P1..P4, 0x78, L1..L4 from here
constexpr UINT32 kTargetRecords[] = {39, 40};
static_assert(HwMonitorInitTable[10].Register == 0x80 && HwMonitorInitTable[18].Register == 0x88,
              "first temperature group");
static_assert(HwMonitorInitTable[19].Register == 0x90 && HwMonitorInitTable[27].Register == 0x98,
              "second temperature group");
static_assert(HwMonitorInitTable[39].Bank == 1 && HwMonitorInitTable[39].Register == 0x09 &&
                  HwMonitorInitTable[40].Register == 0x0A,
              "target records");

// Level sets chosen by MonitorLevelSet.
constexpr UINT8 kLevelsDefault[4] = {35, 60, 85, 102};
constexpr UINT8 kLevelsAlternate[4] = {0, 35, 72, 102};

#define TEMPERATURE_STEP_AT_85 1u
#define TEMPERATURE_STEP 5u

EFI_PEI_SMBUS_PPI* LocateSmbus(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_SMBUS_PPI* Smbus = NULL;
  if (EFI_ERROR(
          (*PeiServices)->LocatePpi(PeiServices, &gEfiPeiSmbusPpiGuid, 0, NULL, (VOID**)&Smbus))) {
    return NULL;
  }
  return Smbus;
}

void SmbusWriteByte(CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_SMBUS_PPI* Smbus, UINT8 Address,
                    UINT8 Command, UINT8 Value) {
  EFI_SMBUS_DEVICE_ADDRESS Device = {};
  Device.SmbusDeviceAddress = Address;
  UINTN Length = 1;
  Smbus->Execute(PeiServices, Smbus, Device, Command, EfiSmbusWriteByte, FALSE, &Length, &Value);
}

}  // namespace

extern "C" {

EFI_STATUS ProgramClockGenerator(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_SMBUS_PPI* Smbus = LocateSmbus(PeiServices);
  if (Smbus == NULL) {
    return EFI_SUCCESS;
  }
  // The PPI's buffer is not const; the block goes through a stack copy, as the image's data is
  // never handed out for writing.
  UINT8 Block[sizeof(ClockGeneratorBlock)];
  for (UINT32 I = 0; I < sizeof(Block); I++) {
    Block[I] = ClockGeneratorBlock[I];
  }
  EFI_SMBUS_DEVICE_ADDRESS Device = {};
  Device.SmbusDeviceAddress = CLOCK_GENERATOR_ADDRESS;
  UINTN Length = sizeof(Block);
  Smbus->Execute(PeiServices, Smbus, Device, 0x00, EfiSmbusWriteBlock, FALSE, &Length, Block);
  return EFI_SUCCESS;
}

EFI_STATUS ProgramHwMonitor(CONST EFI_PEI_SERVICES** PeiServices, UINT8 MonitorLevelSet,
                            UINT8 MonitorTempMargin) {
  // Temperature target T and offset X; all arithmetic below is unsigned 8-bit and wraps.
  UINT32 TargetMsr = (UINT32)ReadMsr(MSR_TEMPERATURE_TARGET);
  UINT8 Target = (UINT8)(TargetMsr >> 16);
  UINT8 Offset = (UINT8)(TargetMsr >> 8);
  UINT8 First = (UINT8)(Target - Offset - MonitorTempMargin - 1);
  UINT8 Guard = (UINT8)(((UINT32)Offset * 75u) / 100u);  // truncates
  UINT8 Max = (UINT8)(First + Guard);
  UINT8 Step = (UINT8)(Target == 85 ? TEMPERATURE_STEP_AT_85 : TEMPERATURE_STEP);
  const UINT8* Levels = MonitorLevelSet == 0 ? kLevelsDefault : kLevelsAlternate;

  HwMonitorInitRecord Table[HW_MONITOR_INIT_RECORDS];
  for (UINT32 I = 0; I < HW_MONITOR_INIT_RECORDS; I++) {
    Table[I] = HwMonitorInitTable[I];
  }
  for (UINT32 Group : kTemperatureGroups) {
    Table[Group + 0].Value = First;
    Table[Group + 1].Value = (UINT8)(First + Step);
    Table[Group + 2].Value = (UINT8)(First + 2 * Step);
    Table[Group + 3].Value = Max;
    for (UINT32 L = 0; L < 4; L++) {
      Table[Group + 5 + L].Value = Levels[L];
    }
  }
  for (UINT32 Record : kTargetRecords) {
    Table[Record].Value = Target;
  }

  EFI_PEI_SMBUS_PPI* Smbus = LocateSmbus(PeiServices);
  if (Smbus == NULL) {
    return EFI_SUCCESS;
  }
  for (UINT32 I = 0; I < HW_MONITOR_INIT_RECORDS; I++) {
    SmbusWriteByte(PeiServices, Smbus, HW_MONITOR_ADDRESS, HW_MONITOR_BANK_SELECT, Table[I].Bank);
    SmbusWriteByte(PeiServices, Smbus, HW_MONITOR_ADDRESS, Table[I].Register, Table[I].Value);
  }
  return EFI_SUCCESS;
}

// A pulse of bit 5 of register 0x64, framed by writes to register 0x7F.
EFI_STATUS ProgramAuxSmbusDevice(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_SMBUS_PPI* Smbus = LocateSmbus(PeiServices);
  if (Smbus == NULL) {
    return EFI_SUCCESS;
  }
  SmbusWriteByte(PeiServices, Smbus, AUX_SMBUS_DEVICE_ADDRESS, 0x7F, 0x3A);
  SmbusWriteByte(PeiServices, Smbus, AUX_SMBUS_DEVICE_ADDRESS, 0x7F, 0xC4);
  SmbusWriteByte(PeiServices, Smbus, AUX_SMBUS_DEVICE_ADDRESS, 0x64, 0x20);
  PmTimerDelay(AUX_PULSE_MICROSECONDS, PM_BASE);
  SmbusWriteByte(PeiServices, Smbus, AUX_SMBUS_DEVICE_ADDRESS, 0x64, 0x00);
  SmbusWriteByte(PeiServices, Smbus, AUX_SMBUS_DEVICE_ADDRESS, 0x7F, 0xED);
  return EFI_SUCCESS;
}

}  // extern "C"
