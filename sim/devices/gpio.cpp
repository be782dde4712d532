/*
 * Keeps the thirteen GPIO registers in a RegisterBlock at 0x480, plus one word of external pin
 * levels per bank. Port writes go straight into the block. Port reads go lane by lane through
 * Visible, which puts the pin levels into the input bits of a level register. Get and Set are the
 * model's own access, and both throw for a port that is not the start of a register.
 */
#include "sim/devices/gpio.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// Offsets from 0x480. All bits read/write; the reset value is 0 (the scenario sets the board's
// values before PEI).
constexpr RegisterSpec kRegisters[] = {
    Register("GPIO_USE_SEL", 0x00, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_IO_SEL", 0x04, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_LVL", 0x0C, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GPI_INV", 0x2C, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GPIO_USE_SEL2", 0x30, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_IO_SEL2", 0x34, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_LVL2", 0x38, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GPIO_USE_SEL3", 0x40, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_IO_SEL3", 0x44, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_LVL3", 0x48, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_RST_SEL1", 0x60, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_RST_SEL2", 0x64, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
    Register("GP_RST_SEL3", 0x68, 4).Bits(Access::kReadWrite, 0xFFFFFFFF),
};

// Per bank: the use-select, I/O-select and level registers (indices into kRegisters).
struct Bank {
  size_t use_select;
  size_t io_select;
  size_t level;
};
// These are indices into kRegisters. Bank 0 uses 0-2 (index 3 is GPI_INV), bank 1 uses 4-6 and
// bank 2 uses 7-9. The reset-select registers at 10-12 belong to no bank.
constexpr Bank kBanks[GpioBlock::kBankCount] = {{0, 1, 2}, {4, 5, 6}, {7, 8, 9}};

std::string PortText(uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%03X", port);
  return text;
}

}  // namespace

GpioBlock::GpioBlock() : Device(kDeviceName), registers_(kBase, kRegisters) {}

const std::array<uint16_t, 13>& GpioBlock::RegisterPorts() {
  // Built once, on the first call, from kRegisters in table order. The array size of 13 has to
  // equal the table's entry count, or the loop indexes past the table.
  static const std::array<uint16_t, 13> kPorts = [] {
    std::array<uint16_t, 13> ports{};
    for (size_t i = 0; i < ports.size(); i++) {
      ports[i] = static_cast<uint16_t>(kBase + kRegisters[i].offset);
    }
    return ports;
  }();
  return kPorts;
}

bool GpioBlock::IsRegister(uint16_t port) {
  for (uint16_t p : RegisterPorts()) {
    if (p == port) return true;
  }
  return false;
}

uint32_t GpioBlock::Get(uint16_t port) const {
  auto index = registers_.IndexAt(port);
  // IndexAt also matches a port inside a register, so the offset check is what rejects a port such
  // as 0x481, which lies within GPIO_USE_SEL but is not its start.
  if (!index || kBase + registers_.specs()[*index].offset != port) {
    throw std::invalid_argument("gpio: " + PortText(port) + " is not a GPIO register");
  }
  return registers_.Get(*index);
}

void GpioBlock::Set(uint16_t port, uint32_t value) {
  if (!IsRegister(port)) {
    throw std::invalid_argument("gpio.registers: " + PortText(port) +
                                " is not a GPIO register (0x480, 0x484, 0x48C, 0x4AC, 0x4B0, "
                                "0x4B4, 0x4B8, 0x4C0, 0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8)");
  }
  registers_.Set(*registers_.IndexAt(port), value);
}

uint32_t GpioBlock::Visible(uint16_t port) const {
  size_t index = *registers_.IndexAt(port);
  uint32_t value = registers_.Get(index);
  for (int bank = 0; bank < kBankCount; bank++) {
    if (kBanks[bank].level != index) continue;
    // A bit counts as an input only when it is set in both use select and I/O select, and for
    // those bits the pin word replaces the latch. For example, use select 0x0F and I/O select 0x05
    // give inputs 0x05, so bits 0 and 2 read the pins.
    uint32_t inputs =
        registers_.Get(kBanks[bank].use_select) & registers_.Get(kBanks[bank].io_select);
    value = (value & ~inputs) | (pins_[bank] & inputs);
  }
  return value;
}

uint32_t GpioBlock::PortRead(uint16_t port, int width) {
  uint32_t result = 0;
  for (int lane = 0; lane < width; lane++) {
    uint16_t byte_port = static_cast<uint16_t>(port + lane);
    uint32_t byte = 0xFF;
    // A byte port with no register behind it, such as the gap at 0x488, reads 0xFF. Otherwise the
    // byte is cut from the register's visible value at the port's distance from the register
    // start, so an 8-bit read at 0x48D returns bits 15:8 of GP_LVL.
    if (auto index = registers_.IndexAt(byte_port)) {
      uint16_t reg_port = static_cast<uint16_t>(kBase + registers_.specs()[*index].offset);
      byte = (Visible(reg_port) >> (8 * (byte_port - reg_port))) & 0xFF;
    }
    result |= byte << (8 * lane);
  }
  return result;
}

void GpioBlock::PortWrite(uint16_t port, int width, uint32_t value) {
  // Writes go into the block unchanged, so a write to a level register sets only the output latch,
  // and its input bits still read the pins.
  registers_.Write(port, width, value);
}

void GpioBlock::SetInput(int gpio, bool level) {
  if (gpio < 0 || gpio >= kPinCount) {
    throw std::invalid_argument("gpio.inputs: GPIO " + std::to_string(gpio) +
                                " does not exist (the three banks hold GPIO 0 to 95)");
  }
  // GPIO n is bit n%32 of bank n/32, so GPIO 40 is bit 8 of bank 1's pin word.
  uint32_t bit = uint32_t{1} << (gpio % 32);
  if (level) {
    pins_[gpio / 32] |= bit;
  } else {
    pins_[gpio / 32] &= ~bit;
  }
}

bool GpioBlock::input(int gpio) const {
  return gpio >= 0 && gpio < kPinCount && ((pins_[gpio / 32] >> (gpio % 32)) & 1) != 0;
}

nlohmann::json GpioBlock::Save() const {
  return {{"registers", registers_.Save()},
          {"pins", std::vector<uint32_t>(pins_.begin(), pins_.end())}};
}

void GpioBlock::Load(const nlohmann::json& state) {
  registers_.Load(state.at("registers"));
  auto pins = state.at("pins").get<std::vector<uint32_t>>();
  if (pins.size() != pins_.size()) throw std::runtime_error("gpio state: wrong pin word count");
  std::copy(pins.begin(), pins.end(), pins_.begin());
}

}  // namespace sim
