/*
 * Converts bytes to and from hex text for saved device state, writing lowercase digits with two
 * digits per byte.
 */
#include "sim/devices/hex.h"

#include <stdexcept>

namespace sim {

std::string HexBytes(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  // The high nibble comes first, so byte 0x3C becomes "3c".
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

std::vector<uint8_t> UnhexBytes(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("device state: bad hex digit");
  };
  // Decoding accepts either letter case and throws on an odd length or on any character that is
  // not a hex digit, so truncated text never yields a partial byte.
  if (text.size() % 2 != 0) throw std::runtime_error("device state: odd hex length");
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  }
  return out;
}

}  // namespace sim
