// Port 0xED: an unused legacy port firmware reads to spend one bus cycle. Claimed, so the reads are
// not strays; they read 0xFF and writes are ignored. The cost is the machine's port-access time.
#ifndef BOARD_SIM_DEVICES_DELAY_PORT_H_
#define BOARD_SIM_DEVICES_DELAY_PORT_H_

#include <cstdint>

#include "sim/core/machine.h"

namespace sim {

class DelayPort : public Device {
 public:
  static constexpr const char* kDeviceName = "delay_port";
  static constexpr uint16_t kPort = 0xED;

  DelayPort() : Device(kDeviceName) {}

  uint32_t PortRead(uint16_t port, int width) override {
    reads_++;
    return 0xFFFFFFFFu;
  }
  void PortWrite(uint16_t port, int width, uint32_t value) override {}
  uint64_t reads() const { return reads_; }

  nlohmann::json Save() const override { return {{"reads", reads_}}; }
  void Load(const nlohmann::json& state) override { reads_ = state.at("reads").get<uint64_t>(); }

 private:
  uint64_t reads_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_DELAY_PORT_H_
