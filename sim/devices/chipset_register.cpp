/*
 * Backs the one 16-bit chipset register with a RegisterBlock at kAddress. Firmware memory reads
 * and writes go through that block, and every MemWrite call adds one to the write count.
 */
#include "sim/devices/chipset_register.h"

namespace sim {
namespace {

constexpr RegisterSpec kRegisters[] = {
    Register("F59C", 0x00, 2).Bits(Access::kReadWrite, 0xFFFF).Reset(ChipsetRegister::kResetValue),
};

}  // namespace

ChipsetRegister::ChipsetRegister() : Device(kDeviceName), registers_(kAddress, kRegisters) {}

uint64_t ChipsetRegister::MemRead(uint64_t address, int width) {
  // A width above 4 is clamped to 4 before it reaches the block.
  return registers_.Read(address, width > 4 ? 4 : width);
}

void ChipsetRegister::MemWrite(uint64_t address, int width, uint64_t value) {
  registers_.Write(address, width > 4 ? 4 : width, static_cast<uint32_t>(value));
  writes_++;
}

}  // namespace sim
