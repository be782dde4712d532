// The ACPI power-management block at I/O 0x400, as far as this board's firmware uses it: PM1
// enable (16-bit, 0x402) and the PM timer (32-bit port 0x408), a free-running 24-bit up-counter at
// 3.579545 MHz derived from the virtual clock; bits 31:24 read 0 and the counter wraps from
// 0xFFFFFF to 0. PM1 status and control, the GPE block and the SMI controls are not modelled.
#ifndef BOARD_SIM_DEVICES_PM_H_
#define BOARD_SIM_DEVICES_PM_H_

#include <cstdint>

#include "sim/core/machine.h"
#include "sim/devices/register_block.h"

namespace sim {

class PmBlock : public Device {
 public:
  static constexpr const char* kDeviceName = "pm";
  static constexpr uint16_t kBase = 0x400;
  static constexpr uint16_t kPm1EnablePort = 0x402;
  static constexpr uint16_t kTimerPort = 0x408;
  static constexpr uint64_t kTimerHz = 3579545;
  static constexpr uint32_t kTimerMask = 0xFFFFFF;

  explicit PmBlock(Machine& machine);

  uint32_t PortRead(uint16_t port, int width) override;
  void PortWrite(uint16_t port, int width, uint32_t value) override;

  uint16_t pm1_enable() const { return static_cast<uint16_t>(registers_.Get(kPm1Enable)); }
  void set_pm1_enable(uint16_t value) { registers_.Set(kPm1Enable, value); }

  // The counter value at the machine's current time.
  uint32_t Timer() const;
  // Makes the counter read `value` now (it runs on from there), e.g. near the top to test a wrap.
  void SetTimer(uint32_t value);
  // Whole timer ticks in `ns` of virtual time since power-on.
  static uint64_t TicksAt(Time ns);

  const RegisterBlock& registers() const { return registers_; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  static constexpr size_t kPm1Enable = 0;
  static constexpr size_t kTimer = 1;

  Machine& machine_;
  RegisterBlock registers_;
  uint32_t timer_origin_ = 0;  // counter value at time 0
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_PM_H_
