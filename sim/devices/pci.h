// The PCI Express configuration window at 0xE0000000 (256 MB: bus 0-255, device 0-31, function
// 0-7, 4 KiB each). Two functions are present: the host bridge (bus 0, device 0, function 0) and
// the LPC bridge (bus 0, device 31, function 0), with the identity registers of the configuration
// header; their other registers read 0 and ignore writes. Every other function reads all ones, as
// an absent function does. The vendor id is a neutral placeholder, not any real maker's.
#ifndef BOARD_SIM_DEVICES_PCI_H_
#define BOARD_SIM_DEVICES_PCI_H_

#include <cstdint>
#include <map>
#include <memory>

#include "sim/core/machine.h"
#include "sim/devices/register_block.h"

namespace sim {

class PciWindow : public Device {
 public:
  static constexpr const char* kDeviceName = "pci";
  static constexpr uint64_t kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;
  static constexpr uint16_t kVendorId =
      0xB0A1;  // arbitrary placeholder ("board 1"), names no maker

  // Configuration-space address of a function's register.
  static constexpr uint64_t Address(int bus, int device, int function, int offset) {
    return kBase + (uint64_t(bus) << 20) + (uint64_t(device) << 15) + (uint64_t(function) << 12) +
           uint64_t(offset);
  }

  PciWindow(uint16_t host_bridge_device_id, uint16_t lpc_device_id, uint8_t lpc_revision_id);

  uint64_t MemRead(uint64_t address, int width) override;
  void MemWrite(uint64_t address, int width, uint64_t value) override;

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  RegisterBlock* FunctionAt(uint64_t address);

  // Keyed by bus << 8 | device << 3 | function.
  std::map<uint32_t, std::unique_ptr<RegisterBlock>> functions_;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_PCI_H_
