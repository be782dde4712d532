// The hardware monitor at SMBus address 0x28. Register 0x00 selects the bank (bits 2:0; banks 0 and
// 1 are modelled, each a 256-byte register file) and reads back as written in every bank. Bank 0
// holds the sensor value registers, read-only to firmware and computed from physical values:
//
//   0x0A, 0x09, 0x0D, 0x0E  high 8 bits of the 10-bit samples of V1 (2 mV/step), V2 (4 mV),
//                           V3 (32 mV), V4 (4 mV)
//   0x0F bits 7:6           low 2 bits, one field shared by the four samples
//   0x10, 0x11              high 8 bits of the 13-bit fan counts (count = 1350000 / rpm)
//   0x13 bits 7:3           low 5 bits, one field shared by both counts
//   0x06, 0x01              processor and board temperature, whole degrees (two's complement)
//
// Shared low bits: V1 and F1 decide them (V1 is the core voltage, the finest channel). V1's sample
// and F1's count are then exact; V2-V4 and F2 take the high byte that, with those low bits, comes
// nearest their own sample or count, which keeps them within half a step of their high byte (two
// samples, sixteen counts). A voltage above a channel's range reads high byte 0xFF (with the shared
// low bits); a stopped fan (0 rpm) reads the largest count, 8191.
#ifndef BOARD_SIM_DEVICES_HWMON_H_
#define BOARD_SIM_DEVICES_HWMON_H_

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/smbus_bus.h"
#include "sim/scenario.h"

namespace sim {

class HwMonitor : public Device, public SmbusDevice {
 public:
  static constexpr const char* kDeviceName = "hwmon";
  static constexpr uint8_t kAddress = 0x28;
  static constexpr uint8_t kBankSelect = 0x00;
  static constexpr int kBanks = 2;

  struct Write {
    uint8_t bank;  // the bank selected when the write arrived
    uint8_t reg;
    uint8_t value;
    bool accepted;  // false: a read-only register or an unmodelled bank
  };

  HwMonitor() : Device(kDeviceName) {}

  uint8_t ReadByte(uint8_t command) override;
  void WriteByte(uint8_t command, uint8_t value) override;

  // Bank-0 sensor registers for the physical values; then the explicit `registers` override.
  // Throws std::invalid_argument naming the value that cannot be represented.
  static std::map<uint8_t, uint8_t> SensorRegisters(const Scenario::Hwmon& hwmon);
  void SetPhysical(const Scenario::Hwmon& hwmon);
  static bool IsSensorRegister(uint8_t reg);

  uint8_t bank_select() const { return bank_select_; }
  uint8_t Get(int bank, uint8_t reg) const { return banks_.at(bank)[reg]; }
  void Set(int bank, uint8_t reg, uint8_t value) { banks_.at(bank)[reg] = value; }
  // Every firmware write, in order, and the values written to the bank-select register.
  const std::vector<Write>& writes() const { return writes_; }
  std::vector<uint8_t> BankSelectWrites() const;

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  int SelectedBank() const { return bank_select_ & 0x07; }

  uint8_t bank_select_ = 0;
  std::array<std::array<uint8_t, 256>, kBanks> banks_{};
  std::vector<Write> writes_;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_HWMON_H_
