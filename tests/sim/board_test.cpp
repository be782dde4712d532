// Installing the board from a scenario: memory map, MSRs, contents, refused scenario values, and
// the machine state round trip that hands the board from the PEI phase to the DXE phase.
#include "sim/devices/board.h"

#include <gtest/gtest.h>

#include "common/hw.h"
#include "common/smbus_host.h"

namespace sim {
namespace {

// Every scenario field set here is read back through a different route: MSRs, guest memory, the
// CMOS and settings accessors, the GPIO level port and the bus's absent set.
TEST(BoardTest, InstallsTheScenarioContents) {
  Scenario scenario = DefaultScenario();
  scenario.cpu.platform_id = 4;
  scenario.cpu.temperature_target = 105;
  scenario.cpu.temperature_offset = 10;
  scenario.mailbox.bytes = {{0x4FC, 3}, {0x4F6, 1}};
  scenario.cmos.extended = {{0xF6, 1}};
  scenario.cmos.rtc = {{0x0B, 0x02}};
  scenario.gpio.registers = {{0x4B0, 0x00010000}, {0x4B4, 0x00010000}};
  scenario.gpio.inputs = {{48, 1}};
  scenario.devices.settings_registers = {{0x04, 1}, {0x03, 8}};
  scenario.devices.absent = {0x69};
  Machine machine;
  ScopedActiveMachine active(machine);
  BoardDevices board = InstallBoard(machine, scenario);

  // The platform id sits in bits 52:50 of MSR 0x17, so 4 reads back after a shift by 50 and a
  // three-bit mask; 8 does not fit, and the refusal test expects it to be rejected.
  EXPECT_EQ((ReadMsr(0x17) >> 50) & 7, 4u);
  // Target and offset are packed into one MSR: 105 << 16 | 10 << 8 = 0x690A00.
  EXPECT_EQ(ReadMsr(0x1A2), (105u << 16) | (10u << 8));
  EXPECT_EQ(MemRead8(0x4FC), 3);
  EXPECT_EQ(MemRead8(0x4F6), 1);
  EXPECT_EQ(board.cmos->Get(0xF6), 1);
  EXPECT_EQ(board.cmos->Get(0x0B), 2);
  // GPIO 48 reads high only because the scenario also sets bit 16 of both 0x4B0 and 0x4B4,
  // configuring the pin as an input.
  EXPECT_EQ(PortRead8(0x4BA) & 1, 1);
  EXPECT_EQ(board.settings->Get(0x03), 8);
  EXPECT_TRUE(board.bus->IsAbsent(0x69));
  ASSERT_NE(board.variables, nullptr);
  EXPECT_EQ(board.variables->size(), 1u);  // "Setup"

  // RAM, and SMRAM only in SMM.
  MemWrite32(0x200000, 0xCAFEF00D);
  EXPECT_EQ(MemRead32(0x200000), 0xCAFEF00Du);
  // Outside SMM this write to SMRAM is refused and becomes the only stray, which also shows the
  // plain RAM write before it was claimed.
  MemWrite32(0x7F800000, 1);
  EXPECT_EQ(machine.trace().Strays().size(), 1u);
  {
    // The true argument runs this scope in SMM; the last SMRAM word reads 0, so SMRAM starts
    // zeroed and reaches at least to 0x7FFFFFFF.
    Machine::Context smm(machine, "hwmon_smm", true);
    MemWrite32(0x7F800000, 2);
    EXPECT_EQ(MemRead32(0x7FFFFFFC), 0u);
    EXPECT_EQ(MemRead32(0x7F800000), 2u);
  }
  // Still one stray: nothing done inside SMM was refused.
  EXPECT_EQ(machine.trace().Strays().size(), 1u);
}

// Each case pushes one field past what the board can hold, such as RTC index 128, GPIO pins 96 and
// 256, a GPIO level of 2 or a bus rate of 0 Hz. InstallBoard must throw std::invalid_argument with
// the field's key in its message; a return counts as a failure.
TEST(BoardTest, RefusesScenarioValuesTheBoardCannotHold) {
  struct Case {
    const char* key;
    void (*edit)(Scenario&);
  };
  const Case cases[] = {
      {"cmos.extended", [](Scenario& s) { s.cmos.extended[127] = 1; }},
      {"cmos.rtc", [](Scenario& s) { s.cmos.rtc[128] = 1; }},
      {"gpio.inputs", [](Scenario& s) { s.gpio.inputs[256] = 1; }},
      {"gpio.inputs", [](Scenario& s) { s.gpio.inputs[96] = 1; }},
      {"gpio.inputs", [](Scenario& s) { s.gpio.inputs[48] = 2; }},
      {"gpio.registers", [](Scenario& s) { s.gpio.registers[0x488] = 1; }},
      {"mailbox.bytes", [](Scenario& s) { s.mailbox.bytes[0x500] = 1; }},
      {"devices.absent", [](Scenario& s) { s.devices.absent.insert(0x80); }},
      {"devices.smbus_hz", [](Scenario& s) { s.devices.smbus_hz = 0; }},
      {"cpu.platform_id", [](Scenario& s) { s.cpu.platform_id = 8; }},
      {"hwmon.cpu_temp_c", [](Scenario& s) { s.hwmon.cpu_temp_c = -129; }},
  };
  for (const Case& c : cases) {
    Scenario scenario = DefaultScenario();
    c.edit(scenario);
    // A fresh machine for each case, since a second InstallBoard on one machine throws
    // std::logic_error.
    Machine machine;
    try {
      InstallBoard(machine, scenario);
      ADD_FAILURE() << c.key << ": accepted";
    } catch (const std::invalid_argument& error) {
      // Any other exception type escapes the catch and fails the test.
      EXPECT_NE(std::string(error.what()).find(c.key), std::string::npos) << error.what();
    }
  }
}

// FindBoard throws std::runtime_error until a board is installed, then returns the same devices;
// installing a second board throws std::logic_error.
TEST(BoardTest, FindBoardNeedsABoardAndInstallBoardAnEmptyMachine) {
  Machine machine;
  EXPECT_THROW(FindBoard(machine), std::runtime_error);
  BoardDevices installed = InstallBoard(machine, DefaultScenario());
  EXPECT_EQ(FindBoard(machine).hwmon, installed.hwmon);
  EXPECT_THROW(InstallBoard(machine, DefaultScenario()), std::logic_error);
}

// Every device is changed, the state goes through JSON text, and it is loaded into a second
// machine whose board comes from the default scenario, so each value read back must come from the
// saved state.
TEST(BoardTest, MachineStateRoundTripsEveryDevice) {
  Scenario scenario = DefaultScenario();
  scenario.devices.settings_registers = {{0x0A, 0x42}};
  Machine first;
  nlohmann::json saved;
  Time aux_pulse = 0;
  {
    // Only the activation ends with this scope; the first machine stays alive, so its timer, bus
    // log and delay-port count can be compared afterwards.
    ScopedActiveMachine active(first);
    BoardDevices board = InstallBoard(first, scenario);
    // Leave a mark on every device.
    board.pm->SetTimer(0xFFFF00);
    PortWrite16(0x402, 0x0521);
    // Index 0x85 sets the NMI-disable bit and selects RTC register 5, which receives 0x23.
    PortWrite8(0x70, 0x85);
    PortWrite8(0x71, 0x23);
    PortWrite8(0x72, 0xF6);
    PortWrite8(0x73, 0x01);
    PortWrite32(0x4B0, 0x00010000);
    PortWrite32(0x4B4, 0x00010000);
    board.gpio->SetInput(48, true);
    PortWrite8(0xB3, 0x77);
    // This read is counted by the delay port's reads(), compared after the load.
    PortRead8(0xED);
    MemWrite16(0xFED1F59C, 0x1234);
    MemWrite16(0xE0000004, 0x0007);
    MemWrite8(0x4F6, 1);
    SmbusHostWriteByte(0xDB, 0x9E, 0x96);
    uint8_t data[2] = {0x01, 0x42};
    size_t one = 1;
    // Writing 1 to command 0 and then 0x42 to command 9 is what the checks after the load expect
    // as bank_select 1 and bank 1 register 9 holding 0x42.
    board.bus->Execute(0x28, 0x00, kSmbusWriteByte, &one, &data[0], "ppi");
    board.bus->Execute(0x28, 0x09, kSmbusWriteByte, &one, &data[1], "ppi");
    size_t two = 2;
    board.bus->Execute(0x69, 0x00, kSmbusWriteBlock, &two, data, "ppi");
    board.bus->Execute(0x21, 0x64, kSmbusWriteByte, &one, &data[1], "ppi");  // 0x42: bit 5 clear
    uint8_t pulse[2] = {0x20, 0x00};
    // Bit 5 is set and then cleared 10 ms of virtual time later, so the auxiliary device records a
    // pulse width.
    board.bus->Execute(0x21, 0x64, kSmbusWriteByte, &one, &pulse[0], "ppi");
    first.Advance(10'000'000);
    board.bus->Execute(0x21, 0x64, kSmbusWriteByte, &one, &pulse[1], "ppi");
    // Dereferenced here, so a width must have been recorded.
    aux_pulse = *board.aux->PulseWidth();
    board.bus->SetAbsent(0x4F, true);
    PortWrite8(0xF043, 0x55);                            // a command left in the controller
    saved = nlohmann::json::parse(first.Save().dump());  // through text, as the handoff file is
  }

  Machine second;
  ScopedActiveMachine active(second);
  // The devices are built before Load fills them in, as in the machine test.
  InstallBoard(second, DefaultScenario());
  second.Load(saved);
  // Saving right after Load gives back the same JSON, so the round trip loses and adds nothing.
  EXPECT_EQ(second.Save(), saved);

  BoardDevices board = FindBoard(second);
  // The timer follows virtual time, which Load carries, so both machines read the same value.
  EXPECT_EQ(board.pm->Timer(), first.Find<PmBlock>("pm")->Timer());
  EXPECT_EQ(PortRead16(0x402), 0x0521);
  EXPECT_TRUE(board.cmos->nmi_disabled());
  EXPECT_EQ(board.cmos->Get(5), 0x23);
  EXPECT_EQ(board.cmos->Get(0xF6), 1);
  EXPECT_EQ(PortRead8(0x4BA) & 1, 1);
  EXPECT_EQ(board.chipset->value(), 0x1234);
  EXPECT_EQ(board.device_4f->Get(0xDB), 0x96);
  EXPECT_EQ(board.settings->Get(0x0A), 0x42);
  EXPECT_EQ(board.hwmon->Get(1, 0x09), 0x42);
  EXPECT_EQ(board.hwmon->bank_select(), 0x01);
  EXPECT_EQ(board.clock_generator->last_block(), (std::vector<uint8_t>{0x01, 0x42}));
  EXPECT_EQ(board.aux->PulseWidth(), aux_pulse);
  EXPECT_TRUE(board.bus->IsAbsent(0x4F));
  EXPECT_EQ(board.bus->log().size(), first.Find<SmbusBus>("smbus_bus")->log().size());
  EXPECT_EQ(PortRead8(0xF043), 0x55);
  EXPECT_EQ(MemRead16(0xE0000004), 0x0007);
  EXPECT_EQ(MemRead8(0x4F6), 1);
  EXPECT_EQ(board.delay_port->reads(), first.Find<DelayPort>("delay_port")->reads());
}

}  // namespace
}  // namespace sim
