// The simulated board: every device, the RAM and SMRAM, the MSRs, and the contents a scenario
// describes, installed on an empty machine.
#ifndef BOARD_SIM_DEVICES_BOARD_H_
#define BOARD_SIM_DEVICES_BOARD_H_

#include "sim/core/machine.h"
#include "sim/devices/apm.h"
#include "sim/devices/aux_device.h"
#include "sim/devices/chipset_register.h"
#include "sim/devices/clock_generator.h"
#include "sim/devices/cmos.h"
#include "sim/devices/delay_port.h"
#include "sim/devices/gpio.h"
#include "sim/devices/hwmon.h"
#include "sim/devices/pci.h"
#include "sim/devices/pm.h"
#include "sim/devices/smbus_bus.h"
#include "sim/devices/smbus_host_controller.h"
#include "sim/devices/smbus_register_file.h"
#include "sim/scenario.h"
#include "sim/vars/variable_store.h"

namespace sim {

// Memory map.
inline constexpr uint64_t kLowMemoryBase = 0;
inline constexpr uint64_t kLowMemorySize = 0xA0000;  // holds the mailbox at 0x4C0-0x4FF
inline constexpr uint64_t kRamBase = 0x100000;
inline constexpr uint64_t kRamSize = 0x7F800000 - kRamBase;
inline constexpr uint64_t kSmramBase = 0x7F800000;  // TSEG
inline constexpr uint64_t kSmramSize = 0x800000;

// SMBus addresses of the board's devices.
inline constexpr uint8_t kSettingsDeviceAddress = 0x4E;
inline constexpr uint8_t kDevice4fAddress = 0x4F;

// IA32_PLATFORM_ID bits set around the platform-id field (52:50), so code that forgets to mask
// the field reads a wrong id.
inline constexpr uint64_t kPlatformIdOtherBits = (uint64_t{1} << 53) | (uint64_t{1} << 49);

struct BoardDevices {
  SmbusBus* bus = nullptr;
  SmbusHostController* smbus_host = nullptr;
  HwMonitor* hwmon = nullptr;
  ClockGenerator* clock_generator = nullptr;
  AuxDevice* aux = nullptr;
  SmbusRegisterFile* settings = nullptr;
  SmbusRegisterFile* device_4f = nullptr;
  GpioBlock* gpio = nullptr;
  PmBlock* pm = nullptr;
  Cmos* cmos = nullptr;
  PciWindow* pci = nullptr;
  ChipsetRegister* chipset = nullptr;
  ApmPort* apm = nullptr;
  DelayPort* delay_port = nullptr;
  VariableStore* variables = nullptr;
};

// Builds the board the scenario describes on an empty machine (devices, RAM, SMRAM, MSRs 0x17 and
// 0x1A2, mailbox bytes, CMOS, GPIO registers and pin levels, absent devices, settings registers,
// sensor values) and adds a VariableStore seeded with the scenario's "Setup". Throws
// std::invalid_argument naming a bad scenario value; the machine is then left partly built.
BoardDevices InstallBoard(Machine& machine, const Scenario& scenario);
// The same pointers, found by device name (after a state Load). Throws std::runtime_error when
// the machine has no board.
BoardDevices FindBoard(Machine& machine);

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_BOARD_H_
