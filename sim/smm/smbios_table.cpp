#include "sim/smm/smbios_table.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/mailbox.h"

namespace sim {
namespace {

// Formatted lengths (SMBIOS 2.7).
constexpr uint8_t kBiosInformationLength = 0x18;
constexpr uint8_t kSystemInformationLength = 0x1B;
constexpr uint8_t kBaseboardLength = 0x0F;
constexpr uint8_t kProbeLength = 0x16;          // voltage and temperature probes
constexpr uint8_t kCoolingDeviceLength = 0x0F;  // with the description string (2.7)
constexpr uint8_t kSystemBootLength = 0x0B;

// Location codes (bits 4:0 of a probe's Location and Status).
constexpr uint8_t kLocationProcessor = 3;
constexpr uint8_t kLocationMotherboard = 7;
constexpr uint8_t kStatusUnknown = 2 << 5;
constexpr uint8_t kCoolingTypeFan = 3;

SmbiosStructure Structure(uint8_t type, uint16_t handle, uint8_t length) {
  SmbiosStructure structure;
  structure.formatted.assign(length, 0);
  structure.formatted[0] = type;
  structure.formatted[1] = length;
  structure.SetWord(2, handle);
  return structure;
}

SmbiosStructure Probe(uint8_t type, uint16_t handle, const std::string& description,
                      uint8_t location) {
  SmbiosStructure probe = Structure(type, handle, kProbeLength);
  probe.SetByte(0x04, 1);  // description: string 1
  probe.SetByte(0x05, kStatusUnknown | location);
  for (size_t offset : {0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x14}) {
    probe.SetWord(offset, kSmbiosValueUnknown);  // maximum, minimum, resolution, tolerance,
  }                                              // accuracy, nominal value
  probe.strings = {description};
  return probe;
}

uint16_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

}  // namespace

void SmbiosStructure::SetWord(size_t offset, uint16_t value) {
  formatted.at(offset) = static_cast<uint8_t>(value);
  formatted.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

SmbiosStructure VoltageProbe(uint16_t handle, const std::string& description, uint8_t location) {
  return Probe(kSmbiosTypeVoltageProbe, handle, description, location);
}

SmbiosStructure TemperatureProbe(uint16_t handle, const std::string& description,
                                 uint8_t location) {
  return Probe(kSmbiosTypeTemperatureProbe, handle, description, location);
}

SmbiosStructure CoolingDevice(uint16_t handle, const std::string& description,
                              uint16_t temperature_probe) {
  SmbiosStructure device = Structure(kSmbiosTypeCoolingDevice, handle, kCoolingDeviceLength);
  device.SetWord(0x04, temperature_probe);
  device.SetByte(0x06, kStatusUnknown | kCoolingTypeFan);
  device.SetByte(0x07, 0);                    // cooling unit group: none
  device.SetWord(0x0C, kSmbiosValueUnknown);  // nominal speed
  device.SetByte(0x0E, 1);                    // description: string 1
  device.strings = {description};
  return device;
}

SmbiosStructure EndOfTable(uint16_t handle) { return Structure(kSmbiosTypeEndOfTable, handle, 4); }

std::vector<SmbiosStructure> BoardSmbiosStructures() {
  std::vector<SmbiosStructure> table;

  SmbiosStructure bios = Structure(0, 0x0000, kBiosInformationLength);
  bios.SetByte(0x04, 1);       // vendor
  bios.SetByte(0x05, 2);       // version
  bios.SetWord(0x06, 0xF000);  // starting segment
  bios.SetByte(0x08, 3);       // release date
  bios.SetByte(0x09, 0x3F);    // ROM size: 4 MiB
  bios.SetByte(0x0A, 0x80);    // characteristics: PCI, upgradeable, shadowing, boot from CD,
  bios.SetByte(0x0B, 0x98);    // selectable boot, EDD
  bios.SetByte(0x0C, 0x8B);
  bios.SetByte(0x12, 0x03);  // ACPI, USB legacy
  bios.SetByte(0x13, 0x0D);  // BIOS boot specification, targeted content distribution, UEFI
  bios.SetByte(0x14, 1);
  bios.SetByte(0x15, 2);
  bios.SetByte(0x16, 0xFF);  // no embedded controller firmware
  bios.SetByte(0x17, 0xFF);
  bios.strings = {"Board Firmware", "1.20", "03/14/2011"};
  table.push_back(bios);

  SmbiosStructure system = Structure(1, 0x0001, kSystemInformationLength);
  for (uint8_t i = 0; i < 4; i++) system.SetByte(0x04 + i, i + 1);
  system.SetByte(0x18, 0x06);  // wake-up type: power switch
  system.SetByte(0x19, 5);     // SKU
  system.SetByte(0x1A, 6);     // family
  system.strings = {"System Maker", "Desktop Board", "1.0", "0000000001", "SKU-1", "Desktop"};
  table.push_back(system);

  SmbiosStructure board = Structure(2, 0x0002, kBaseboardLength);
  for (uint8_t i = 0; i < 5; i++) board.SetByte(0x04 + i, i + 1);
  board.SetByte(0x09, 0x09);    // hosting board, replaceable
  board.SetByte(0x0A, 6);       // location in chassis
  board.SetWord(0x0B, 0xFFFF);  // no chassis structure
  board.SetByte(0x0D, 0x0A);    // motherboard
  board.strings = {"Board Maker", "Desktop Board", "Rev 1.0", "BSN0001", "Asset", "Slot 0"};
  table.push_back(board);

  table.push_back(VoltageProbe(13, "Vcore", kLocationProcessor));
  table.push_back(VoltageProbe(16, "+3.3V", kLocationMotherboard));
  table.push_back(VoltageProbe(19, "+12V", kLocationMotherboard));
  table.push_back(VoltageProbe(22, "+1.5V", kLocationMotherboard));
  table.push_back(TemperatureProbe(25, "CPU Temperature", kLocationProcessor));
  table.push_back(CoolingDevice(28, "CPU Fan", 25));
  table.push_back(TemperatureProbe(31, "System Temperature", kLocationMotherboard));
  table.push_back(CoolingDevice(34, "System Fan", 31));

  table.push_back(Structure(32, 0x0023, kSystemBootLength));  // system boot: no errors
  table.push_back(EndOfTable(0x0024));
  return table;
}

std::vector<uint8_t> EncodeSmbiosTable(const std::vector<SmbiosStructure>& structures) {
  std::vector<uint8_t> bytes;
  for (const SmbiosStructure& structure : structures) {
    if (structure.formatted.size() < 4 || structure.formatted.size() > 0xFF) {
      throw std::invalid_argument("SMBIOS structure with a formatted area of " +
                                  std::to_string(structure.formatted.size()) + " bytes");
    }
    size_t start = bytes.size();
    bytes.insert(bytes.end(), structure.formatted.begin(), structure.formatted.end());
    bytes[start + 1] = static_cast<uint8_t>(structure.formatted.size());
    for (const std::string& text : structure.strings) {
      bytes.insert(bytes.end(), text.begin(), text.end());
      bytes.push_back(0);
    }
    if (structure.strings.empty()) bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

SmbiosTableLocation InstallSmbiosTable(Machine& machine, const std::vector<uint8_t>& table,
                                       uint32_t address) {
  machine.PokeBytes(address, table);
  SmbiosTableLocation location{address, static_cast<uint32_t>(table.size())};
  machine.PokeMem(MAILBOX_SMBIOS_TABLE_LENGTH, 4, location.length);
  machine.PokeMem(MAILBOX_SMBIOS_TABLE_ADDRESS, 4, location.address);
  machine.TraceEvent(
      "SmbiosTableInstalled", "address=0x" + [&] {
        char text[32];
        std::snprintf(text, sizeof(text), "%X length=%u", location.address, location.length);
        return std::string(text);
      }());
  return location;
}

SmbiosTableLocation InstallBoardSmbiosTable(Machine& machine) {
  return InstallSmbiosTable(machine, EncodeSmbiosTable(BoardSmbiosStructures()));
}

SmbiosTableLocation MailboxSmbiosTable(const Machine& machine) {
  return {static_cast<uint32_t>(machine.PeekMem(MAILBOX_SMBIOS_TABLE_ADDRESS, 4)),
          static_cast<uint32_t>(machine.PeekMem(MAILBOX_SMBIOS_TABLE_LENGTH, 4))};
}

std::optional<SmbiosProbe> ReadSmbiosProbe(const Machine& machine, uint16_t handle) {
  return ReadSmbiosProbe(machine, MailboxSmbiosTable(machine), handle);
}

std::optional<SmbiosProbe> ReadSmbiosProbe(const Machine& machine, SmbiosTableLocation table,
                                           uint16_t handle) {
  // The table is read as the walk goes, never past the announced length nor past the first
  // kSmbiosProbeWalkLimit bytes, and the walk ends at the first structure that cannot be one
  // (memory after a table is rarely a row of valid structures): a mailbox announcing a length far
  // beyond the table costs about what the table does, and one pointing at memory where a string
  // never ends (all-ones where nothing decodes) costs the limit, not the announced gigabytes. As in
  // hwmon_smm, an end-of-table structure does not end the walk.
  const size_t walked = std::min<size_t>(table.length, kSmbiosProbeWalkLimit);
  std::vector<uint8_t> bytes;
  auto have = [&](size_t end) {
    if (end > walked) return false;
    if (end > bytes.size()) {
      constexpr size_t kChunk = 0x10000;
      const size_t want = std::min<size_t>(walked, std::max(end, bytes.size() + kChunk));
      std::vector<uint8_t> more = machine.PeekBytes(table.address + bytes.size(), want - bytes.size());
      bytes.insert(bytes.end(), more.begin(), more.end());
    }
    return true;
  };
  size_t cursor = 0;
  while (have(cursor + 4)) {
    uint8_t length = bytes[cursor + 1];
    if (length < 4 || !have(cursor + length)) return std::nullopt;
    // The string set: strings each ended by a zero, then one more zero; no strings: two zeros.
    std::vector<std::string> strings;
    size_t position = cursor + length;
    if (!have(position + 2)) return std::nullopt;
    if (bytes[position] == 0 && bytes[position + 1] == 0) {
      position += 2;
    } else {
      for (;;) {
        size_t nul = position;
        while (have(nul + 1) && bytes[nul] != 0) nul++;
        if (!have(nul + 2)) return std::nullopt;
        strings.emplace_back(bytes.begin() + position, bytes.begin() + nul);
        position = nul + 1;
        if (bytes[position] == 0) {
          position++;
          break;
        }
      }
    }
    if (Word(bytes, cursor + 2) == handle) {
      SmbiosProbe probe;
      probe.address = table.address + cursor;
      probe.type = bytes[cursor];
      probe.handle = handle;
      std::vector<uint8_t> area(bytes.begin() + cursor, bytes.begin() + cursor + length);
      auto string_at = [&](size_t offset) -> std::string {
        if (offset >= area.size() || area[offset] == 0 || area[offset] > strings.size()) return "";
        return strings[area[offset] - 1];
      };
      if (probe.type == kSmbiosTypeCoolingDevice) {
        if (length < 0x0E) return std::nullopt;
        probe.status = area[0x06];
        probe.value = Word(area, 0x0C);
        probe.description = string_at(0x0E);
      } else {
        if (length < 0x16) return std::nullopt;
        probe.status = area[0x05];
        probe.maximum = Word(area, 0x06);
        probe.minimum = Word(area, 0x08);
        probe.value = Word(area, 0x14);
        probe.description = string_at(0x04);
      }
      return probe;
    }
    cursor = position;
  }
  return std::nullopt;
}

std::vector<uint8_t> SmbiosDump(const Machine& machine) {
  SmbiosTableLocation table = MailboxSmbiosTable(machine);
  table.length = std::min(table.length, kMaxSmbiosTableLength);
  std::vector<uint8_t> table_bytes = machine.PeekBytes(table.address, table.length);
  // Count structures and the largest one, as the entry point reports them.
  uint16_t count = 0;
  uint16_t largest = 0;
  size_t cursor = 0;
  while (cursor + 4 <= table_bytes.size()) {
    size_t position = cursor + table_bytes[cursor + 1];
    while (position + 1 < table_bytes.size() &&
           !(table_bytes[position] == 0 && table_bytes[position + 1] == 0)) {
      position++;
    }
    position += 2;
    count++;
    largest = std::max<uint16_t>(largest, static_cast<uint16_t>(position - cursor));
    cursor = position;
  }

  // The entry point in the first 0x20 bytes, the table after it.
  std::vector<uint8_t> dump(0x20 + table_bytes.size(), 0);
  std::copy(table_bytes.begin(), table_bytes.end(), dump.begin() + 0x20);
  const char anchor[] = "_SM_";
  const char intermediate[] = "_DMI_";
  std::copy(anchor, anchor + 4, dump.begin());
  dump[0x05] = 0x1F;  // entry point length
  dump[0x06] = 2;     // SMBIOS 2.7
  dump[0x07] = 7;
  dump[0x08] = static_cast<uint8_t>(largest);
  dump[0x09] = static_cast<uint8_t>(largest >> 8);
  std::copy(intermediate, intermediate + 5, dump.begin() + 0x10);
  dump[0x16] = static_cast<uint8_t>(table.length);
  dump[0x17] = static_cast<uint8_t>(table.length >> 8);
  dump[0x18] = 0x20;  // table address within the dump
  dump[0x1C] = static_cast<uint8_t>(count);
  dump[0x1D] = static_cast<uint8_t>(count >> 8);
  dump[0x1E] = 0x27;
  uint8_t sum = 0;
  for (size_t i = 0x10; i < 0x1F; i++) sum += dump[i];
  dump[0x15] = static_cast<uint8_t>(-sum);
  sum = 0;
  for (size_t i = 0; i < 0x1F; i++) sum += dump[i];
  dump[0x04] = static_cast<uint8_t>(-sum);
  return dump;
}

}  // namespace sim
