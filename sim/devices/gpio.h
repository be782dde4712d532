// The PCH GPIO block at I/O 0x480: the thirteen 32-bit registers of the three banks (use select,
// input/output select, level, input invert for bank 0, reset select), reachable with 8-, 16- and
// 32-bit accesses. A pin configured as a GPIO (use select 1) and as an input (I/O select 1) reads
// its external level in the level register; every other bit of a level register reads the value
// last written (the output latch). The input invert affects only interrupt sense on the chipset,
// so it does not change what the level register reads. Other registers of the block (blink, serial
// blink, interrupt and NMI controls) are not modelled and stay unclaimed.
#ifndef BOARD_SIM_DEVICES_GPIO_H_
#define BOARD_SIM_DEVICES_GPIO_H_

#include <array>
#include <cstdint>
#include <map>

#include "sim/core/machine.h"
#include "sim/devices/register_block.h"

namespace sim {

class GpioBlock : public Device {
 public:
  static constexpr const char* kDeviceName = "gpio";
  static constexpr uint16_t kBase = 0x480;
  static constexpr int kBankCount = 3;
  static constexpr int kPinCount = 32 * kBankCount;  // GPIO 0 to 95

  GpioBlock();

  uint32_t PortRead(uint16_t port, int width) override;
  void PortWrite(uint16_t port, int width, uint32_t value) override;

  // Port of every modelled register, in the chipset's order.
  static const std::array<uint16_t, 13>& RegisterPorts();
  static bool IsRegister(uint16_t port);

  // The model's view: the stored value (for a level register, the output latch).
  uint32_t Get(uint16_t port) const;
  // Throws std::invalid_argument for a port that is not one of the thirteen registers.
  void Set(uint16_t port, uint32_t value);
  // What firmware reads from a register (inputs applied).
  uint32_t Visible(uint16_t port) const;

  // External pin levels. Throws std::invalid_argument for a GPIO that does not exist.
  void SetInput(int gpio, bool level);
  bool input(int gpio) const;

  const RegisterBlock& registers() const { return registers_; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  std::array<uint32_t, kBankCount> pins_{};  // external levels, one word per bank
  RegisterBlock registers_;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_GPIO_H_
