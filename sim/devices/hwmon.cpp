/*
 * Turns a scenario's physical readings into bank-0 sensor bytes and serves the monitor's two
 * 256-byte banks through SMBus byte accesses. SensorRegisters converts the voltages, fan speeds
 * and temperatures, then applies the explicit register overrides; SetPhysical copies that result
 * into bank 0. Each firmware write is logged in order, with the bank selected at the time and
 * whether the write landed. Save and Load carry the bank select, both banks as hex, and the log.
 */
#include "sim/devices/hwmon.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/devices/hex.h"

namespace sim {
namespace {

// Bank-0 registers whose values the monitor produces; firmware writes to them are dropped.
struct SensorRegister {
  uint8_t reg;
  const char* name;
};
constexpr SensorRegister kSensorRegisters[] = {
    {0x01, "board temperature"}, {0x06, "processor temperature"},
    {0x09, "V2 high"},           {0x0A, "V1 high"},
    {0x0D, "V3 high"},           {0x0E, "V4 high"},
    {0x0F, "voltage low bits"},  {0x10, "fan 1 count high"},
    {0x11, "fan 2 count high"},  {0x13, "fan count low bits"},
};

constexpr uint32_t kMaxSample = 1023;    // 10-bit voltage sample
constexpr uint32_t kMaxFanCount = 8191;  // 13-bit fan count
constexpr uint32_t kFanCountRpm = 1350000;

uint32_t VoltageSample(uint32_t millivolts, uint32_t millivolts_per_step) {
  // Rounds to the nearest step and caps the sample at 1023. For example, 1200 mV at 2 mV/step
  // gives 600, and 3300 mV at 4 mV/step gives (3300+2)/4 = 825.
  uint64_t sample = (uint64_t{millivolts} + millivolts_per_step / 2) / millivolts_per_step;
  return static_cast<uint32_t>(std::min<uint64_t>(sample, kMaxSample));
}

uint32_t FanCount(uint32_t rpm) {
  if (rpm == 0) return kMaxFanCount;  // a stopped fan never completes a count
  // The quotient is rounded, then clamped to 1..8191. 2000 rpm gives (1350000+1000)/2000 = 675,
  // while 100 rpm gives 13500, which is clamped to 8191.
  uint32_t count = (kFanCountRpm + rpm / 2) / rpm;
  return std::clamp<uint32_t>(count, 1, kMaxFanCount);
}

// The high part that, joined to the shared low bits, comes nearest `value`.
uint8_t NearestHigh(uint32_t value, uint32_t low, int low_bits) {
  uint32_t step = 1u << low_bits;
  // A value at or below the shared low bits gets high part 0. Otherwise the high part is rounded
  // to the nearest step and capped at 255. With low = 1 and 2 low bits, value 826 gives (825+2)/4
  // = 206, which reads back as 206*4+1 = 825.
  if (value <= low) return 0;
  uint32_t high = (value - low + step / 2) / step;
  return static_cast<uint8_t>(std::min<uint32_t>(high, 255));
}

uint8_t Temperature(int32_t celsius, const char* key) {
  // The range -128..255 admits both signed and unsigned readings of the byte. The cast keeps only
  // the low 8 bits, so -5 is stored as 0xFB.
  if (celsius < -128 || celsius > 255) {
    throw std::invalid_argument(std::string("hwmon.") + key + ": " + std::to_string(celsius) +
                                " does not fit the monitor's 8-bit temperature register");
  }
  return static_cast<uint8_t>(celsius);
}

}  // namespace

bool HwMonitor::IsSensorRegister(uint8_t reg) {
  return std::any_of(std::begin(kSensorRegisters), std::end(kSensorRegisters),
                     [reg](const SensorRegister& s) { return s.reg == reg; });
}

std::map<uint8_t, uint8_t> HwMonitor::SensorRegisters(const Scenario::Hwmon& hwmon) {
  std::map<uint8_t, uint8_t> regs;
  uint32_t v1 = VoltageSample(hwmon.vcore_mv, 2);
  uint32_t v2 = VoltageSample(hwmon.v3_3_mv, 4);
  uint32_t v3 = VoltageSample(hwmon.v12_mv, 32);
  uint32_t v4 = VoltageSample(hwmon.v4_mv, 4);
  uint32_t voltage_low = v1 & 0x3;
  regs[0x0A] = static_cast<uint8_t>(v1 >> 2);
  regs[0x09] = NearestHigh(v2, voltage_low, 2);
  regs[0x0D] = NearestHigh(v3, voltage_low, 2);
  regs[0x0E] = NearestHigh(v4, voltage_low, 2);
  regs[0x0F] = static_cast<uint8_t>(voltage_low << 6);

  uint32_t f1 = FanCount(hwmon.fan1_rpm);
  uint32_t f2 = FanCount(hwmon.fan2_rpm);
  // F1's low five bits go into bits 7:3 of 0x13. Count 675 gives low bits 3 and high byte 21, so
  // 0x13 holds 3<<3 = 0x18.
  uint32_t fan_low = f1 & 0x1F;
  regs[0x10] = static_cast<uint8_t>(f1 >> 5);
  regs[0x11] = NearestHigh(f2, fan_low, 5);
  regs[0x13] = static_cast<uint8_t>(fan_low << 3);

  regs[0x06] = Temperature(hwmon.cpu_temp_c, "cpu_temp_c");
  regs[0x01] = Temperature(hwmon.board_temp_c, "board_temp_c");

  // Explicit overrides are applied last, so they win even over the computed sensor registers. Only
  // register 0x00 is refused.
  for (const auto& [reg, value] : hwmon.registers) {
    if (reg == kBankSelect) {
      throw std::invalid_argument(
          "hwmon.registers: register 0x00 is the bank select, not a bank-0 register");
    }
    regs[reg] = value;
  }
  return regs;
}

void HwMonitor::SetPhysical(const Scenario::Hwmon& hwmon) {
  for (const auto& [reg, value] : SensorRegisters(hwmon)) banks_[0][reg] = value;
}

uint8_t HwMonitor::ReadByte(uint8_t command) {
  if (command == kBankSelect) return bank_select_;
  // Banks 2-7 can be selected but are not modelled, so reads from them return 0xFF.
  int bank = SelectedBank();
  return bank < kBanks ? banks_[bank][command] : 0xFF;
}

void HwMonitor::WriteByte(uint8_t command, uint8_t value) {
  int bank = SelectedBank();
  // A bank-select write is logged under the bank that was selected before it and is always
  // recorded as accepted.
  if (command == kBankSelect) {
    writes_.push_back({static_cast<uint8_t>(bank), command, value, true});
    bank_select_ = value;
    return;
  }
  bool accepted = bank < kBanks && !(bank == 0 && IsSensorRegister(command));
  if (accepted) banks_[bank][command] = value;
  writes_.push_back({static_cast<uint8_t>(bank), command, value, accepted});
}

std::vector<uint8_t> HwMonitor::BankSelectWrites() const {
  std::vector<uint8_t> values;
  for (const Write& w : writes_) {
    if (w.reg == kBankSelect) values.push_back(w.value);
  }
  return values;
}

nlohmann::json HwMonitor::Save() const {
  nlohmann::json writes = nlohmann::json::array();
  for (const Write& w : writes_) writes.push_back({w.bank, w.reg, w.value, w.accepted});
  nlohmann::json banks = nlohmann::json::array();
  for (const auto& bank : banks_) banks.push_back(HexBytes(bank.data(), bank.size()));
  return {{"bank_select", bank_select_}, {"banks", banks}, {"writes", writes}};
}

void HwMonitor::Load(const nlohmann::json& state) {
  bank_select_ = state.at("bank_select").get<uint8_t>();
  const auto& banks = state.at("banks");
  // Load replaces all state. Each bank must decode to exactly 256 bytes, and the write log is
  // rebuilt from [bank, reg, value, accepted] arrays.
  if (banks.size() != banks_.size()) throw std::runtime_error("hwmon state: wrong bank count");
  for (size_t i = 0; i < banks_.size(); i++) {
    auto bytes = UnhexBytes(banks[i].get<std::string>());
    if (bytes.size() != 256) throw std::runtime_error("hwmon state: bank is not 256 bytes");
    std::copy(bytes.begin(), bytes.end(), banks_[i].begin());
  }
  writes_.clear();
  for (const auto& w : state.at("writes")) {
    writes_.push_back({w.at(0).get<uint8_t>(), w.at(1).get<uint8_t>(), w.at(2).get<uint8_t>(),
                       w.at(3).get<bool>()});
  }
}

}  // namespace sim
