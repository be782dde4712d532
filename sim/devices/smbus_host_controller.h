// The PCH SMBus host controller at I/O 0xF040, driving the board's bus. Modelled: the byte-data
// command started from host control, its bus time on the virtual clock (host busy reads 1 until the
// transaction's end), completion or device error at the end, the in-use flag, and a controller that
// hangs on demand (busy forever, no status bit). Other commands end at once with "failed"; block,
// PEC, interrupts and the slave side are not modelled. Offsets of the 32-port window that no row
// below names are left unclaimed, so a stray access shows in the trace.
#ifndef BOARD_SIM_DEVICES_SMBUS_HOST_CONTROLLER_H_
#define BOARD_SIM_DEVICES_SMBUS_HOST_CONTROLLER_H_

#include <cstdint>

#include "sim/core/machine.h"
#include "sim/devices/register_block.h"
#include "sim/devices/smbus_bus.h"

namespace sim {

class SmbusHostController : public Device {
 public:
  static constexpr const char* kDeviceName = "smbus_host";
  static constexpr uint16_t kBase = 0xF040;
  static constexpr uint16_t kPorts = 32;

  // Host status bits.
  static constexpr uint8_t kHostBusy = 0x01;
  static constexpr uint8_t kIntr = 0x02;
  static constexpr uint8_t kDeviceError = 0x04;
  static constexpr uint8_t kBusError = 0x08;
  static constexpr uint8_t kFailed = 0x10;
  static constexpr uint8_t kSmbAlert = 0x20;
  static constexpr uint8_t kInUse = 0x40;
  static constexpr uint8_t kByteDone = 0x80;
  // Host control bits.
  static constexpr uint8_t kKill = 0x02;
  static constexpr uint8_t kCommandMask = 0x1C;
  static constexpr uint8_t kCommandByteData = 0x08;  // bits 4:2 = 010
  static constexpr uint8_t kStart = 0x40;

  SmbusHostController(Machine& machine, SmbusBus& bus);

  uint32_t PortRead(uint16_t port, int width) override;
  void PortWrite(uint16_t port, int width, uint32_t value) override;

  // The model's view at the current virtual time (no in-use side effect, no time spent).
  uint8_t status() {
    Update();
    return static_cast<uint8_t>(registers_.Get(kStatus));
  }
  uint8_t data0() {
    Update();
    return static_cast<uint8_t>(registers_.Get(kData0));
  }
  bool busy() {
    Update();
    return busy_;
  }
  // The next transaction ends with these status bits (device error, bus error, failed) instead of
  // its own outcome; the bus still carries it.
  void FailNext(uint8_t status_bits) { fail_next_ = status_bits; }
  const RegisterBlock& registers() const { return registers_; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  // Register indices in the table (see the .cpp).
  static constexpr size_t kStatus = 0;
  static constexpr size_t kControl = 1;
  static constexpr size_t kCommand = 2;
  static constexpr size_t kAddress = 3;
  static constexpr size_t kData0 = 4;
  static constexpr size_t kData1 = 5;

  void Update();  // finishes a transaction whose bus time has passed
  void Start(uint8_t control);

  Machine& machine_;
  SmbusBus& bus_;
  RegisterBlock registers_;
  bool busy_ = false;
  bool hung_transaction_ = false;
  Time end_ = 0;
  uint8_t pending_status_ = 0;
  bool pending_data_valid_ = false;
  uint8_t pending_data_ = 0;
  uint8_t fail_next_ = 0;
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_SMBUS_HOST_CONTROLLER_H_
