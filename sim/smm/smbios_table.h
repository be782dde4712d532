// The platform's SMBIOS structure table, as the board's platform code builds it in RAM and
// announces it through the low-memory mailbox (length at 0x4C0, address at 0x4D0), and a decoder
// that reads the probe structures back for tests and boardsim.
#ifndef BOARD_SIM_SMM_SMBIOS_TABLE_H_
#define BOARD_SIM_SMM_SMBIOS_TABLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

// Where the producer puts the table: reserved memory just below SMRAM (TSEG at 0x7F800000).
inline constexpr uint32_t kSmbiosTableAddress = 0x7F7F0000;

inline constexpr uint8_t kSmbiosTypeVoltageProbe = 26;
inline constexpr uint8_t kSmbiosTypeCoolingDevice = 27;
inline constexpr uint8_t kSmbiosTypeTemperatureProbe = 28;
inline constexpr uint8_t kSmbiosTypeEndOfTable = 127;

// SMBIOS "unknown" for probe values and speeds.
inline constexpr uint16_t kSmbiosValueUnknown = 0x8000;

// One structure: the formatted area (header included; its length byte is set by Encode) and the
// strings of its string set.
struct SmbiosStructure {
  std::vector<uint8_t> formatted;
  std::vector<std::string> strings;

  uint8_t type() const { return formatted.at(0); }
  uint16_t handle() const { return static_cast<uint16_t>(formatted.at(2) | formatted.at(3) << 8); }
  void SetByte(size_t offset, uint8_t value) { formatted.at(offset) = value; }
  void SetWord(size_t offset, uint16_t value);
};

// The board's table: BIOS, system, baseboard, the eight probes (voltage probes 13, 16, 19, 22;
// temperature probes 25, 31; cooling devices 28, 34), system boot and end-of-table.
std::vector<SmbiosStructure> BoardSmbiosStructures();

// A structure of the given layout with the producer's starting values (value fields unknown, status
// Unknown), for tests that assemble their own tables.
SmbiosStructure VoltageProbe(uint16_t handle, const std::string& description, uint8_t location);
SmbiosStructure TemperatureProbe(uint16_t handle, const std::string& description, uint8_t location);
SmbiosStructure CoolingDevice(uint16_t handle, const std::string& description,
                              uint16_t temperature_probe);
SmbiosStructure EndOfTable(uint16_t handle);

// Table bytes: each formatted area (length byte filled in), then its strings and the double zero.
std::vector<uint8_t> EncodeSmbiosTable(const std::vector<SmbiosStructure>& structures);

struct SmbiosTableLocation {
  uint32_t address = 0;
  uint32_t length = 0;
};
// Writes the bytes at the address (untraced, as platform code before the modules) and fills the
// mailbox with their length and address.
SmbiosTableLocation InstallSmbiosTable(Machine& machine, const std::vector<uint8_t>& table,
                                       uint32_t address = kSmbiosTableAddress);
// The board's table at the board's address.
SmbiosTableLocation InstallBoardSmbiosTable(Machine& machine);
// The location the mailbox announces now.
SmbiosTableLocation MailboxSmbiosTable(const Machine& machine);
// The most a table described by a 2.x entry point can hold (its length field has 16 bits): the
// dump holds no more, whatever length the mailbox announces.
inline constexpr uint32_t kMaxSmbiosTableLength = 0xFFFF;

// A probe structure as found in memory.
struct SmbiosProbe {
  uint64_t address = 0;
  uint8_t type = 0;
  uint16_t handle = 0;
  uint16_t value = 0;    // Nominal Value (types 26, 28) or Nominal Speed (type 27)
  uint8_t status = 0;    // Location and Status (26, 28) or Device Type and Status (27)
  uint16_t maximum = 0;  // types 26 and 28 only
  uint16_t minimum = 0;
  std::string description;
};
// How much of a table the probe reader walks: far past the 64 KiB hwmon_smm walks, so a report
// still shows probes the module cannot reach, but bounded whatever length the mailbox announces.
inline constexpr uint32_t kSmbiosProbeWalkLimit = 1 << 20;
// Decodes the first structure with the handle in the first kSmbiosProbeWalkLimit bytes of the
// table the mailbox announces (read untraced, ignoring SMRAM protection); nullopt when the walk
// finds none or the table is malformed.
std::optional<SmbiosProbe> ReadSmbiosProbe(const Machine& machine, uint16_t handle);
// The same for a table given by location.
std::optional<SmbiosProbe> ReadSmbiosProbe(const Machine& machine, SmbiosTableLocation table,
                                           uint16_t handle);

// The table in the form `dmidecode --from-dump` reads: a 2.x entry point at offset 0 whose table
// address is 0x20, and the table bytes at 0x20.
std::vector<uint8_t> SmbiosDump(const Machine& machine);

}  // namespace sim

#endif  // BOARD_SIM_SMM_SMBIOS_TABLE_H_
