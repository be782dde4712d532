// The clock generator at SMBus address 0x69: programmed by one block write; keeps the last block.
#ifndef BOARD_SIM_DEVICES_CLOCK_GENERATOR_H_
#define BOARD_SIM_DEVICES_CLOCK_GENERATOR_H_

#include <array>
#include <cstdint>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/smbus_bus.h"

namespace sim {

class ClockGenerator : public Device, public SmbusDevice {
 public:
  static constexpr const char* kDeviceName = "clock_generator";
  static constexpr uint8_t kAddress = 0x69;

  ClockGenerator() : Device(kDeviceName) {}

  // Byte registers, as the block write lays them out from its command.
  uint8_t ReadByte(uint8_t command) override { return registers_[command]; }
  void WriteByte(uint8_t command, uint8_t value) override { registers_[command] = value; }
  void WriteBlock(uint8_t command, const std::vector<uint8_t>& data) override;

  const std::vector<uint8_t>& last_block() const { return last_block_; }
  uint8_t last_block_command() const { return last_block_command_; }
  uint32_t block_writes() const { return block_writes_; }
  uint8_t Get(uint8_t index) const { return registers_[index]; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  std::array<uint8_t, 256> registers_{};
  std::vector<uint8_t> last_block_;
  uint8_t last_block_command_ = 0;
  uint32_t block_writes_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_CLOCK_GENERATOR_H_
