/*
 * Validates the rows once at construction, then answers every access through a byte-offset table
 * that names the register covering each byte. Read and Write take a fast path for an access that
 * exactly matches one register. Any other access is handled byte lane by byte lane, so it may span
 * several registers or part of one. Firmware accesses apply the per-bit access modes, while Get,
 * Set, Save and Load work on raw values masked only to the register width.
 */
#include "sim/devices/register_block.h"

#include <stdexcept>

namespace sim {

RegisterBlock::RegisterBlock(uint64_t base, std::span<const RegisterSpec> specs,
                             uint8_t unclaimed_lane)
    : base_(base), specs_(specs.begin(), specs.end()), unclaimed_lane_(unclaimed_lane) {
  for (size_t i = 0; i < specs_.size(); i++) {
    const RegisterSpec& spec = specs_[i];
    if (spec.width != 1 && spec.width != 2 && spec.width != 4) {
      throw std::logic_error(std::string("register ") + spec.name + ": width must be 1, 2 or 4");
    }
    uint32_t modes[] = {spec.read_only, spec.read_write, spec.write_one_to_clear, spec.write_only};
    uint32_t seen = 0;
    for (uint32_t mode : modes) {
      // Each bit may belong to at most one mode mask and must fit within the width; bits in no
      // mask are reserved.
      if ((seen & mode) != 0 || (mode & ~spec.WidthMask()) != 0) {
        throw std::logic_error(std::string("register ") + spec.name +
                               ": a bit has two access modes or lies outside the register");
      }
      seen |= mode;
    }
    for (size_t j = 0; j < i; j++) {
      const RegisterSpec& other = specs_[j];
      // Checks whether the byte ranges [offset, offset + width) intersect: a 2-byte row at 0x04
      // and a 1-byte row at 0x05 overlap, since 5 < 6 and 4 < 6.
      if (spec.offset < other.offset + other.width && other.offset < spec.offset + spec.width) {
        throw std::logic_error(std::string("registers ") + other.name + " and " + spec.name +
                               " overlap");
      }
    }
  }
  // Indices must stay below 0xFFFF, the sentinel lanes_ uses for unclaimed bytes.
  if (specs_.size() >= kNoRegister) throw std::logic_error("too many registers in one block");
  for (size_t i = 0; i < specs_.size(); i++) {
    const RegisterSpec& spec = specs_[i];
    const size_t end = size_t{spec.offset} + spec.width;
    // Bounds lanes_, which grows only as far as the last claimed byte offset.
    if (end > (size_t{1} << 20)) throw std::logic_error(std::string("register ") + spec.name + ": offset too large");
    if (lanes_.size() < end) lanes_.resize(end, kNoRegister);
    for (size_t offset = spec.offset; offset < end; offset++) lanes_[offset] = static_cast<uint16_t>(i);
  }
  values_.resize(specs_.size());
  // Values start at each row's reset value, cut to the row's width.
  ResetAll();
}

void RegisterBlock::ResetAll() {
  for (size_t i = 0; i < specs_.size(); i++) values_[i] = specs_[i].reset & specs_[i].WidthMask();
}

std::optional<size_t> RegisterBlock::IndexAt(uint64_t address) const {
  if (address < base_) return std::nullopt;
  const uint16_t index = RegisterAtOffset(address - base_);
  if (index == kNoRegister) return std::nullopt;
  return index;
}

size_t RegisterBlock::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < specs_.size(); i++) {
    if (name == specs_[i].name) return i;
  }
  throw std::out_of_range("no register named " + std::string(name));
}

uint32_t RegisterBlock::Read(uint64_t address, int width) const {
  // The common access: exactly one whole register.
  if (address >= base_) {
    const uint16_t index = RegisterAtOffset(address - base_);
    if (index != kNoRegister && specs_[index].offset == address - base_ &&
        specs_[index].width == width) {
      return values_[index] & specs_[index].Readable();
    }
  }
  uint32_t result = 0;
  // Example, with 2-byte PCICMD = 0x0006 at 0x04 and 2-byte PCISTS = 0 at 0x06: a 4-byte read at
  // 0x04 gathers bytes 06, 00, 00, 00 and returns 0x00000006. Bytes that no row claims read the
  // unclaimed-lane value.
  for (int lane = 0; lane < width; lane++) {
    uint64_t byte_address = address + lane;
    uint32_t byte = unclaimed_lane_;
    const uint16_t index =
        byte_address < base_ ? kNoRegister : RegisterAtOffset(byte_address - base_);
    if (index != kNoRegister) {
      const RegisterSpec& spec = specs_[index];
      int shift = 8 * static_cast<int>(byte_address - base_ - spec.offset);
      byte = ((values_[index] & spec.Readable()) >> shift) & 0xFF;
    }
    result |= byte << (8 * lane);
  }
  return result;
}

std::optional<RegisterBlock::Lanes> RegisterBlock::LanesOf(size_t index, uint64_t address,
                                                           int width, uint32_t value) const {
  const RegisterSpec& spec = specs_[index];
  const uint64_t first = base_ + spec.offset;
  if (address >= first + spec.width || address + width <= first) return std::nullopt;
  // Otherwise only the overlapping lanes count: a 1-byte write at 0x05 to a 2-byte register at
  // 0x04 gives mask 0xFF00, with the byte moved to bits 15:8.
  if (address == first && width == spec.width) return Lanes{value & spec.WidthMask(), spec.WidthMask()};
  Lanes lanes{0, 0};
  for (int lane = 0; lane < width; lane++) {
    uint64_t byte_address = address + lane;
    if (byte_address < base_ + spec.offset || byte_address >= base_ + spec.offset + spec.width) {
      continue;
    }
    int shift = 8 * static_cast<int>(byte_address - base_ - spec.offset);
    lanes.mask |= 0xFFu << shift;
    lanes.value |= ((value >> (8 * lane)) & 0xFF) << shift;
  }
  if (lanes.mask == 0) return std::nullopt;
  return lanes;
}

void RegisterBlock::Write(uint64_t address, int width, uint32_t value) {
  // The registers the access's lanes cover, each once (lanes of one register are adjacent).
  uint16_t touched[4];
  int count = 0;
  for (int lane = 0; lane < width && lane < 4; lane++) {
    const uint64_t byte_address = address + lane;
    if (byte_address < base_) continue;
    const uint16_t index = RegisterAtOffset(byte_address - base_);
    // Lanes are visited in address order, so comparing with the last entry is enough to record
    // each register once.
    if (index != kNoRegister && (count == 0 || touched[count - 1] != index)) touched[count++] = index;
  }
  for (int t = 0; t < count; t++) {
    const size_t i = touched[t];
    auto lanes = LanesOf(i, address, width, value);
    if (!lanes) continue;
    const RegisterSpec& spec = specs_[i];
    // Read-write bits in the written lanes take the new value; read-only and write-only bits keep
    // what is stored.
    uint32_t writable = lanes->mask & spec.read_write;
    uint32_t current = values_[i];
    current = (current & ~writable) | (lanes->value & writable);
    // Writing 1 to a write-one-to-clear bit clears it, and writing 0 leaves it; the mode masks are
    // disjoint, so this step and the previous one touch different bits.
    current &= ~(lanes->value & lanes->mask & spec.write_one_to_clear);
    values_[i] = current;
  }
}

std::vector<uint64_t> RegisterBlock::ClaimedAddresses() const {
  std::vector<uint64_t> addresses;
  for (const RegisterSpec& spec : specs_) {
    // No address repeats, because overlapping rows were rejected.
    for (int lane = 0; lane < spec.width; lane++) addresses.push_back(base_ + spec.offset + lane);
  }
  return addresses;
}

nlohmann::json RegisterBlock::Save() const {
  nlohmann::json state = nlohmann::json::object();
  for (size_t i = 0; i < specs_.size(); i++) state[specs_[i].name] = values_[i];
  return state;
}

void RegisterBlock::Load(const nlohmann::json& state) {
  for (size_t i = 0; i < specs_.size(); i++) {
    // Names missing from the state keep their values; Set masks to the width without applying
    // access modes.
    if (state.contains(specs_[i].name)) Set(i, state.at(specs_[i].name).get<uint32_t>());
  }
}

}  // namespace sim
