/*
 * Builds the simulated board on a Machine from a Scenario and finds it again later. InstallBoard
 * validates the scenario first, so a bad value throws before any RAM, MSR or device is added. It
 * then adds RAM and SMRAM, the platform MSRs, the SMBus and the devices attached to it, the
 * chipset I/O blocks, the memory-mapped registers, the mailbox bytes and the variable store. It
 * returns pointers to the devices the machine now holds. FindBoard looks up the same devices by
 * name on a machine that already has them and throws if any one is missing.
 */
#include "sim/devices/board.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

constexpr uint32_t kMsrPlatformId = 0x17;
constexpr uint32_t kMsrTemperatureTarget = 0x1A2;
constexpr uint16_t kMailboxFirst = 0x4C0;
constexpr uint16_t kMailboxLast = 0x4FF;

// Uppercase hex with a 0x prefix, e.g. 0x4C0; in this file it is used only to build error
// messages.
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

// Throws runtime_error naming the device when Find returns null, so callers never get a null
// pointer back.
template <typename T>
T* Need(Machine& machine, const char* name) {
  T* device = machine.Find<T>(name);
  if (!device)
    throw std::runtime_error(std::string("the machine has no board device \"") + name + "\"");
  return device;
}

// Maps each claimed port as its own one-port range, so ports that lie between the block's
// registers are not mapped to the device.
void MapPortsOf(Machine& machine, const RegisterBlock& block, Device* device) {
  for (uint64_t port : block.ClaimedAddresses()) {
    machine.MapPorts(static_cast<uint16_t>(port), static_cast<uint16_t>(port), device);
  }
}

// Checks each scenario value against what its register or bank can hold and throws
// invalid_argument naming the field at the first value out of range.
void CheckScenario(const Scenario& scenario) {
  // platform_id is shifted to bit 50 of MSR 0x17 into a 3-bit field, so 7 is the largest value
  // that fits.
  if (scenario.cpu.platform_id > 7) {
    throw std::invalid_argument("cpu.platform_id: " + std::to_string(scenario.cpu.platform_id) +
                                " does not fit the 3-bit field (0-7)");
  }
  // Mailbox bytes are later written with PokeMem, so each address must lie within 0x4C0 to 0x4FF.
  for (const auto& [address, value] : scenario.mailbox.bytes) {
    if (address < kMailboxFirst || address > kMailboxLast) {
      throw std::invalid_argument("mailbox.bytes: " + Hex(address) +
                                  " is outside the mailbox (0x4C0-0x4FF)");
    }
  }
  for (const auto& [index, value] : scenario.cmos.extended) {
    if (index < 128) {
      throw std::invalid_argument("cmos.extended: index " + std::to_string(index) +
                                  " is outside the extended bank (128-255)");
    }
  }
  for (const auto& [index, value] : scenario.cmos.rtc) {
    if (index > 127) {
      throw std::invalid_argument("cmos.rtc: register " + std::to_string(index) +
                                  " is outside the RTC bank (0-127)");
    }
  }
  for (uint8_t address : scenario.devices.absent) {
    if (address > 0x7F) {
      throw std::invalid_argument("devices.absent: " + Hex(address) +
                                  " is not a 7-bit SMBus address");
    }
  }
  for (const auto& [port, value] : scenario.gpio.registers) {
    if (!GpioBlock::IsRegister(port)) {
      throw std::invalid_argument(
          "gpio.registers: " + Hex(port) +
          " is not a GPIO register (0x480, 0x484, 0x48C, 0x4AC, 0x4B0, 0x4B4, 0x4B8, 0x4C0, "
          "0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8)");
    }
  }
  for (const auto& [gpio, level] : scenario.gpio.inputs) {
    if (gpio >= GpioBlock::kPinCount) {
      throw std::invalid_argument("gpio.inputs: GPIO " + std::to_string(gpio) +
                                  " does not exist (the three banks hold GPIO 0 to 95)");
    }
    if (level > 1) {
      throw std::invalid_argument("gpio.inputs: the level of GPIO " + std::to_string(gpio) +
                                  " must be 0 or 1");
    }
  }
  // A zero clock is refused here, before SmbusBus is constructed with it.
  if (scenario.devices.smbus_hz == 0) {
    throw std::invalid_argument("devices.smbus_hz: the SMBus clock must not be 0");
  }
  HwMonitor::SensorRegisters(scenario.hwmon);  // throws for a value the registers cannot hold
}

}  // namespace

BoardDevices InstallBoard(Machine& machine, const Scenario& scenario) {
  // The presence of the SMBus device is taken to mean a board is already installed on this
  // machine.
  if (machine.FindDevice(SmbusBus::kDeviceName) != nullptr) {
    throw std::logic_error("InstallBoard: the machine already has a board");
  }
  CheckScenario(scenario);
  BoardDevices board;

  machine.AddRam(kLowMemoryBase, kLowMemorySize, "low");
  machine.AddRam(kRamBase, kRamSize, "ram");
  machine.AddSmram(kSmramBase, kSmramSize);

  // e.g. platform_id 5 gives 5 << 50 = 0x0014000000000000, which is then ORed with
  // kPlatformIdOtherBits.
  machine.SetMsr(kMsrPlatformId, (uint64_t{scenario.cpu.platform_id} << 50) | kPlatformIdOtherBits);
  // Target goes to bits 16 and up and offset to bits 8 and up; e.g. target 100 and offset 5 give
  // 0x640500.
  machine.SetMsr(kMsrTemperatureTarget, (uint64_t{scenario.cpu.temperature_target} << 16) |
                                            (uint64_t{scenario.cpu.temperature_offset} << 8));

  // The bus and its devices.
  board.bus = &machine.Add<SmbusBus>(machine, scenario.devices.smbus_hz);
  board.bus->set_hung(scenario.devices.smbus_hang);
  board.smbus_host = &machine.Add<SmbusHostController>(machine, *board.bus);
  MapPortsOf(machine, board.smbus_host->registers(), board.smbus_host);

  board.hwmon = &machine.Add<HwMonitor>();
  board.hwmon->SetPhysical(scenario.hwmon);
  board.clock_generator = &machine.Add<ClockGenerator>();
  board.aux = &machine.Add<AuxDevice>(machine);
  board.settings = &machine.Add<SmbusRegisterFile>("settings_device", kSettingsDeviceAddress);
  for (const auto& [index, value] : scenario.devices.settings_registers) {
    board.settings->Set(index, value);
  }
  board.device_4f = &machine.Add<SmbusRegisterFile>("device_4f", kDevice4fAddress);
  board.bus->Attach(HwMonitor::kAddress, board.hwmon);
  board.bus->Attach(ClockGenerator::kAddress, board.clock_generator);
  board.bus->Attach(AuxDevice::kAddress, board.aux);
  board.bus->Attach(kSettingsDeviceAddress, board.settings);
  board.bus->Attach(kDevice4fAddress, board.device_4f);
  // Absent addresses are marked only after every Attach; CheckScenario has already limited each
  // one to 7 bits.
  for (uint8_t address : scenario.devices.absent) board.bus->SetAbsent(address, true);

  // Chipset I/O.
  board.gpio = &machine.Add<GpioBlock>();
  MapPortsOf(machine, board.gpio->registers(), board.gpio);
  for (const auto& [port, value] : scenario.gpio.registers) board.gpio->Set(port, value);
  for (const auto& [gpio, level] : scenario.gpio.inputs) board.gpio->SetInput(gpio, level != 0);

  board.pm = &machine.Add<PmBlock>(machine);
  MapPortsOf(machine, board.pm->registers(), board.pm);

  board.cmos = &machine.Add<Cmos>();
  // One mapping covers every port from the RTC index port through the extended data port.
  machine.MapPorts(Cmos::kRtcIndexPort, Cmos::kExtDataPort, board.cmos);
  for (const auto& [index, value] : scenario.cmos.rtc) board.cmos->Set(index, value);
  // Both banks go through the same Set; CheckScenario has already kept RTC indices within 0-127
  // and extended ones within 128-255.
  for (const auto& [index, value] : scenario.cmos.extended) board.cmos->Set(index, value);

  board.apm = &machine.Add<ApmPort>(machine);
  // The range 0xB2 to 0xB3 sends both the control port and the status port to the APM device.
  machine.MapPorts(ApmPort::kControlPort, ApmPort::kStatusPort, board.apm);
  board.delay_port = &machine.Add<DelayPort>();
  machine.MapPorts(DelayPort::kPort, DelayPort::kPort, board.delay_port);

  // Memory-mapped registers.
  board.pci = &machine.Add<PciWindow>(scenario.pci.host_bridge_device_id,
                                      scenario.pci.lpc_device_id, scenario.pci.lpc_revision_id);
  machine.MapMemory(PciWindow::kBase, PciWindow::kSize, board.pci);
  board.chipset = &machine.Add<ChipsetRegister>();
  // Two bytes at the chipset register's address.
  machine.MapMemory(ChipsetRegister::kAddress, 2, board.chipset);

  // Poked one byte at a time, after the RAM and every memory mapping are in place.
  for (const auto& [address, value] : scenario.mailbox.bytes) machine.PokeMem(address, 1, value);

  board.variables = &machine.Add<VariableStore>();
  SeedSetupVariable(*board.variables, scenario);
  return board;
}

// Finds the same fifteen devices InstallBoard adds; the two SmbusRegisterFile instances can only
// be told apart by their instance names.
BoardDevices FindBoard(Machine& machine) {
  BoardDevices board;
  board.bus = Need<SmbusBus>(machine, SmbusBus::kDeviceName);
  board.smbus_host = Need<SmbusHostController>(machine, SmbusHostController::kDeviceName);
  board.hwmon = Need<HwMonitor>(machine, HwMonitor::kDeviceName);
  board.clock_generator = Need<ClockGenerator>(machine, ClockGenerator::kDeviceName);
  board.aux = Need<AuxDevice>(machine, AuxDevice::kDeviceName);
  board.settings = Need<SmbusRegisterFile>(machine, "settings_device");
  board.device_4f = Need<SmbusRegisterFile>(machine, "device_4f");
  board.gpio = Need<GpioBlock>(machine, GpioBlock::kDeviceName);
  board.pm = Need<PmBlock>(machine, PmBlock::kDeviceName);
  board.cmos = Need<Cmos>(machine, Cmos::kDeviceName);
  board.pci = Need<PciWindow>(machine, PciWindow::kDeviceName);
  board.chipset = Need<ChipsetRegister>(machine, ChipsetRegister::kDeviceName);
  board.apm = Need<ApmPort>(machine, ApmPort::kDeviceName);
  board.delay_port = Need<DelayPort>(machine, DelayPort::kDeviceName);
  board.variables = Need<VariableStore>(machine, VariableStore::kDeviceName);
  return board;
}

}  // namespace sim
