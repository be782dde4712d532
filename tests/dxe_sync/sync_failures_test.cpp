// smbus_sync_dxe when something is missing or fails: a "Setup" it cannot read whole is never stored
// and never drives the device, a short "Setup" is stored with its own length, the driver without
// the SMBus protocol leaves the device and a pending push alone, and a register read that fails
// changes neither the transfer byte nor the register's field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_boot.h"

namespace sim {
namespace {

constexpr uint64_t kDeviceError64 = 0x8000000000000007ull;
constexpr uint64_t kNotFound64 = 0x800000000000000Eull;

void SetAllRegisters(Scenario& scenario, uint8_t value) {
  for (uint8_t reg : kMirroredRegisters) scenario.devices.settings_registers[reg] = value;
  scenario.devices.settings_registers[kRegister03] = value;
}

struct UnreadableCase {
  const char* name;
  bool present;
  uint32_t size;
  bool get_variable_fails;
};

TEST(SyncFailuresTest, SetupNotReadWholeIsNeverStoredNorUsed) {
  const UnreadableCase cases[] = {
      {"missing", false, SETUP_RECORD_SIZE, false},
      {"one byte too long", true, SETUP_RECORD_SIZE + 1, false},
      {"much larger", true, 4096, false},
      {"read fails with a device error", true, SETUP_RECORD_SIZE, true},
  };
  for (const UnreadableCase& c : cases) {
    for (uint8_t flag : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", push flag " + std::to_string(flag));
      Scenario scenario = SyncScenario();
      scenario.setup.present = c.present;
      scenario.setup.size = c.size;
      scenario.setup.fill = 0x5A;
      scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = flag;
      scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 2;
      SetAllRegisters(scenario, 1);
      SyncBoot boot(scenario);
      if (c.get_variable_fails) boot.machine().faults().FailAlways("GetVariable", kDeviceError64);
      const std::optional<Variable> before = boot.Setup();

      EXPECT_EQ(boot.Run(), EFI_SUCCESS);
      EXPECT_EQ(boot.Calls("GetVariable"), 1u);
      EXPECT_EQ(boot.Calls("SetVariable"), 0u);
      const std::optional<Variable> after = boot.Setup();
      ASSERT_EQ(after.has_value(), before.has_value());
      if (after) {
        EXPECT_EQ(after->data, before->data);
        EXPECT_EQ(after->attributes, before->attributes);
      }
      // No record to take settings from or to put them in: the device is left alone, and a push
      // request waits for a boot that can read "Setup".
      EXPECT_TRUE(boot.board().bus->LogFor(kSettingsAddress).empty());
      EXPECT_EQ(boot.PushFlag(), flag);
    }
  }
}

TEST(SyncFailuresTest, ShortSetupIsStoredWithItsOwnLength) {
  struct ShortCase {
    uint32_t size;
    size_t synced_fields;  // fields 228... that lie inside the record
  };
  for (const ShortCase& c : {ShortCase{232, 4}, ShortCase{236, 8}, ShortCase{200, 0}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    Scenario scenario = SyncScenario();
    scenario.setup.size = c.size;
    scenario.setup.fill = 0x77;  // out of range for fields 228 to 233
    scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 9;
    SetAllRegisters(scenario, 1);
    SyncBoot boot(scenario);
    boot.Run();

    auto set = boot.machine().trace().Services("SetVariable");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_NE(set[0].args.find("size=" + std::to_string(c.size)), std::string::npos) << set[0].args;
    auto stored = boot.Setup();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->data.size(), c.size);
    for (size_t i = 0; i < c.size; i++) {
      const bool synced = i >= SETUP_SETTINGS_REG_04 && i < SETUP_SETTINGS_REG_04 + c.synced_fields;
      EXPECT_EQ(stored->data[i], synced ? 1 : 0x77) << "byte " << i;
    }
  }
}

// Fields at or beyond the end of a short "Setup" were never read: their buffer zeros have no
// origin and are never loaded into the transfer byte. A push run therefore leaves a register alone
// until a field inside the record has loaded the byte, and from there on carries that byte on, as
// it does past an out-of-range field; a normal run loads such a field only once a register read
// has copied a value into it.
TEST(SyncFailuresTest, FieldsBeyondAShortSetupAreNotCarried) {
  struct BeyondCase {
    const char* name;
    bool push;
    uint32_t size;
    uint32_t failing_read;  // Execute call that fails, 0 for none
    std::vector<RegisterValue> expect_writes;
    uint8_t field_228 = 0;  // the first field's value in the record
  };
  // Device: 0x04=1, 0x05=2, 0x06=0, 0x07=1, 0x08=0, 0x0D=1, 0x0A=0x5A, 0x0B=0xA5, 0x03=3.
  // Fields inside the record: 228=0, 229=1, 230=1, 231=0, 232=1, 233=0, 234=0x11, 235=0x22.
  const BeyondCase cases[] = {
      {"push, 100 bytes: no field lies inside, the device keeps every register", true, 100, 0, {}},
      {"push, 229 bytes: 228 loads, the rest carry its byte on",
       true,
       229,
       0,
       {{0x04, 0}, {0x05, 0}, {0x06, 0}, {0x07, 0}, {0x08, 0}, {0x0D, 0}, {0x0A, 0}, {0x0B, 0}}},
      {"push, 229 bytes, field 228 is 1: 0x04 gets it and the rest carry that 1, not zeros",
       true,
       229,
       0,
       {{0x04, 1}, {0x05, 1}, {0x06, 1}, {0x07, 1}, {0x08, 1}, {0x0D, 1}, {0x0A, 1}, {0x0B, 1}},
       1},
      {"push, 232 bytes: 228 to 231 load, 0x08 on carry 231's byte",
       true,
       232,
       0,
       {{0x04, 0}, {0x05, 1}, {0x06, 1}, {0x07, 0}, {0x08, 0}, {0x0D, 0}, {0x0A, 0}, {0x0B, 0}}},
      {"normal, 100 bytes: every read is copied and written back",
       false,
       100,
       0,
       {{0x04, 1},
        {0x05, 2},
        {0x06, 0},
        {0x07, 1},
        {0x08, 0},
        {0x0D, 1},
        {0x0A, 0x5A},
        {0x0B, 0xA5},
        {0x03, 3}}},
      {"normal, 100 bytes, read of 0x04 fails: 0x04 receives R3, not a zero never read",
       false,
       100,
       1,
       {{0x04, 3},
        {0x05, 2},
        {0x06, 0},
        {0x07, 1},
        {0x08, 0},
        {0x0D, 1},
        {0x0A, 0x5A},
        {0x0B, 0xA5},
        {0x03, 3}}},
  };
  for (const BeyondCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = SyncScenario();
    scenario.setup.size = c.size;
    scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = c.push ? 1 : 0;
    const uint8_t device[] = {1, 2, 0, 1, 0, 1, 0x5A, 0xA5};
    const uint8_t fields[] = {c.field_228, 1, 1, 0, 1, 0, 0x11, 0x22};
    for (size_t i = 0; i < 8; i++) {
      scenario.devices.settings_registers[kMirroredRegisters[i]] = device[i];
      if (SETUP_SETTINGS_REG_04 + i < c.size) {
        scenario.setup.bytes[SETUP_SETTINGS_REG_04 + i] = fields[i];
      }
    }
    scenario.devices.settings_registers[kRegister03] = 3;
    SyncBoot boot(scenario);
    if (c.failing_read != 0) {
      boot.machine().faults().FailNth(kFaultSmbusHcExecute, c.failing_read, kDeviceError64);
    }
    EXPECT_EQ(boot.Run(), EFI_SUCCESS);
    EXPECT_EQ(boot.RegistersWritten(), c.expect_writes);
    if (c.push) {
      EXPECT_EQ(boot.PushFlag(), 0);
      EXPECT_TRUE(boot.RegistersRead().empty());
    }
    ASSERT_TRUE(boot.Setup().has_value());
    EXPECT_EQ(boot.Setup()->data.size(), c.size);
  }
}

TEST(SyncFailuresTest, WithoutTheSmbusProtocolTheDeviceIsLeftAlone) {
  struct NoProtocolCase {
    const char* name;
    bool installed;
    bool locate_fails;
  };
  const NoProtocolCase cases[] = {{"not installed", false, false},
                                  {"LocateProtocol fails", true, true}};
  for (const NoProtocolCase& c : cases) {
    for (uint8_t flag : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + ", push flag " + std::to_string(flag));
      Scenario scenario = SyncScenario(/*gpio48_high=*/true);
      scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = flag;
      scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 7;
      scenario.setup.fill = 0x33;
      SetAllRegisters(scenario, 1);
      SyncBoot boot(scenario, /*with_smbus_protocol=*/c.installed);
      if (c.locate_fails) boot.machine().faults().FailAlways("LocateProtocol", kNotFound64);
      EXPECT_EQ(boot.Run(), EFI_SUCCESS);

      EXPECT_EQ(boot.Calls(kFaultSmbusHcExecute), 0u);
      EXPECT_TRUE(boot.board().bus->log().empty());
      EXPECT_EQ(boot.PushFlag(), flag);  // the push is not lost
      // The record is still kept up to date where it can be: the board status.
      auto stored = boot.Setup();
      ASSERT_TRUE(stored.has_value());
      for (size_t i = 0; i < stored->data.size(); i++) {
        EXPECT_EQ(stored->data[i], i == SETUP_BOARD_STATUS ? 7 : 0x33) << "byte " << i;
      }
    }
  }
}

// Fields start at 0x66 so a copy shows; the device answers with distinct values.
struct FailedReadCase {
  const char* name;
  uint32_t failing_call;  // the Execute call that fails (1 = the read of 0x04)
  std::vector<uint8_t> expect_fields;
  std::vector<RegisterValue> expect_writes;
};

// Deliberate choice: a failed read copies nothing. The field keeps its own value instead of taking
// the previous transfer's value that the transfer byte still holds, which would put a value of
// another register into it.
TEST(SyncFailuresTest, FailedReadKeepsItsFieldInsteadOfCopyingThePreviousTransfer) {
  // Device: 0x04=0, 0x05=1, 0x06=1, 0x07=0, 0x08=1, 0x0D=0, 0x0A=0x21, 0x0B=0x06, 0x03=4.
  // Fields 228 to 235: 0x66 0x02 0x66 0x66 0x66 0x66 0x66 0x66.
  const FailedReadCase cases[] = {
      {"read of 0x04 fails: byte 228 keeps its value, 0x04 receives R3 as the last read left it",
       1,
       {0x66, 1, 1, 0, 1, 0, 0x21, 0x06},
       {{0x04, 4},
        {0x05, 1},
        {0x06, 1},
        {0x07, 0},
        {0x08, 1},
        {0x0D, 0},
        {0x0A, 0x21},
        {0x0B, 0x06},
        {0x03, 4}}},
      {"read of 0x05 fails: byte 229 keeps 2 although 0x04's 0 is in the transfer byte",
       2,
       {0, 2, 1, 0, 1, 0, 0x21, 0x06},
       {{0x04, 0},
        {0x05, 2},
        {0x06, 1},
        {0x07, 0},
        {0x08, 1},
        {0x0D, 0},
        {0x0A, 0x21},
        {0x0B, 0x06},
        {0x03, 4}}},
      {"read of 0x0A fails: byte 234 keeps its value, which is loaded",
       7,
       {0, 1, 1, 0, 1, 0, 0x66, 0x06},
       {{0x04, 0},
        {0x05, 1},
        {0x06, 1},
        {0x07, 0},
        {0x08, 1},
        {0x0D, 0},
        {0x0A, 0x66},
        {0x0B, 0x06},
        {0x03, 4}}},
      {"read of 0x03 fails: 0x04 receives 0x0B's value left in the transfer byte, 0x03 is kept",
       9,
       {0, 1, 1, 0, 1, 0, 0x21, 0x06},
       {{0x04, 0},
        {0x05, 1},
        {0x06, 1},
        {0x07, 0},
        {0x08, 1},
        {0x0D, 0},
        {0x0A, 0x21},
        {0x0B, 0x06}}},
  };
  for (const FailedReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = SyncScenario();
    const uint8_t device[] = {0, 1, 1, 0, 1, 0, 0x21, 0x06};
    for (size_t i = 0; i < 8; i++)
      scenario.devices.settings_registers[kMirroredRegisters[i]] = device[i];
    scenario.devices.settings_registers[kRegister03] = 4;
    for (size_t i = 0; i < 8; i++) scenario.setup.bytes[SETUP_SETTINGS_REG_04 + i] = 0x66;
    scenario.setup.bytes[SETUP_SETTINGS_REG_05] = 2;
    SyncBoot boot(scenario);
    boot.machine().faults().FailNth(kFaultSmbusHcExecute, c.failing_call, kDeviceError64);
    boot.Run();

    auto stored = boot.Setup();
    ASSERT_TRUE(stored.has_value());
    std::vector<uint8_t> fields(stored->data.begin() + SETUP_SETTINGS_REG_04,
                                stored->data.begin() + SETUP_SETTINGS_REG_0B + 1);
    EXPECT_EQ(fields, c.expect_fields);
    EXPECT_EQ(boot.RegistersWritten(), c.expect_writes);
  }
  // With 228 out of range, the write of 0x04 sends what the transfer byte holds. When the read of
  // 0x03 fails that is 0x0B's value, not an R3.
  Scenario scenario = SyncScenario();
  scenario.devices.settings_registers[0x04] = 7;  // not copied: 228 keeps 0x66
  scenario.devices.settings_registers[0x0B] = 0x06;
  scenario.devices.settings_registers[kRegister03] = 4;
  scenario.setup.bytes[SETUP_SETTINGS_REG_04] = 0x66;
  SyncBoot boot(scenario);
  boot.machine().faults().FailNth(kFaultSmbusHcExecute, 9, kDeviceError64);
  boot.Run();
  auto writes = boot.RegistersWritten();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), (RegisterValue{0x04, 0x06}));
  EXPECT_EQ(boot.Register(kRegister03), 4);
  EXPECT_EQ(boot.board().settings->WriteCount(kRegister03), 0u);
}

// Deliberate choice: a settings device that never answers makes every read fail, so no field
// changes and the transfer byte holds no value of this run. Registers are skipped until a field
// loads the byte; from there on the fields that hold carried values are offered to the bus, and
// nothing undefined is.
TEST(SyncFailuresTest, WhenEveryReadFailsRegistersAreSkippedUntilAFieldLoadsTheByte) {
  Scenario scenario = SyncScenario(/*gpio48_high=*/true);
  scenario.devices.absent.insert(kSettingsAddress);
  const uint8_t fields[] = {9, 1, 0, 1, 2, 1, 0x10, 0x20};
  for (size_t i = 0; i < 8; i++) scenario.setup.bytes[SETUP_SETTINGS_REG_04 + i] = fields[i];
  scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 4;
  SyncBoot boot(scenario);
  boot.Run();

  auto stored = boot.Setup();
  ASSERT_TRUE(stored.has_value());
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(stored->data[SETUP_SETTINGS_REG_04 + i], fields[i]);
  EXPECT_EQ(stored->data[SETUP_BOARD_STATUS], 4);
  EXPECT_EQ(boot.RegistersRead().size(), 9u);
  // 0x04 (field 9, nothing read) is skipped; 0x08's field 2 is out of range and carries 0x07's 1.
  EXPECT_EQ(
      boot.RegistersWritten(),
      (std::vector<RegisterValue>{
          {0x05, 1}, {0x06, 0}, {0x07, 1}, {0x08, 1}, {0x0D, 1}, {0x0A, 0x10}, {0x0B, 0x20}}));
  for (const SmbusTransaction& t : boot.board().bus->log()) EXPECT_FALSE(t.answered);
}

}  // namespace
}  // namespace sim
