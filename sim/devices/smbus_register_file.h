// A plain SMBus device: 256 byte-wide registers, read and written by byte-data transactions (the
// settings device at 0x4E, the device at 0x4F).
#ifndef BOARD_SIM_DEVICES_SMBUS_REGISTER_FILE_H_
#define BOARD_SIM_DEVICES_SMBUS_REGISTER_FILE_H_

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "sim/core/machine.h"
#include "sim/devices/smbus_bus.h"

namespace sim {

class SmbusRegisterFile : public Device, public SmbusDevice {
 public:
  SmbusRegisterFile(std::string name, uint8_t address7)
      : Device(std::move(name)), address_(address7) {}

  uint8_t address() const { return address_; }

  uint8_t ReadByte(uint8_t command) override { return registers_[command]; }
  void WriteByte(uint8_t command, uint8_t value) override {
    registers_[command] = value;
    written_[command]++;
  }

  // The model's view (no bus traffic).
  uint8_t Get(uint8_t index) const { return registers_[index]; }
  void Set(uint8_t index, uint8_t value) { registers_[index] = value; }
  // How many times firmware wrote each register.
  uint32_t WriteCount(uint8_t index) const { return written_[index]; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  uint8_t address_;
  std::array<uint8_t, 256> registers_{};
  std::array<uint32_t, 256> written_{};
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_SMBUS_REGISTER_FILE_H_
