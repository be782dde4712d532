// smbus_sync_dxe's run on the simulated board: the order of its work, the copy and load rules of
// both directions, the transfer byte carried from one register to the next, register 0x03, the
// push flag, the board status and what reaches the variable store.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "sync_boot.h"

namespace sim {
namespace {

using Registers = std::array<uint8_t, 9>;  // 0x04, 0x05, 0x06, 0x07, 0x08, 0x0D, 0x0A, 0x0B, 0x03
using Fields = std::array<uint8_t, 8>;     // Setup bytes 228 to 235

// values[0..7] go to the registers in kMirroredRegisters order, and values[8] goes to register
// 0x03, which has no Setup field.
void SetDevice(Scenario& scenario, const Registers& values) {
  for (size_t i = 0; i < 8; i++)
    scenario.devices.settings_registers[kMirroredRegisters[i]] = values[i];
  scenario.devices.settings_registers[kRegister03] = values[8];
}

// fields[i] lands in Setup byte SETUP_SETTINGS_REG_04 + i, that is bytes 228 to 235.
void SetFields(Scenario& scenario, const Fields& fields) {
  for (size_t i = 0; i < fields.size(); i++)
    scenario.setup.bytes[SETUP_SETTINGS_REG_04 + i] = fields[i];
}

Fields StoredFields(const SyncBoot& boot) {
  auto setup = boot.Setup();
  // Uses EXPECT, not ASSERT, because the helper returns a value. A missing record is recorded as a
  // failure and returns zeros.
  EXPECT_TRUE(setup.has_value());
  Fields fields{};
  if (!setup) return fields;
  for (size_t i = 0; i < fields.size(); i++) fields[i] = setup->data.at(SETUP_SETTINGS_REG_04 + i);
  return fields;
}

// The driver's work as a consumer outside it sees it: service calls, the CMOS cell, the settings
// device, the GPIO level port and the mailbox byte, in trace order.
std::vector<std::string> Steps(const Machine& machine) {
  std::vector<std::string> steps;
  for (const TraceEntry& e : machine.trace().entries()) {
    char text[64];
    if (e.kind == TraceKind::kService &&
        (e.name == "LocateProtocol" || e.name == "GetVariable" || e.name == "SetVariable")) {
      steps.push_back(e.name);
    } else if (e.kind == TraceKind::kService && e.name == kFaultSmbusHcExecute) {
      // The write-byte operation shows as operation=5 in the args; every other Execute call is
      // labeled a read.
      const bool write = e.args.find("operation=5") != std::string::npos;
      // Takes the four characters after "command=", for example "0x04", so the steps match the
      // register names used in the expectations.
      std::string command = e.args.substr(e.args.find("command=") + 8, 4);
      steps.push_back(std::string(write ? "write " : "read ") + command);
    } else if (e.kind == TraceKind::kPortRead || e.kind == TraceKind::kPortWrite) {
      // Ports are shown in hex here, unlike AccessesSince. A write adds its value in decimal, so
      // writing cell index 0xF6 to port 0x72 reads "out 0x72=246".
      std::snprintf(text, sizeof(text), "%s 0x%X", e.kind == TraceKind::kPortRead ? "in" : "out",
                    static_cast<unsigned>(e.address));
      std::string step = text;
      if (e.kind == TraceKind::kPortWrite) step += "=" + std::to_string(e.value);
      steps.push_back(step);
    } else if (e.kind == TraceKind::kMemRead) {
      // Memory reads show only their address, which is enough to place the mailbox read in the
      // order.
      std::snprintf(text, sizeof(text), "mem 0x%X", static_cast<unsigned>(e.address));
      steps.push_back(text);
    }
  }
  return steps;
}

TEST(SyncRunTest, WorkedExample) {
  Scenario scenario = SyncScenario(/*gpio48_high=*/true);
  // Every register reads 1, so each read is copied, and R3 = 1 lies within 1 to 8, so 0x03 is also
  // written.
  SetDevice(scenario, {1, 1, 1, 1, 1, 1, 1, 1, 1});
  scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 3;
  SyncBoot boot(scenario);
  EXPECT_EQ(boot.Run(), EFI_SUCCESS);

  // GPIO 48 is high, so the mailbox is read only once. The SetVariable call comes last, after the
  // board status is known.
  EXPECT_EQ(
      Steps(boot.machine()),
      (std::vector<std::string>{
          "LocateProtocol", "GetVariable", "out 0x72=246", "in 0x73",  // push flag 0xF6
          "read 0x04",      "read 0x05",   "read 0x06",    "read 0x07",  "read 0x08",  "read 0x0D",
          "read 0x0A",      "read 0x0B",   "read 0x03",    "write 0x04", "write 0x05", "write 0x06",
          "write 0x07",     "write 0x08",  "write 0x0D",   "write 0x0A", "write 0x0B", "write 0x03",
          "in 0x4BA",       "mem 0x4FC",   "SetVariable"}));
  EXPECT_EQ(boot.RegistersWritten(), (std::vector<RegisterValue>{{0x04, 1},
                                                                 {0x05, 1},
                                                                 {0x06, 1},
                                                                 {0x07, 1},
                                                                 {0x08, 1},
                                                                 {0x0D, 1},
                                                                 {0x0A, 1},
                                                                 {0x0B, 1},
                                                                 {0x03, 1}}));
  EXPECT_EQ(StoredFields(boot), (Fields{1, 1, 1, 1, 1, 1, 1, 1}));
  ASSERT_TRUE(boot.Setup().has_value());
  // With GPIO 48 high, a mailbox byte from 0 to 15 is stored as it is (see
  // BoardStatusFromGpio48AndMailbox).
  EXPECT_EQ(boot.Setup()->data.at(SETUP_BOARD_STATUS), 3);
  EXPECT_EQ(boot.Setup()->attributes, SETUP_VARIABLE_ATTRIBUTES);
  EXPECT_EQ(boot.Setup()->data.size(), SETUP_RECORD_SIZE);
  auto set = boot.machine().trace().Services("SetVariable");
  ASSERT_EQ(set.size(), 1u);
  // Checks the raw SetVariable args, so the whole record of SETUP_RECORD_SIZE bytes is written
  // with attributes 0x7.
  EXPECT_NE(set[0].args.find("attributes=0x7 size=309"), std::string::npos) << set[0].args;
  // Every transfer went to 0x4E through the protocol, one byte each.
  for (const SmbusTransaction& t : boot.board().bus->log()) {
    EXPECT_EQ(t.address, kSettingsAddress);
    EXPECT_EQ(t.via, "protocol");
    EXPECT_EQ(t.data.size(), 1u);
  }
  // 18 = nine reads (eight mirrored registers plus 0x03) and nine writes.
  EXPECT_EQ(boot.board().bus->log().size(), 18u);
}

struct NormalCase {
  const char* name;
  Registers device;
  Fields setup;
  Fields expect_setup;
  std::vector<RegisterValue> expect_writes;
};

// The cases show the rules. An in-range read is copied into its field. An in-range field is loaded
// into the transfer byte and written. An out-of-range field is left alone, and its register gets
// whatever the transfer byte still holds: after the read phase that is R3, later it is the
// previous write's value. Each register has its own range: 0x04 accepts 1 but not 2, 0x05 accepts
// 2 but not 3, and 0x0A and 0x0B accept any byte.
TEST(SyncRunTest, NormalRunCopiesLoadsAndCarries) {
  const NormalCase cases[] = {
      {"0x05 reading 2 is copied, 0x04 reading 2 is not",
       {2, 2, 0, 0, 0, 0, 0x10, 0x20, 0},
       {1, 0, 1, 1, 1, 1, 0, 0},
       {1, 2, 0, 0, 0, 0, 0x10, 0x20},
       {{0x04, 1},
        {0x05, 2},
        {0x06, 0},
        {0x07, 0},
        {0x08, 0},
        {0x0D, 0},
        {0x0A, 0x10},
        {0x0B, 0x20}}},
      {"0x04 reading 7 with byte 228 at 5 receives R3",
       {7, 1, 1, 1, 1, 1, 0x33, 0x44, 6},
       {5, 0, 0, 0, 0, 0, 0, 0},
       {5, 1, 1, 1, 1, 1, 0x33, 0x44},
       {{0x04, 6},
        {0x05, 1},
        {0x06, 1},
        {0x07, 1},
        {0x08, 1},
        {0x0D, 1},
        {0x0A, 0x33},
        {0x0B, 0x44},
        {0x03, 6}}},
      {"0x06 reading 5 with byte 230 at 9 receives the 0 written to 0x05",
       {0, 0, 5, 1, 1, 1, 0x0A, 0x0B, 0},
       {1, 1, 9, 0, 0, 0, 0, 0},
       {0, 0, 9, 1, 1, 1, 0x0A, 0x0B},
       {{0x04, 0},
        {0x05, 0},
        {0x06, 0},
        {0x07, 1},
        {0x08, 1},
        {0x0D, 1},
        {0x0A, 0x0A},
        {0x0B, 0x0B}}},
      {"0x0D out of range with byte 233 at 3 receives the value loaded for 0x08",
       {1, 0, 1, 0, 1, 7, 0x5A, 0xA5, 9},
       {0, 0, 0, 0, 0, 3, 0, 0},
       {1, 0, 1, 0, 1, 3, 0x5A, 0xA5},
       {{0x04, 1},
        {0x05, 0},
        {0x06, 1},
        {0x07, 0},
        {0x08, 1},
        {0x0D, 1},
        {0x0A, 0x5A},
        {0x0B, 0xA5}}},
      {"0x05 reading 3 keeps byte 229 at 2, which is loaded",
       {1, 3, 1, 1, 1, 1, 0, 0, 0},
       {0, 2, 0, 0, 0, 0, 0x77, 0x77},
       {1, 2, 1, 1, 1, 1, 0, 0},
       {{0x04, 1}, {0x05, 2}, {0x06, 1}, {0x07, 1}, {0x08, 1}, {0x0D, 1}, {0x0A, 0}, {0x0B, 0}}},
      {"0x0A and 0x0B carry any byte",
       {0, 0, 0, 0, 0, 0, 0xFF, 0x80, 8},
       {1, 1, 1, 1, 1, 1, 0x01, 0x02},
       {0, 0, 0, 0, 0, 0, 0xFF, 0x80},
       {{0x04, 0},
        {0x05, 0},
        {0x06, 0},
        {0x07, 0},
        {0x08, 0},
        {0x0D, 0},
        {0x0A, 0xFF},
        {0x0B, 0x80},
        {0x03, 8}}},
  };
  for (const NormalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = SyncScenario();
    SetDevice(scenario, c.device);
    SetFields(scenario, c.setup);
    SyncBoot boot(scenario);
    EXPECT_EQ(boot.Run(), EFI_SUCCESS);
    // All nine registers are read in fixed order in every case, whatever the values turn out to
    // be.
    EXPECT_EQ(boot.RegistersRead(),
              (std::vector<uint8_t>{0x04, 0x05, 0x06, 0x07, 0x08, 0x0D, 0x0A, 0x0B, 0x03}));
    EXPECT_EQ(StoredFields(boot), c.expect_setup);
    EXPECT_EQ(boot.RegistersWritten(), c.expect_writes);
  }
}

TEST(SyncRunTest, Register03IsWrittenBackOnlyFrom1To8) {
  // The list covers both edges of 1 to 8 (0 and 1, 8 and 9) and high values, including 0x80 and
  // 0xFF.
  for (int r3 : {0, 1, 5, 8, 9, 0x80, 0xFF}) {
    SCOPED_TRACE("R3 " + std::to_string(r3));
    Scenario scenario = SyncScenario();
    SetDevice(scenario, {1, 1, 1, 1, 1, 1, 1, 1, static_cast<uint8_t>(r3)});
    SyncBoot boot(scenario);
    boot.Run();
    const bool written = r3 >= 1 && r3 <= 8;
    auto writes = boot.RegistersWritten();
    ASSERT_EQ(writes.size(), written ? 9u : 8u);
    if (written) {
      EXPECT_EQ(writes.back(), (RegisterValue{0x03, static_cast<uint8_t>(r3)}));
    }
    // WriteCount shows that an out-of-range R3 causes no write at all, not merely a write of the
    // same value.
    EXPECT_EQ(boot.board().settings->WriteCount(kRegister03), written ? 1u : 0u);
    // The device keeps its own 0x03 value in every case, written back or not.
    EXPECT_EQ(boot.Register(kRegister03), r3);
  }
}

TEST(SyncRunTest, OnlyFlagValue1IsAPushAndIsCleared) {
  // Values near 1 and large values (0x7F, 0xFF) must all count as a normal run.
  for (int flag : {0, 1, 2, 0x7F, 0xFF}) {
    SCOPED_TRACE("push flag " + std::to_string(flag));
    Scenario scenario = SyncScenario();
    scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = static_cast<uint8_t>(flag);
    SetDevice(scenario, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    SyncBoot boot(scenario);
    boot.Run();
    const bool push = flag == 1;
    EXPECT_EQ(boot.PushFlag(), push ? 0 : flag);
    EXPECT_EQ(boot.RegistersRead().size(), push ? 0u : 9u);
    // The cell is read once, and written (with 0) only by a push run.
    std::vector<std::string> cmos;
    for (const TraceEntry& e : boot.machine().trace().entries()) {
      if (e.IsAccess() && (e.address == 0x72 || e.address == 0x73)) {
        cmos.push_back((e.kind == TraceKind::kPortRead ? "in " : "out ") +
                       std::to_string(e.address) + "=" + std::to_string(e.value));
      }
    }
    // Ports 114 and 115 are 0x72 and 0x73, and 246 is the flag cell's index. Unlike in
    // AccessesSince, reads carry their value here.
    std::vector<std::string> expected = {"out 114=246", "in 115=" + std::to_string(flag)};
    // A push run selects the cell again and writes 0 to it.
    if (push) expected.insert(expected.end(), {"out 114=246", "out 115=0"});
    EXPECT_EQ(cmos, expected);
  }
}

struct PushCase {
  const char* name;
  Registers device;
  Fields setup;
  std::vector<RegisterValue> expect_writes;
  Registers expect_device;
};

// A push run has read nothing: until a field has loaded the transfer byte, a register whose field
// holds no carried value keeps what the device holds. From the first carried field on, an
// out-of-range field sends the byte the previous write left, as in a normal run. Register 0x03 (no
// field, no R3) is never written.
TEST(SyncRunTest, PushRunWritesFieldsWithoutReading) {
  // In the "byte 228 out of range" case, field 5 loads nothing and nothing has been read, so 0x04
  // gets no write at all. Field 229 = 1 then loads the byte, and 0x05 onward are written.
  const PushCase cases[] = {
      {"every field carried",
       {0, 0, 1, 0, 1, 0, 0, 0, 5},
       {1, 2, 0, 1, 0, 1, 0x12, 0x34},
       {{0x04, 1},
        {0x05, 2},
        {0x06, 0},
        {0x07, 1},
        {0x08, 0},
        {0x0D, 1},
        {0x0A, 0x12},
        {0x0B, 0x34}},
       {1, 2, 0, 1, 0, 1, 0x12, 0x34, 5}},
      {"byte 228 out of range: the first register keeps its value",
       {1, 0, 0, 0, 0, 0, 0, 0, 2},
       {5, 1, 1, 1, 1, 1, 0x00, 0xFF},
       {{0x05, 1}, {0x06, 1}, {0x07, 1}, {0x08, 1}, {0x0D, 1}, {0x0A, 0x00}, {0x0B, 0xFF}},
       {1, 1, 1, 1, 1, 1, 0x00, 0xFF, 2}},
      {"bytes 228 and 229 out of range: both registers keep their values",
       {1, 2, 1, 1, 0, 0, 7, 7, 4},
       {2, 3, 0, 0, 1, 1, 0x21, 0x22},
       {{0x06, 0}, {0x07, 0}, {0x08, 1}, {0x0D, 1}, {0x0A, 0x21}, {0x0B, 0x22}},
       {1, 2, 0, 0, 1, 1, 0x21, 0x22, 4}},
      {"after a carried field, out-of-range fields send the byte on",
       {1, 2, 1, 0, 0, 0, 9, 9, 3},
       {0, 3, 2, 1, 9, 1, 0x40, 0x41},
       {{0x04, 0},
        {0x05, 0},
        {0x06, 0},
        {0x07, 1},
        {0x08, 1},
        {0x0D, 1},
        {0x0A, 0x40},
        {0x0B, 0x41}},
       {0, 0, 0, 1, 1, 1, 0x40, 0x41, 3}},
      {"a late first carried field",
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       {9, 9, 9, 9, 9, 9, 0x80, 0x81},
       {{0x0A, 0x80}, {0x0B, 0x81}},
       {1, 1, 1, 1, 1, 1, 0x80, 0x81, 1}},
  };
  for (const PushCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario = SyncScenario();
    scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = 1;
    SetDevice(scenario, c.device);
    SetFields(scenario, c.setup);
    SyncBoot boot(scenario);
    EXPECT_EQ(boot.Run(), EFI_SUCCESS);
    EXPECT_TRUE(boot.RegistersRead().empty());
    EXPECT_EQ(boot.RegistersWritten(), c.expect_writes);
    Registers device{};
    // The device is read back after the run, so skipped registers are shown to keep their earlier
    // values.
    for (size_t i = 0; i < 8; i++) device[i] = boot.Register(kMirroredRegisters[i]);
    device[8] = boot.Register(kRegister03);
    EXPECT_EQ(device, c.expect_device);
    EXPECT_EQ(StoredFields(boot), c.setup);  // Setup is the source: its fields stay as they were
    EXPECT_EQ(boot.PushFlag(), 0);
  }
}

// In a push run the flag is cleared before the first register is written, so a run cut short in
// the write phase does not push again on the next boot.
TEST(SyncRunTest, PushRunOrderClearsTheFlagFirst) {
  Scenario scenario = SyncScenario(/*gpio48_high=*/true);
  scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = 1;
  SetFields(scenario, {1, 2, 0, 1, 0, 1, 0x12, 0x34});
  scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 7;
  SyncBoot boot(scenario);
  EXPECT_EQ(boot.Run(), EFI_SUCCESS);
  // Compared with WorkedExample there are no register reads and no write to 0x03, and the flag is
  // set to 0 right after it is read, before "write 0x04".
  EXPECT_EQ(Steps(boot.machine()),
            (std::vector<std::string>{
                "LocateProtocol", "GetVariable", "out 0x72=246", "in 0x73", "out 0x72=246",
                "out 0x73=0", "write 0x04", "write 0x05", "write 0x06", "write 0x07", "write 0x08",
                "write 0x0D", "write 0x0A", "write 0x0B", "in 0x4BA", "mem 0x4FC", "SetVariable"}));
}

struct StatusCase {
  bool gpio48_high;
  uint8_t mailbox;
  // Counts one-byte memory reads of the mailbox address, which shows whether the mailbox was read
  // a second time.
  uint8_t expect;  // byte 238, which starts as kUnchanged
  size_t mailbox_reads;
};

TEST(SyncRunTest, BoardStatusFromGpio48AndMailbox) {
  constexpr uint8_t kUnchanged = 0xEE;
  // The cases fit these rules. With GPIO 48 high, the mailbox is read once, 0 to 15 is stored as
  // is and 16 or more is left alone. With GPIO 48 low, it is read twice: with bit 0 clear the byte
  // is left alone, otherwise bit 2 picks 17 over 16. For example 0x05 gives 17, 0x03 gives 16 and
  // 0x04 is left alone.
  const StatusCase cases[] = {
      {true, 0, 0, 1},
      {true, 3, 3, 1},
      {true, 15, 15, 1},
      {true, 16, kUnchanged, 1},
      {true, 0xFF, kUnchanged, 1},
      {false, 0x01, 16, 2},
      {false, 0x03, 16, 2},
      {false, 0x05, 17, 2},
      {false, 0x0F, 17, 2},
      {false, 0xFD, 17, 2},
      {false, 0x04, kUnchanged, 2},
      {false, 0x00, kUnchanged, 2},
      {false, 0xFE, kUnchanged, 2},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::string("GPIO 48 ") + (c.gpio48_high ? "high" : "low") + ", mailbox " +
                 std::to_string(c.mailbox));
    Scenario scenario = SyncScenario(c.gpio48_high);
    scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = c.mailbox;
    // Byte 238 is preset to 0xEE so that a skipped update shows as an unchanged byte.
    scenario.setup.bytes[SETUP_BOARD_STATUS] = kUnchanged;
    SyncBoot boot(scenario);
    boot.Run();
    ASSERT_TRUE(boot.Setup().has_value());
    EXPECT_EQ(boot.Setup()->data.at(SETUP_BOARD_STATUS), c.expect);
    auto reads = boot.machine().trace().Select([](const TraceEntry& e) {
      return e.kind == TraceKind::kMemRead && e.address == MAILBOX_BOARD_STATUS && e.width == 1;
    });
    EXPECT_EQ(reads.size(), c.mailbox_reads);
    auto level = boot.machine().trace().PortAccesses(0x4BA);
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0].width, 1);
    // Port 0x4BA is read once, one byte wide, and its bit 0 is GPIO 48's level.
    EXPECT_EQ(level[0].value & 1, c.gpio48_high ? 1u : 0u);
  }
}

// After a run the stored record differs from the one read at most in bytes 228 to 235 and 238, for
// any content of the other bytes.
TEST(SyncRunTest, StoredRecordChangesOnlyTheSyncedBytes) {
  for (bool push : {false, true}) {
    for (uint8_t seed : {0x00, 0x5B, 0xFF}) {
      SCOPED_TRACE(std::string(push ? "push" : "normal") + " run, pattern " + std::to_string(seed));
      Scenario scenario = SyncScenario(/*gpio48_high=*/false);
      std::vector<uint8_t> original(SETUP_RECORD_SIZE);
      for (size_t i = 0; i < original.size(); i++) {
        // i * 37 + seed, cut to a byte, gives neighboring bytes different values, so a stray write
        // anywhere in the record would show.
        original[i] = static_cast<uint8_t>(i * 37 + seed);
        scenario.setup.bytes[static_cast<uint16_t>(i)] = original[i];
      }
      scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = push ? 1 : 0;
      // With GPIO 48 low, mailbox 0x05 has bit 0 and bit 2 set, so byte 238 becomes 17.
      scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 0x05;
      SetDevice(scenario, {1, 2, 0, 1, 0, 1, 0xC3, 0x3C, 4});
      SyncBoot boot(scenario);
      boot.Run();
      auto stored = boot.Setup();
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->attributes, SETUP_VARIABLE_ATTRIBUTES);
      ASSERT_EQ(stored->data.size(), original.size());
      for (size_t i = 0; i < original.size(); i++) {
        const bool synced =
            (i >= SETUP_SETTINGS_REG_04 && i <= SETUP_SETTINGS_REG_0B) || i == SETUP_BOARD_STATUS;
        if (!synced) {
          EXPECT_EQ(stored->data[i], original[i]) << "byte " << i;
        }
      }
      EXPECT_EQ(stored->data[SETUP_BOARD_STATUS], 17);
      // Only a normal run copies the device values (all in range here) into the fields. In a push
      // run the fields are the source, and their pattern bytes stay as they were.
      if (!push) {
        EXPECT_EQ(StoredFields(boot), (Fields{1, 2, 0, 1, 0, 1, 0xC3, 0x3C}));
      }
    }
  }
}

// A second call of the entry point keeps the service tables of the first and runs the sequence
// again.
TEST(SyncRunTest, SecondEntryCallKeepsTheFirstTables) {
  Scenario scenario = SyncScenario();
  SetDevice(scenario, {1, 1, 1, 1, 1, 1, 1, 1, 1});
  SyncBoot boot(scenario);
  boot.Run();
  auto entry = boot.image().Function<EFI_IMAGE_ENTRY_POINT>("SmbusSyncEntry");
  {
    Machine::Context context(boot.machine(), "smbus_sync_dxe", false);
    // Null handle and table work only because the entry point keeps the tables from the first
    // call.
    EXPECT_EQ(entry(nullptr, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(boot.Calls("GetVariable"), 2u);
  EXPECT_EQ(boot.Calls("SetVariable"), 2u);
  // 18 = nine reads in each run, because the push flag is 0 both times.
  EXPECT_EQ(boot.RegistersRead().size(), 18u);
}

}  // namespace
}  // namespace sim
