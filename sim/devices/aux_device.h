// The auxiliary SMBus device at 0x21: a register file whose every write is stamped with the virtual
// time, so the timed pulse firmware puts on register 0x64 can be measured.
#ifndef BOARD_SIM_DEVICES_AUX_DEVICE_H_
#define BOARD_SIM_DEVICES_AUX_DEVICE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/smbus_bus.h"

namespace sim {

class AuxDevice : public Device, public SmbusDevice {
 public:
  static constexpr const char* kDeviceName = "aux_device";
  static constexpr uint8_t kAddress = 0x21;
  static constexpr uint8_t kPulseRegister = 0x64;
  static constexpr uint8_t kPulseBit = 0x20;

  struct Write {
    Time time;
    uint8_t reg;
    uint8_t value;
  };

  explicit AuxDevice(Machine& machine) : Device(kDeviceName), machine_(machine) {}

  uint8_t ReadByte(uint8_t command) override { return registers_[command]; }
  void WriteByte(uint8_t command, uint8_t value) override;

  const std::vector<Write>& writes() const { return writes_; }
  uint8_t Get(uint8_t index) const { return registers_[index]; }

  // Width of the first pulse on `mask` bits of `reg`: from the write that sets any of them (after
  // they read clear) to the next write that clears them all. Empty when no complete pulse was
  // written.
  std::optional<Time> PulseWidth(uint8_t reg = kPulseRegister, uint8_t mask = kPulseBit) const;

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  Machine& machine_;
  std::array<uint8_t, 256> registers_{};
  std::vector<Write> writes_;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_AUX_DEVICE_H_
