// The APM control port 0xB2: a byte written raises a software SMI with that value, which runs to
// completion before the write returns; reads give back the last byte written. The APM status port
// 0xB3 is a plain latch.
#ifndef BOARD_SIM_DEVICES_APM_H_
#define BOARD_SIM_DEVICES_APM_H_

#include <cstdint>

#include "sim/core/machine.h"

namespace sim {

class ApmPort : public Device {
 public:
  static constexpr const char* kDeviceName = "apm";
  static constexpr uint16_t kControlPort = 0xB2;
  static constexpr uint16_t kStatusPort = 0xB3;

  explicit ApmPort(Machine& machine) : Device(kDeviceName), machine_(machine) {}

  uint32_t PortRead(uint16_t port, int width) override;
  void PortWrite(uint16_t port, int width, uint32_t value) override;

  uint8_t control() const { return control_; }
  uint8_t status() const { return status_; }

  nlohmann::json Save() const override { return {{"control", control_}, {"status", status_}}; }
  void Load(const nlohmann::json& state) override {
    control_ = state.at("control").get<uint8_t>();
    status_ = state.at("status").get<uint8_t>();
  }

 private:
  Machine& machine_;
  uint8_t control_ = 0;
  uint8_t status_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_APM_H_
