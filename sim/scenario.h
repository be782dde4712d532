// One board and one boot: processor and PCI identity, the "Setup" variable, sensor values, pin
// levels, mailbox and CMOS contents, which platform protocols exist before the drivers load and which
// arrive later, the run-time events, injected service failures, and the instruction budget of the
// emulated images. Tests build scenarios in code; boardsim reads them from TOML files. A member here is a scenario key once it has its line in the
// table of sim/scenario_schema.cpp, which the file reader, the JSON form and the printed default
// all walk; its default is the member's initializer.
#ifndef BOARD_SIM_SCENARIO_H_
#define BOARD_SIM_SCENARIO_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/core/faults.h"
#include "sim/emu/instruction_budget.h"

namespace sim {

// Names of the platform protocols a scenario can place (before the drivers or arriving later).
inline constexpr const char* kProtocolSmbusHc = "smbus_hc";              // SMBus host-controller protocol
inline constexpr const char* kProtocolSmmBase = "smm_base";              // Framework SMM base
inline constexpr const char* kProtocolSmmSwDispatch = "smm_sw_dispatch";
inline constexpr const char* kProtocolSmmSxDispatch = "smm_sx_dispatch";
inline constexpr const char* kProtocolSmmAccess = "smm_access";          // SMRAM ranges
inline constexpr const char* kProtocolRegistrarA = "registrar_a";
inline constexpr const char* kProtocolRegistrarB = "registrar_b";
inline constexpr const char* kProtocolCodecVerb = "codec_verb";          // 3253A700-...
inline constexpr const char* kProtocolConfigItem = "config_item";        // 18D976F3-...
inline constexpr const char* kProtocolSettingsTrigger = "settings_trigger";  // DB9A1E3D-...
inline constexpr const char* kProtocolArrivalOnly = "arrival_only";      // A538A2B6-...
inline constexpr const char* kProtocolSetupAction = "setup_action";      // 0C76BA16-...

struct Scenario {
  struct Cpu {
    uint8_t platform_id = 1;           // IA32_PLATFORM_ID bits 52:50
    uint8_t temperature_target = 100;  // MSR_TEMPERATURE_TARGET bits 23:16
    uint8_t temperature_offset = 0;    // MSR_TEMPERATURE_TARGET bits 15:8
  } cpu;

  struct Pci {
    uint16_t host_bridge_device_id = 0x0100;  // low byte 0x00: this board
    uint16_t lpc_device_id = 0x5A10;
    uint8_t lpc_revision_id = 0x05;
  } pci;

  struct Setup {
    bool present = true;
    uint32_t size = 309;  // bytes stored in the variable
    uint8_t fill = 0;     // value of every byte not given in `bytes`
    std::map<uint16_t, uint8_t> bytes;
    std::string file;     // a raw record or an efivarfs file (4 attribute bytes, then the data)
  } setup;

  struct Hwmon {
    std::map<uint8_t, uint8_t> registers;  // bank 0 sensor registers, applied after the physical values
    // Physical values the sensor registers are derived from.
    uint32_t vcore_mv = 1200;   // V1: register 0x0A/0x0F, 2 mV per step
    uint32_t v3_3_mv = 3300;    // V2: 0x09/0x0F, 4 mV
    uint32_t v12_mv = 12000;    // V3: 0x0D/0x0F, 32 mV
    uint32_t v4_mv = 1500;      // V4: 0x0E/0x0F, 4 mV (memory rail; full scale 4092 mV)
    uint32_t fan1_rpm = 2400;   // F1: count 0x10/0x13, 1350000 / count
    uint32_t fan2_rpm = 1800;   // F2: count 0x11/0x13
    int32_t cpu_temp_c = 45;    // T1: register 0x06
    int32_t board_temp_c = 38;  // T2: register 0x01
  } hwmon;

  struct Gpio {
    std::map<uint16_t, uint32_t> registers;  // register port -> value before PEI
    std::map<uint16_t, uint8_t> inputs;      // GPIO number -> external pin level
  } gpio;

  struct Mailbox {
    std::map<uint16_t, uint8_t> bytes;  // physical address 0x4C0-0x4FF -> value
  } mailbox;

  struct Cmos {
    std::map<uint8_t, uint8_t> extended;  // extended bank index 128-255 -> value
    std::map<uint8_t, uint8_t> rtc;       // RTC register -> value
  } cmos;

  struct Devices {
    std::set<uint8_t> absent;                       // 7-bit SMBus addresses that do not answer
    std::map<uint8_t, uint8_t> settings_registers;  // settings device (0x4E) register -> value
    bool smbus_hang = false;                        // controller that never sets a status bit
    uint32_t smbus_hz = 100000;                     // SMBus clock
  } devices;

  struct Dxe {
    std::vector<std::string> load_order = {"board_dxe", "smbus_sync_dxe", "hwmon_smm"};
    std::vector<std::string> protocols_at_start = {
        kProtocolSmbusHc,        kProtocolSmmBase,   kProtocolSmmSwDispatch,
        kProtocolSmmSxDispatch,  kProtocolSmmAccess, kProtocolSetupAction};
    // Installed one after another once every driver has loaded, in this order.
    std::vector<std::string> protocol_arrivals = {
        kProtocolRegistrarA, kProtocolRegistrarB,       kProtocolCodecVerb,
        kProtocolConfigItem, kProtocolSettingsTrigger,  kProtocolArrivalOnly};
  } dxe;

  struct Codec {
    uint64_t query_status = 0;     // status of request 0x80000004, 64-bit form
    uint32_t query_flags = 0x08;   // word at byte 8 of the query buffer: bit 3 sends the codec-3 table
  } codec;

  struct Runtime {
    bool legacy_boot = false;         // signal legacy boot after ready-to-boot
    std::vector<std::string> events;  // "smi:0x77", "smi:0x88", "s3", "legacy_boot"
  } runtime;

  // The EFI images under emulation (the host-built modules ignore it).
  struct Emulation {
    uint64_t instruction_budget = emu::kDefaultInstructionBudget;  // per call into an image
  } emulation;

  std::vector<FaultRule> faults;
};

// The board as shipped.
Scenario DefaultScenario();

}  // namespace sim

#endif  // BOARD_SIM_SCENARIO_H_
