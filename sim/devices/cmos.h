// RTC and CMOS. Port 0x70 is the RTC index (bits 6:0) with the NMI-disable bit (bit 7), kept as
// written and read back; port 0x71 reaches the 128-byte RTC bank. Port 0x72 is the extended index
// and port 0x73 reaches the upper 128 bytes, addressed by the full index byte (0xF6 is cell 0xF6);
// as on the chipset, bit 7 of that index is not decoded, so 0x76 reaches cell 0xF6 as well. The
// RTC registers are plain storage: the clock does not tick, and update-in-progress, periodic and
// alarm interrupts are not modelled.
#ifndef BOARD_SIM_DEVICES_CMOS_H_
#define BOARD_SIM_DEVICES_CMOS_H_

#include <array>
#include <cstdint>

#include "sim/core/machine.h"

namespace sim {

class Cmos : public Device {
 public:
  static constexpr const char* kDeviceName = "cmos";
  static constexpr uint16_t kRtcIndexPort = 0x70;
  static constexpr uint16_t kRtcDataPort = 0x71;
  static constexpr uint16_t kExtIndexPort = 0x72;
  static constexpr uint16_t kExtDataPort = 0x73;
  static constexpr uint8_t kNmiDisable = 0x80;

  Cmos() : Device(kDeviceName) {}

  uint32_t PortRead(uint16_t port, int width) override;
  void PortWrite(uint16_t port, int width, uint32_t value) override;

  bool nmi_disabled() const { return (rtc_index_ & kNmiDisable) != 0; }
  uint8_t rtc_index() const { return rtc_index_; }  // as last written, NMI bit included
  uint8_t ext_index() const { return ext_index_; }

  // Cells 0-127: the RTC bank; 128-255: the extended bank.
  uint8_t Get(uint8_t cell) const { return cells_[cell]; }
  void Set(uint8_t cell, uint8_t value) { cells_[cell] = value; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  uint8_t ReadByte(uint16_t port);
  void WriteByte(uint16_t port, uint8_t value);

  std::array<uint8_t, 256> cells_{};
  uint8_t rtc_index_ = 0;
  uint8_t ext_index_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_CMOS_H_
