// The 16-bit chipset register at 0xFED1F59C that board_dxe edits (it ORs 0x3CFF into it). All 16
// bits read and write; the bits' meaning is the chipset's. The power-on value kResetValue is a
// chosen constant with bits 9, 14 and 15 set and bit 8 clear, so a test sees that the untouched
// bits 8, 9, 14 and 15 keep their values.
#ifndef BOARD_SIM_DEVICES_CHIPSET_REGISTER_H_
#define BOARD_SIM_DEVICES_CHIPSET_REGISTER_H_

#include <cstdint>

#include "sim/core/machine.h"
#include "sim/devices/register_block.h"

namespace sim {

class ChipsetRegister : public Device {
 public:
  static constexpr const char* kDeviceName = "chipset_f59c";
  static constexpr uint64_t kAddress = 0xFED1F59C;
  static constexpr uint16_t kResetValue = 0xC200;

  ChipsetRegister();

  uint64_t MemRead(uint64_t address, int width) override;
  void MemWrite(uint64_t address, int width, uint64_t value) override;

  uint16_t value() const { return static_cast<uint16_t>(registers_.Get(0)); }
  void set_value(uint16_t value) { registers_.Set(0, value); }
  uint32_t writes() const { return writes_; }

  nlohmann::json Save() const override { return {{"value", value()}, {"writes", writes_}}; }
  void Load(const nlohmann::json& state) override {
    set_value(state.at("value").get<uint16_t>());
    writes_ = state.at("writes").get<uint32_t>();
  }

 private:
  RegisterBlock registers_;
  uint32_t writes_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_CHIPSET_REGISTER_H_
