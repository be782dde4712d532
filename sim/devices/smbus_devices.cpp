// The plain devices on the bus: register files, the clock generator and the auxiliary device.
#include <stdexcept>

#include "sim/devices/aux_device.h"
#include "sim/devices/clock_generator.h"
#include "sim/devices/hex.h"
#include "sim/devices/smbus_register_file.h"

namespace sim {
namespace {

// Decodes the hex text and requires exactly 256 bytes. It throws before copying, so the registers
// stay unchanged on a wrong length. The destination must hold 256 bytes.
void LoadFile(const nlohmann::json& text, uint8_t* registers) {
  auto bytes = UnhexBytes(text.get<std::string>());
  if (bytes.size() != 256) throw std::runtime_error("device state: register file is not 256 bytes");
  std::copy(bytes.begin(), bytes.end(), registers);
}

}  // namespace

// Saves the registers as hex text and the per-register write counts as a number array, the form
// Load expects.
nlohmann::json SmbusRegisterFile::Save() const {
  return {{"registers", HexBytes(registers_.data(), registers_.size())},
          {"write_counts", std::vector<uint32_t>(written_.begin(), written_.end())}};
}

void SmbusRegisterFile::Load(const nlohmann::json& state) {
  LoadFile(state.at("registers"), registers_.data());
  auto counts = state.at("write_counts").get<std::vector<uint32_t>>();
  // The count list must have one entry for each of the 256 registers.
  if (counts.size() != written_.size()) throw std::runtime_error("device state: bad write counts");
  std::copy(counts.begin(), counts.end(), written_.begin());
}

void ClockGenerator::WriteBlock(uint8_t command, const std::vector<uint8_t>& data) {
  // The bytes land in consecutive registers from the command offset, wrapping past 0xFF. For
  // example, command 0xFE with three bytes writes 0xFE, 0xFF and 0x00.
  for (size_t i = 0; i < data.size(); i++) registers_[(command + i) & 0xFF] = data[i];
  last_block_ = data;
  last_block_command_ = command;
  block_writes_++;
}

nlohmann::json ClockGenerator::Save() const {
  return {{"registers", HexBytes(registers_.data(), registers_.size())},
          {"last_block", HexBytes(last_block_)},
          {"last_block_command", last_block_command_},
          {"block_writes", block_writes_}};
}

void ClockGenerator::Load(const nlohmann::json& state) {
  LoadFile(state.at("registers"), registers_.data());
  last_block_ = UnhexBytes(state.at("last_block").get<std::string>());
  last_block_command_ = state.at("last_block_command").get<uint8_t>();
  block_writes_ = state.at("block_writes").get<uint32_t>();
}

// Each write is logged with the current virtual time, in order; PulseWidth scans this log.
void AuxDevice::WriteByte(uint8_t command, uint8_t value) {
  registers_[command] = value;
  writes_.push_back({machine_.now(), command, value});
}

// Tracks the register's level through the logged writes to it. The first write that sets any
// masked bit marks the rise, and the first later write that clears every masked bit ends the
// pulse. For example, with mask 0x04, writes 0x04 at t=100, 0x06 at 150 and 0x00 at 400 give 300.
// A log with no completed pulse gives nullopt.
std::optional<Time> AuxDevice::PulseWidth(uint8_t reg, uint8_t mask) const {
  uint8_t level = 0;  // the register's bits before the first write in the log
  std::optional<Time> rise;
  for (const Write& write : writes_) {
    if (write.reg != reg) continue;
    bool was_set = (level & mask) != 0;
    bool is_set = (write.value & mask) != 0;
    if (!was_set && is_set && !rise) rise = write.time;
    if (was_set && !is_set && rise) return write.time - *rise;
    level = write.value;
  }
  return std::nullopt;
}

nlohmann::json AuxDevice::Save() const {
  nlohmann::json writes = nlohmann::json::array();
  // Each write is saved as a three-element array of time, register and value; Load reads the same
  // positions.
  for (const Write& w : writes_) writes.push_back({w.time, w.reg, w.value});
  return {{"registers", HexBytes(registers_.data(), registers_.size())}, {"writes", writes}};
}

void AuxDevice::Load(const nlohmann::json& state) {
  LoadFile(state.at("registers"), registers_.data());
  // The old log is dropped first so the loaded log replaces it rather than extending it.
  writes_.clear();
  for (const auto& w : state.at("writes")) {
    writes_.push_back({w.at(0).get<Time>(), w.at(1).get<uint8_t>(), w.at(2).get<uint8_t>()});
  }
}

}  // namespace sim
