/*
 * Serves ports 0x70-0x73 as two index/data pairs over one 256-cell array. Wider accesses are split
 * into byte lanes, and the saved state holds the cells as hex plus both index bytes.
 */
#include "sim/devices/cmos.h"

#include <stdexcept>

#include "sim/devices/hex.h"

namespace sim {

uint8_t Cmos::ReadByte(uint16_t port) {
  switch (port) {
    case kRtcIndexPort:
      return rtc_index_;
    case kRtcDataPort:
      // Masking with 0x7F drops the NMI-disable bit, so index 0x8A still reaches cell 0x0A.
      return cells_[rtc_index_ & 0x7F];
    case kExtIndexPort:
      return ext_index_;
    case kExtDataPort:
      // OR-ing in 0x80 sends index 0x76 and index 0xF6 alike to cell 0xF6.
      return cells_[0x80 | ext_index_];
    default:
      return 0xFF;
  }
}

void Cmos::WriteByte(uint16_t port, uint8_t value) {
  switch (port) {
    case kRtcIndexPort:
      rtc_index_ = value;
      break;
    case kRtcDataPort:
      cells_[rtc_index_ & 0x7F] = value;
      break;
    case kExtIndexPort:
      ext_index_ = value;
      break;
    case kExtDataPort:
      cells_[0x80 | ext_index_] = value;
      break;
    default:
      break;
  }
}

// A wider access reaches the following ports byte by byte, as on the legacy bus.
uint32_t Cmos::PortRead(uint16_t port, int width) {
  uint32_t value = 0;
  // Lane n reads port+n into bits 8n+7:8n. A 32-bit read at 0x72 gets the extended index, then the
  // extended cell, then 0xFF from 0x74 and 0xFF from 0x75.
  for (int lane = 0; lane < width; lane++) {
    value |= uint32_t{ReadByte(static_cast<uint16_t>(port + lane))} << (8 * lane);
  }
  return value;
}

void Cmos::PortWrite(uint16_t port, int width, uint32_t value) {
  for (int lane = 0; lane < width; lane++) {
    WriteByte(static_cast<uint16_t>(port + lane), static_cast<uint8_t>(value >> (8 * lane)));
  }
}

nlohmann::json Cmos::Save() const {
  return {{"cells", HexBytes(cells_.data(), cells_.size())},
          {"rtc_index", rtc_index_},
          {"ext_index", ext_index_}};
}

void Cmos::Load(const nlohmann::json& state) {
  auto cells = UnhexBytes(state.at("cells").get<std::string>());
  if (cells.size() != cells_.size()) throw std::runtime_error("cmos state: not 256 cells");
  std::copy(cells.begin(), cells.end(), cells_.begin());
  rtc_index_ = state.at("rtc_index").get<uint8_t>();
  ext_index_ = state.at("ext_index").get<uint8_t>();
}

}  // namespace sim
