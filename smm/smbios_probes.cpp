// The eight SMBIOS probe structures that carry the hardware monitor's readings, found by handle in
// the structure table whose address and length platform code leaves in the low-memory mailbox.
//
// The mailbox is ordinary memory that code outside SMM can write, so the table is untrusted input:
// it is used only when it lies wholly outside SMRAM and below 4 GiB, the walk never reads outside
// it nor past its first 64 KiB, a structure that does not end inside that window ends the walk with
// nothing found, and a field is written only when all of its bytes lie inside the window. The table
// is reached through the physical memory accessors only.
#include "common/hw.h"
#include "common/mailbox.h"
#include "smm/hwmon_smm.h"

namespace {

// Structure field offsets.
constexpr UINT8 kProbeLocationAndStatus = 0x05;  // Voltage and Temperature Probe
constexpr UINT8 kProbeMaximumValue = 0x06;
constexpr UINT8 kProbeMinimumValue = 0x08;
constexpr UINT8 kProbeNominalValue = 0x14;
constexpr UINT8 kCoolingDeviceTypeAndStatus = 0x06;  // Cooling Device
constexpr UINT8 kCoolingNominalSpeed = 0x0C;

// Status bytes: status in bits 7:5 (2 Unknown, 3 OK, 5 Critical), location or device type in bits
// 4:0 (3 Processor, or Fan for a cooling device; 7 Motherboard).
constexpr UINT8 kOkProcessor = 0x63;
constexpr UINT8 kOkMotherboard = 0x67;
constexpr UINT8 kOkFan = 0x63;
constexpr UINT8 kUnknownFan = 0x43;
constexpr UINT8 kCriticalProcessor = 0xA3;
constexpr UINT8 kCriticalMotherboard = 0xA7;

// The 12 V probe's limits, in millivolts (12 V +/- 5 %).
constexpr UINT16 kTwelveVoltProbeHandle = 19;
constexpr UINT16 kTwelveVoltMaximum = 12600;
constexpr UINT16 kTwelveVoltMinimum = 11400;

// Voltage probes publish their status with their value. Cooling devices and temperature probes
// take theirs from ReadingFlags once both readings of their kind are taken.
enum ProbeGroup : UINT8 { kVoltages, kFans, kTemperatures };

struct ProbeEntry {
  UINT16 Handle;
  HWM_READING Read;
  ProbeGroup Group;
  UINT8 ValueOffset;
  UINT8 StatusOffset;
  UINT8 Status;         // status byte while the flag is clear
  UINT8 FlaggedStatus;  // status byte while the flag is set
  UINT8 Flag;           // mask in ReadingFlags, 0 for none
};

constexpr ProbeEntry Probe(UINT16 Handle, HWM_READING Read, ProbeGroup Group, UINT8 ValueOffset,
                           UINT8 StatusOffset, UINT8 Status, UINT8 FlaggedStatus = 0,
                           UINT8 Flag = 0) {
  return {Handle, Read, Group, ValueOffset, StatusOffset, Status, FlaggedStatus, Flag};
}

// The probe map, in refresh order.
constexpr ProbeEntry kProbeMap[] = {
    // Voltage probes: V1 core (processor), V2 3.3 V, V3 12 V, V4 5 V (motherboard).
    Probe(13, ReadHwmVoltageV1, kVoltages, kProbeNominalValue, kProbeLocationAndStatus,
          kOkProcessor),
    Probe(16, ReadHwmVoltageV2, kVoltages, kProbeNominalValue, kProbeLocationAndStatus,
          kOkMotherboard),
    Probe(19, ReadHwmVoltageV3, kVoltages, kProbeNominalValue, kProbeLocationAndStatus,
          kOkMotherboard),
    Probe(22, ReadHwmVoltageV4, kVoltages, kProbeNominalValue, kProbeLocationAndStatus,
          kOkMotherboard),
    // Cooling devices: fans 1 and 2; Unknown while the fan reading fails.
    Probe(28, ReadHwmFanSpeedF1, kFans, kCoolingNominalSpeed, kCoolingDeviceTypeAndStatus, kOkFan,
          kUnknownFan, READING_FLAG_FAN1_FAILED),
    Probe(34, ReadHwmFanSpeedF2, kFans, kCoolingNominalSpeed, kCoolingDeviceTypeAndStatus, kOkFan,
          kUnknownFan, READING_FLAG_FAN2_FAILED),
    // Temperature probes: T1 processor, T2 motherboard; Critical while hot.
    Probe(25, ReadHwmTemperatureT1, kTemperatures, kProbeNominalValue, kProbeLocationAndStatus,
          kOkProcessor, kCriticalProcessor, READING_FLAG_TEMP1_CRITICAL),
    Probe(31, ReadHwmTemperatureT2, kTemperatures, kProbeNominalValue, kProbeLocationAndStatus,
          kOkMotherboard, kCriticalMotherboard, READING_FLAG_TEMP2_CRITICAL),
};
constexpr UINTN kProbeCount = sizeof(kProbeMap) / sizeof(kProbeMap[0]);
static_assert(kProbeCount == 8, "four voltages, two fans, two temperatures");
static_assert(kProbeMap[0].Group == kVoltages && kProbeMap[4].Group == kFans &&
                  kProbeMap[6].Group == kTemperatures && kProbeMap[7].Group == kTemperatures,
              "probes of one group are next to each other");

// The part of the table a lookup walks, as the mailbox describes it at that lookup: [Start, End).
struct SmbiosTable {
  UINT64 Start;
  UINT64 End;
};

// A structure found by a lookup, with the end of the table it was found in.
struct ProbeLocation {
  UINT32 Address;  // 0: not found; nothing is written
  UINT64 TableEnd;
};

// Reads the mailbox and decides whether the table may be used at all.
BOOLEAN LocateSmbiosTable(SmbiosTable* Table) {
  UINT32 Address = MemRead32(MAILBOX_SMBIOS_TABLE_ADDRESS);
  UINT32 Length = MemRead32(MAILBOX_SMBIOS_TABLE_LENGTH);
  if (Length == 0) {
    return FALSE;
  }
  UINT64 End = (UINT64)Address + Length;  // below 2^33: no wrap in 64 bits
  // Structure addresses are 32-bit: a table reaching past 4 GiB would hand out truncated addresses.
  if (End > 0x100000000ull) {
    return FALSE;
  }
  if (!RangeOutsideSmram(Address, Length)) {
    return FALSE;
  }
  Table->Start = Address;
  Table->End = Length > SMBIOS_TABLE_WALK_LIMIT ? (UINT64)Address + SMBIOS_TABLE_WALK_LIMIT : End;
  return TRUE;
}

ProbeLocation LocateProbe(UINT16 Handle) {
  ProbeLocation Location = {0, 0};
  Location.Address = FindSmbiosStructure(Handle, &Location.TableEnd);
  return Location;
}

void WriteField8(const ProbeLocation& Location, UINT8 Offset, UINT8 Value) {
  if (Location.Address != 0 && (UINT64)Location.Address + Offset + 1 <= Location.TableEnd) {
    MemWrite8(Location.Address + Offset, Value);
  }
}

void WriteField16(const ProbeLocation& Location, UINT8 Offset, UINT16 Value) {
  if (Location.Address != 0 && (UINT64)Location.Address + Offset + 2 <= Location.TableEnd) {
    MemWrite16(Location.Address + Offset, Value);
  }
}

UINT8 StatusOf(const ProbeEntry& Entry) {
  return (ReadingFlags & Entry.Flag) != 0 ? Entry.FlaggedStatus : Entry.Status;
}

}  // namespace

UINT32 SmbiosStructureSize(UINT64 Structure, UINT64 TableEnd) {
  if (Structure >= TableEnd || TableEnd - Structure < SMBIOS_HEADER_SIZE) {
    return 0;
  }
  UINT8 FormattedLength = MemRead8(Structure + 1);
  if (FormattedLength < SMBIOS_HEADER_SIZE) {
    return 0;  // a formatted area that cannot hold its own header: the table is corrupt
  }
  // The string set ends with two zero bytes; a structure without strings has just the two zeros.
  for (UINT64 Word = Structure + FormattedLength; Word + 2 <= TableEnd; Word++) {
    if (MemRead16(Word) == 0) {
      return (UINT32)(Word + 2 - Structure);
    }
  }
  return 0;
}

UINT32 FindSmbiosStructure(UINT16 Handle, UINT64* TableEnd) {
  SmbiosTable Table;
  if (!LocateSmbiosTable(&Table)) {
    return 0;
  }
  // Types, the end-of-table structure included, are not looked at: the walk ends at the end of the
  // range, at a match, or at a structure that does not end inside the range.
  UINT64 Cursor = Table.Start;
  while (Cursor < Table.End) {
    if (Table.End - Cursor < SMBIOS_HEADER_SIZE) {
      return 0;
    }
    BOOLEAN Match = MemRead16(Cursor + SMBIOS_HANDLE_OFFSET) == Handle;
    UINT32 Size = SmbiosStructureSize(Cursor, Table.End);
    if (Size == 0) {
      return 0;
    }
    if (Match) {
      if (TableEnd != NULL) {
        *TableEnd = Table.End;
      }
      return (UINT32)Cursor;
    }
    Cursor += Size;
  }
  return 0;
}

void RefreshSmbiosProbes(void) {
  // Every handle is looked up before any reading; a missing one leaves only its own probe alone.
  ProbeLocation Locations[kProbeCount];
  for (UINTN Index = 0; Index < kProbeCount; Index++) {
    Locations[Index] = LocateProbe(kProbeMap[Index].Handle);
  }
  for (UINTN Index = 0; Index < kProbeCount; Index++) {
    const ProbeEntry& Entry = kProbeMap[Index];
    UINT16 Value;
    // A reading that cannot be taken (another owner holds the SMBus controller) ends the refresh:
    // the probes not refreshed yet keep their values and statuses from the last one.
    if (!Entry.Read(&Value)) {
      return;
    }
    WriteField16(Locations[Index], Entry.ValueOffset, Value);
    if (Entry.Group == kVoltages) {
      WriteField8(Locations[Index], Entry.StatusOffset, StatusOf(Entry));
      continue;
    }
    BOOLEAN LastOfGroup = Index + 1 == kProbeCount || kProbeMap[Index + 1].Group != Entry.Group;
    if (!LastOfGroup) {
      continue;
    }
    for (UINTN Member = 0; Member <= Index; Member++) {
      if (kProbeMap[Member].Group == Entry.Group) {
        WriteField8(Locations[Member], kProbeMap[Member].StatusOffset, StatusOf(kProbeMap[Member]));
      }
    }
  }
}

void SetVoltageProbeLimits(void) {
  ProbeLocation Location = LocateProbe(kTwelveVoltProbeHandle);
  WriteField16(Location, kProbeMaximumValue, kTwelveVoltMaximum);
  WriteField16(Location, kProbeMinimumValue, kTwelveVoltMinimum);
}
