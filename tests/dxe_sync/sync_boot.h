// One simulated DXE boot of smbus_sync_dxe on the board a scenario describes: the board, the DXE
// core, the SMBus host-controller protocol (unless the scenario leaves it out) and the driver's
// image. Tests set the scenario, call Run() and look at the settings device, the CMOS cell, the
// variable store, the SMBus log and the trace.
#ifndef BOARD_TESTS_DXE_SYNC_SYNC_BOOT_H_
#define BOARD_TESTS_DXE_SYNC_SYNC_BOOT_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/efi/efi.h"
#include "common/mailbox.h"
#include "common/setup_record.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/platform/smbus_hc_protocol.h"
#include "sim/scenario.h"

namespace sim {

inline constexpr uint8_t kSettingsAddress = 0x4E;
inline constexpr int kGpio48 = 48;
// GPIO 48 is bit 16 of the second bank: use select at 0x4B0, I/O select at 0x4B4.
inline constexpr uint16_t kGpioUseSel2 = 0x4B0;
inline constexpr uint16_t kGpioIoSel2 = 0x4B4;
inline constexpr uint32_t kGpio48Bit = 1u << 16;

// Settings registers in the order the driver reads them; Setup bytes 228 to 235 mirror the first
// eight.
inline constexpr uint8_t kMirroredRegisters[] = {0x04, 0x05, 0x06, 0x07, 0x08, 0x0D, 0x0A, 0x0B};
inline constexpr uint8_t kRegister03 = 0x03;

using RegisterValue = std::pair<uint8_t, uint8_t>;  // register, value

// The default board with GPIO 48 configured as an input (as the GPIO programming in PEI leaves it)
// at the given level, Setup bytes 228 to 238 zero, the push flag clear and the mailbox byte 0.
inline Scenario SyncScenario(bool gpio48_high = true) {
  Scenario scenario = DefaultScenario();
  scenario.gpio.registers[kGpioUseSel2] = kGpio48Bit;
  scenario.gpio.registers[kGpioIoSel2] = kGpio48Bit;
  scenario.gpio.inputs[kGpio48] = gpio48_high ? 1 : 0;
  scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 0;
  scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = 0;
  return scenario;
}

class SyncBoot {
 public:
  explicit SyncBoot(const Scenario& scenario, bool with_smbus_protocol = true) : active_(machine_) {
    board_ = InstallBoard(machine_, scenario);
    dxe_ = std::make_unique<DxeCore>(machine_);
    if (with_smbus_protocol) smbus_ = InstallSmbusHcProtocol(machine_, *dxe_);
    image_ = dxe_->LoadImage("smbus_sync_dxe");
  }

  EFI_STATUS Run() { return dxe_->StartImage(image_); }

  Machine& machine() { return machine_; }
  const Machine& machine() const { return machine_; }
  BoardDevices& board() { return board_; }
  DxeCore& dxe() { return *dxe_; }
  Image& image() { return *dxe_->FindImage(image_); }

  std::optional<Variable> Setup() const {
    return board_.variables->Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  }
  uint8_t PushFlag() const { return board_.cmos->Get(CMOS_SETUP_PUSH_FLAG); }
  uint8_t Register(uint8_t index) const { return board_.settings->Get(index); }

  // Settings-device transactions, in bus order.
  std::vector<uint8_t> RegistersRead() const { return Commands(EfiSmbusReadByte); }
  std::vector<RegisterValue> RegistersWritten() const {
    std::vector<RegisterValue> writes;
    for (const SmbusTransaction& t : board_.bus->LogFor(kSettingsAddress)) {
      if (t.operation == EfiSmbusWriteByte) writes.emplace_back(t.command, t.data.at(0));
    }
    return writes;
  }
  size_t Calls(const std::string& service) const {
    return machine_.trace().Services(service).size();
  }

 private:
  std::vector<uint8_t> Commands(int operation) const {
    std::vector<uint8_t> commands;
    for (const SmbusTransaction& t : board_.bus->LogFor(kSettingsAddress)) {
      if (t.operation == operation) commands.push_back(t.command);
    }
    return commands;
  }

  Machine machine_;
  ScopedActiveMachine active_;
  BoardDevices board_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<SmbusHcProtocol> smbus_;
  EFI_HANDLE image_ = nullptr;
};

}  // namespace sim

#endif  // BOARD_TESTS_DXE_SYNC_SYNC_BOOT_H_
