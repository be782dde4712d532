// Byte strings as hex text in saved device state.
#ifndef BOARD_SIM_DEVICES_HEX_H_
#define BOARD_SIM_DEVICES_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

std::string HexBytes(const uint8_t* data, size_t length);
inline std::string HexBytes(const std::vector<uint8_t>& bytes) {
  return HexBytes(bytes.data(), bytes.size());
}
// Throws std::runtime_error on malformed text.
std::vector<uint8_t> UnhexBytes(const std::string& text);

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_HEX_H_
