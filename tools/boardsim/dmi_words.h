// SMBIOS probe fields in the words and units dmidecode prints them with, so the report reads like
// `dmidecode -t 26,27,28` on the real board.
#ifndef BOARD_TOOLS_BOARDSIM_DMI_WORDS_H_
#define BOARD_TOOLS_BOARDSIM_DMI_WORDS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

inline constexpr uint8_t kVoltageProbe = 26;
inline constexpr uint8_t kCoolingDevice = 27;
inline constexpr uint8_t kTemperatureProbe = 28;

const char* ProbeTypeName(uint8_t type);  // "Voltage Probe", "Cooling Device", "Temperature Probe"
std::string ProbeStatusName(uint8_t status_bits);                    // bits 7:5 of the status byte
std::string ProbeLocationName(uint8_t type, uint8_t location_bits);  // bits 4:0, types 26 and 28
std::string CoolingDeviceTypeName(uint8_t type_bits);                // bits 4:0, type 27

// "1.200 V", "45.0 deg C", "2400 rpm"; "Unknown" (or "Unknown Or Non-rotating") for 0x8000.
std::string VoltageText(uint16_t millivolts);
std::string TemperatureText(uint16_t tenths);
std::string SpeedText(uint16_t rpm);

// The lines dmidecode prints for the fields the firmware writes, as (name, value) pairs: Location
// or Type, Status, Maximum Value and Minimum Value (not for cooling devices), and Nominal Value or
// Nominal Speed.
std::vector<std::pair<std::string, std::string>> ProbeLines(uint8_t type, uint8_t status_byte,
                                                            uint16_t value, uint16_t maximum,
                                                            uint16_t minimum);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_DMI_WORDS_H_
