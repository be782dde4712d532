/*
 * Turns the raw fields of SMBIOS voltage probe, cooling device and temperature probe structures
 * into the words and units dmidecode prints. Short name tables are read through one helper that
 * maps a code to a name, counting from a given first code. Three formatters turn the 16-bit
 * readings into text, and each checks for the unknown marker first. ProbeLines splits the status
 * byte into its low five bits and its top three bits, then picks the location or device-type table
 * and the formatter by probe type.
 */
#include "tools/boardsim/dmi_words.h"

#include <cstdio>

namespace boardsim {
namespace {

// Each formatter tests for this value before converting, so the marker never prints as a number
// such as -32768.
constexpr uint16_t kUnknown = 0x8000;

// Gives names[code - first] for codes from first to first + count - 1, and "<OUT OF RANGE>" for
// any other code. With first 1 and six names, code 3 gives names[2] and codes 0 and 7 are out of
// range.
std::string Table(const char* const* names, size_t count, unsigned first, unsigned code) {
  // The code >= first test runs before the subtraction, so the unsigned difference cannot wrap to
  // a huge index.
  if (code >= first && code - first < count) return names[code - first];
  return "<OUT OF RANGE>";
}

}  // namespace

// Any type other than the three probe constants gives "Other".
const char* ProbeTypeName(uint8_t type) {
  switch (type) {
    case kVoltageProbe:
      return "Voltage Probe";
    case kCoolingDevice:
      return "Cooling Device";
    case kTemperatureProbe:
      return "Temperature Probe";
  }
  return "Other";
}

std::string ProbeStatusName(uint8_t status_bits) {
  static const char* const kNames[] = {"Other",        "Unknown",  "OK",
                                       "Non-critical", "Critical", "Non-recoverable"};
  // The caller passes the top three bits of the status byte, so the code is 0 to 7: codes 1 to 6
  // are named, and 0 and 7 give the out-of-range text.
  return Table(kNames, std::size(kNames), 1, status_bits);
}

std::string ProbeLocationName(uint8_t type, uint8_t location_bits) {
  static const char* const kNames[] = {"Other",
                                       "Unknown",
                                       "Processor",
                                       "Disk",
                                       "Peripheral Bay",
                                       "System Management Module",
                                       "Motherboard",
                                       "Memory Module",
                                       "Processor Module",
                                       "Power Unit",
                                       "Add-in Card",
                                       "Front Panel Board",
                                       "Back Panel Board",
                                       "Power System Board",
                                       "Drive Back Plane"};
  // Voltage probes stop at Add-in Card; temperature probes have the four boards behind it.
  size_t count = type == kTemperatureProbe ? std::size(kNames) : 11;
  // Any type other than a temperature probe uses count 11, so it accepts codes 1 to 11, from
  // "Other" to "Add-in Card". Code 12, "Front Panel Board", is out of range for a voltage probe
  // but named for a temperature probe.
  return Table(kNames, count, 1, location_bits);
}

std::string CoolingDeviceTypeName(uint8_t type_bits) {
  static const char* const kNames[] = {
      "Other",       "Unknown",          "Fan",       "Centrifugal Blower",      "Chip Fan",
      "Cabinet Fan", "Power Supply Fan", "Heat Pipe", "Integrated Refrigeration"};
  // These two codes lie outside the table's run of codes 1 to 9, so they are tested first. Codes 0
  // and 0x0A to 0x0F are out of range.
  if (type_bits == 0x10) return "Active Cooling";
  if (type_bits == 0x11) return "Passive Cooling";
  return Table(kNames, std::size(kNames), 1, type_bits);
}

std::string VoltageText(uint16_t millivolts) {
  if (millivolts == kUnknown) return "Unknown";
  char text[32];
  // The reading is signed millivolts: 1200 prints "1.200 V", and 0xFB50, read as int16_t -1200,
  // prints "-1.200 V".
  std::snprintf(text, sizeof(text), "%.3f V", static_cast<int16_t>(millivolts) / 1000.0);
  return text;
}

std::string TemperatureText(uint16_t tenths) {
  if (tenths == kUnknown) return "Unknown";
  char text[32];
  // The reading is signed tenths of a degree: 450 prints "45.0 deg C".
  std::snprintf(text, sizeof(text), "%.1f deg C", static_cast<int16_t>(tenths) / 10.0);
  return text;
}

std::string SpeedText(uint16_t rpm) {
  if (rpm == kUnknown) return "Unknown Or Non-rotating";
  // The speed is unsigned: 2400 prints "2400 rpm".
  return std::to_string(rpm) + " rpm";
}

std::vector<std::pair<std::string, std::string>> ProbeLines(uint8_t type, uint8_t status_byte,
                                                            uint16_t value, uint16_t maximum,
                                                            uint16_t minimum) {
  // For status byte 0x63, the low bits are 3 ("Processor" as a location) and the top bits are 3,
  // which gives "OK".
  const uint8_t low = status_byte & 0x1F;
  const std::string status = ProbeStatusName(status_byte >> 5);
  // A cooling device gets no maximum or minimum lines, so those two arguments go unused here.
  if (type == kCoolingDevice) {
    return {{"Type", CoolingDeviceTypeName(low)},
            {"Status", status},
            {"Nominal Speed", SpeedText(value)}};
  }
  // Both formatters have the same signature, so the conditional yields one function pointer, which
  // formats all three readings.
  auto text = type == kTemperatureProbe ? TemperatureText : VoltageText;
  return {{"Location", ProbeLocationName(type, low)},
          {"Status", status},
          {"Maximum Value", text(maximum)},
          {"Minimum Value", text(minimum)},
          {"Nominal Value", text(value)}};
}

}  // namespace boardsim
