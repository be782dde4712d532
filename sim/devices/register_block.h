// Registers declared as data: each register of a device model is one row naming its offset, width,
// reset value and the access mode of every bit, so a model reads like the datasheet table it
// implements. RegisterBlock stores the values and applies the modes to firmware accesses of any
// width and alignment (byte lanes); the model adds the side effects a table cannot say.
#ifndef BOARD_SIM_DEVICES_REGISTER_BLOCK_H_
#define BOARD_SIM_DEVICES_REGISTER_BLOCK_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

enum class Access : uint8_t {
  kReadOnly,  // firmware writes are dropped; the model sets the value
  kReadWrite,
  kWriteOneToClear,  // a 1 written clears the bit; the model sets it
  kWriteOnly,        // reads 0; the model acts on the written value, nothing is stored
  kReserved,         // reads 0, writes dropped (every bit no row names)
};

struct RegisterSpec {
  const char* name = "";
  uint32_t offset = 0;  // from the block's base address
  uint8_t width = 1;    // bytes: 1, 2 or 4
  uint32_t reset = 0;
  uint32_t read_only = 0;
  uint32_t read_write = 0;
  uint32_t write_one_to_clear = 0;
  uint32_t write_only = 0;

  constexpr RegisterSpec Bits(Access access, uint32_t mask) const {
    RegisterSpec spec = *this;
    switch (access) {
      case Access::kReadOnly:
        spec.read_only |= mask;
        break;
      case Access::kReadWrite:
        spec.read_write |= mask;
        break;
      case Access::kWriteOneToClear:
        spec.write_one_to_clear |= mask;
        break;
      case Access::kWriteOnly:
        spec.write_only |= mask;
        break;
      case Access::kReserved:
        break;
    }
    return spec;
  }
  constexpr RegisterSpec Reset(uint32_t value) const {
    RegisterSpec spec = *this;
    spec.reset = value;
    return spec;
  }
  constexpr uint32_t WidthMask() const {
    return width >= 4 ? 0xFFFFFFFFu : (uint32_t{1} << (8 * width)) - 1;
  }
  // Bits a read returns (write-only and reserved bits read 0).
  constexpr uint32_t Readable() const { return read_only | read_write | write_one_to_clear; }
  constexpr Access AccessOf(int bit) const {
    uint32_t m = uint32_t{1} << bit;
    if (read_only & m) return Access::kReadOnly;
    if (read_write & m) return Access::kReadWrite;
    if (write_one_to_clear & m) return Access::kWriteOneToClear;
    if (write_only & m) return Access::kWriteOnly;
    return Access::kReserved;
  }
};

// One register row: name, offset from the block base, width in bytes. Add modes with Bits().
constexpr RegisterSpec Register(const char* name, uint32_t offset, uint8_t width) {
  RegisterSpec spec;
  spec.name = name;
  spec.offset = offset;
  spec.width = width;
  return spec;
}

class RegisterBlock {
 public:
  // `unclaimed_lane` is what a byte lane that no register covers reads as. Throws
  // std::logic_error when two rows overlap or a row is malformed.
  RegisterBlock(uint64_t base, std::span<const RegisterSpec> specs, uint8_t unclaimed_lane = 0xFF);

  uint64_t base() const { return base_; }
  const std::vector<RegisterSpec>& specs() const { return specs_; }

  // Firmware accesses (width 1, 2 or 4 bytes, any alignment) with the access modes applied.
  uint32_t Read(uint64_t address, int width) const;
  void Write(uint64_t address, int width, uint32_t value);

  // The part of a firmware write that lands in register `index`: the written bits at the register's
  // position and the mask of the lanes written. Empty when the access does not touch the register.
  struct Lanes {
    uint32_t value;
    uint32_t mask;
  };
  std::optional<Lanes> LanesOf(size_t index, uint64_t address, int width, uint32_t value) const;
  bool Touches(size_t index, uint64_t address, int width) const {
    return LanesOf(index, address, width, 0).has_value();
  }

  // The model's own view: raw values, no access modes.
  size_t IndexOf(std::string_view name) const;  // throws std::out_of_range for unknown names
  std::optional<size_t> IndexAt(uint64_t address) const;  // the register covering one byte
  uint32_t Get(size_t index) const { return values_[index]; }
  void Set(size_t index, uint32_t value) { values_[index] = value & specs_[index].WidthMask(); }
  uint32_t Get(std::string_view name) const { return Get(IndexOf(name)); }
  void Set(std::string_view name, uint32_t value) { Set(IndexOf(name), value); }
  void ResetAll();

  // Every byte address some register covers (for mapping ports or memory).
  std::vector<uint64_t> ClaimedAddresses() const;

  nlohmann::json Save() const;  // {"NAME": value, ...}
  void Load(const nlohmann::json& state);

 private:
  static constexpr uint16_t kNoRegister = 0xFFFF;
  // The register covering each byte offset from the base up to the last claimed one (kNoRegister
  // where none does): the lookup of every firmware access.
  uint16_t RegisterAtOffset(uint64_t offset) const {
    return offset < lanes_.size() ? lanes_[offset] : kNoRegister;
  }

  uint64_t base_;
  std::vector<RegisterSpec> specs_;
  std::vector<uint32_t> values_;
  std::vector<uint16_t> lanes_;
  uint8_t unclaimed_lane_;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_REGISTER_BLOCK_H_
