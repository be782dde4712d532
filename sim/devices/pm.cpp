/*
 * Exposes the PM1 enable and timer registers through one RegisterBlock based at port 0x400, so
 * port numbers serve directly as block addresses. The timer value is not kept up to date as time
 * passes: it is computed from the machine clock and a 24-bit origin, and copied into the block
 * just before each port read.
 */
#include "sim/devices/pm.h"

namespace sim {
namespace {

// Offsets from 0x400.
constexpr RegisterSpec kRegisters[] = {
    Register("PM1_EN", 0x02, 2).Bits(Access::kReadWrite, 0xFFFF),
    Register("PM1_TMR", 0x08, 4).Bits(Access::kReadOnly, PmBlock::kTimerMask),  // 31:24 reserved
};

}  // namespace

PmBlock::PmBlock(Machine& machine)
    : Device(kDeviceName), machine_(machine), registers_(kBase, kRegisters) {}

uint64_t PmBlock::TicksAt(Time ns) {
  // Split so the product cannot overflow on long runs.
  constexpr uint64_t kNsPerSecond = 1'000'000'000;
  // Example: 2.5 s gives 2 * 3579545 + 500000000 * 3579545 / 1000000000 = 7159090 + 1789772, with
  // the fraction rounded down.
  return (ns / kNsPerSecond) * kTimerHz + (ns % kNsPerSecond) * kTimerHz / kNsPerSecond;
}

uint32_t PmBlock::Timer() const {
  return static_cast<uint32_t>((timer_origin_ + TicksAt(machine_.now())) & kTimerMask);
}

void PmBlock::SetTimer(uint32_t value) {
  // Works modulo 2^24, so a Timer() call made right after this reads back value.
  timer_origin_ = static_cast<uint32_t>((value - TicksAt(machine_.now())) & kTimerMask);
}

uint32_t PmBlock::PortRead(uint16_t port, int width) {
  registers_.Set(kTimer, Timer());
  return registers_.Read(port, width);
}

void PmBlock::PortWrite(uint16_t port, int width, uint32_t value) {
  // Timer bits are read-only, so firmware writes reach only PM1 enable.
  registers_.Write(port, width, value);
}

nlohmann::json PmBlock::Save() const {
  return {{"pm1_enable", pm1_enable()}, {"timer_origin", timer_origin_}};
}

void PmBlock::Load(const nlohmann::json& state) {
  set_pm1_enable(state.at("pm1_enable").get<uint16_t>());
  timer_origin_ = state.at("timer_origin").get<uint32_t>();
}

}  // namespace sim
