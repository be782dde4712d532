#include "sim/devices/apm.h"

namespace sim {

uint32_t ApmPort::PortRead(uint16_t port, int width) {
  uint32_t value = 0;
  for (int lane = 0; lane < width; lane++) {
    uint16_t p = static_cast<uint16_t>(port + lane);
    uint32_t byte = p == kControlPort ? control_ : p == kStatusPort ? status_ : 0xFF;
    value |= byte << (8 * lane);
  }
  return value;
}

void ApmPort::PortWrite(uint16_t port, int width, uint32_t value) {
  // A 16-bit write to 0xB2 latches 0xB3 first, then raises the SMI with the control byte.
  for (int lane = width - 1; lane >= 0; lane--) {
    uint16_t p = static_cast<uint16_t>(port + lane);
    uint8_t byte = static_cast<uint8_t>(value >> (8 * lane));
    if (p == kStatusPort) status_ = byte;
  }
  if (port == kControlPort) {
    control_ = static_cast<uint8_t>(value);
    machine_.RaiseSoftwareSmi(control_);
  }
}

}  // namespace sim
