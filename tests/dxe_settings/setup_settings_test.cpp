// board_dxe's board hook: detection, the "Setup" read (retried until it succeeds, then kept), and
// the settings action that the arrival of protocol DB9A1E3D-... triggers: the setup action call,
// the mailbox bytes, the RTC alarm and the chipset register.
#include <gtest/gtest.h>

#include <map>

#include "common/board_hook.h"
#include "common/mailbox.h"
#include "common/setup_record.h"
#include "tests/dxe_settings/board_dxe_fixture.h"

namespace sim {
namespace {

// When "Setup" is missing, the settings action leaves this reset value ORed with 0x3CFF.
constexpr uint16_t kChipsetReset = ChipsetRegister::kResetValue;
constexpr uint64_t kChipsetAddress = ChipsetRegister::kAddress;

// Selects both reads and writes at exactly this address, in trace order.
std::vector<TraceEntry> AccessesAt(const Machine& machine, uint64_t address) {
  return machine.trace().Select([address](const TraceEntry& e) {
    return (e.kind == TraceKind::kMemRead || e.kind == TraceKind::kMemWrite) &&
           e.address == address;
  });
}

// Selects memory writes anywhere in 0x4C0..0x4FF inclusive. This range covers every mailbox byte
// the action writes, 0x4E0 and 0x4F2 through 0x4FF.
std::vector<TraceEntry> MailboxWrites(const Machine& machine) {
  return machine.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kMemWrite && e.address >= 0x4C0 && e.address <= 0x4FF;
  });
}

// --- detection ---

struct DetectCase {
  const char* name;
  uint8_t platform_id;
  uint16_t host_bridge_device_id;
  // The detection outcome expected for this platform id and host bridge device id.
  bool matched;
};

class DetectTest : public BoardDxeTest, public ::testing::WithParamInterface<DetectCase> {};

// Detection gates the three arrivals, but the ready-to-boot software SMI 0x88 is raised on a
// declined board too.
TEST_P(DetectTest, OnlyAMatchedBoardActsOnArrivalsButBootEventsRunOnEveryBoard) {
  const DetectCase& c = GetParam();
  scenario_.cpu.platform_id = c.platform_id;
  scenario_.pci.host_bridge_device_id = c.host_bridge_device_id;
  Start();
  Arrive(kProtocolSettingsTrigger);
  Arrive(kProtocolConfigItem);
  Arrive(kProtocolCodecVerb);
  EXPECT_EQ(board_.chipset->writes(), c.matched ? 1u : 0u);
  EXPECT_EQ(providers_->config_item().calls().empty(), !c.matched);
  EXPECT_EQ(providers_->codec_verb().requests().empty(), !c.matched);
  dxe_->SignalReadyToBoot();
  EXPECT_EQ(SoftwareSmis(0x88), 1u);
}

// A match needs platform id 1 and a host bridge device id whose low byte is 0. For example, 0x3400
// passes because the high byte is not checked, while 0x0108 and 0x01FF fail on the low byte.
INSTANTIATE_TEST_SUITE_P(
    Boards, DetectTest,
    ::testing::Values(DetectCase{"ThisBoard", 1, 0x0100, true},
                      DetectCase{"AnyDeviceIdWithLowByteZero", 1, 0x3400, true},
                      // board_pei accepts a low byte of 0x08; this hook does not.
                      DetectCase{"LowByte08Declined", 1, 0x0108, false},
                      DetectCase{"LowByteFFDeclined", 1, 0x01FF, false},
                      DetectCase{"OtherPlatformId", 2, 0x0100, false},
                      DetectCase{"PlatformIdZero", 0, 0x0100, false}),
    [](const ::testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST_F(BoardDxeTest, HookResultsForEachEventCode) {
  scenario_.setup.present = false;
  Start();
  // Calls the hook directly. The Context attributes the calls to the board_dxe image, as if the
  // driver had made them.
  auto hook = Function<EFI_STATUS (*)(VOID*, UINT32, VOID*)>("BoardDxeHook");
  Machine::Context context(machine_, "board_dxe", false);
  // Unhandled code on a matched board: the status of the Setup read this call made.
  EXPECT_EQ(hook(nullptr, BOARD_EVENT_DXE_ARRIVAL_ONLY, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(hook(nullptr, BOARD_EVENT_DXE_DETECT, nullptr), EFI_SUCCESS);
  // The settings trigger succeeds even without a Setup copy, because it then only edits the
  // chipset register.
  EXPECT_EQ(hook(nullptr, BOARD_EVENT_DXE_SETTINGS_TRIGGER, nullptr), EFI_SUCCESS);
  dxe_->variables().Set(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_ATTRIBUTES,
                        std::vector<uint8_t>(SETUP_RECORD_SIZE, 0));
  EXPECT_EQ(hook(nullptr, BOARD_EVENT_DXE_ARRIVAL_ONLY, nullptr), EFI_SUCCESS);      // read now
  // Once a copy is held, no read is made, so an unhandled code falls through to EFI_UNSUPPORTED.
  EXPECT_EQ(hook(nullptr, BOARD_EVENT_DXE_ARRIVAL_ONLY, nullptr), EFI_UNSUPPORTED);  // copy held
  EXPECT_EQ(hook(nullptr, 0x80000099, nullptr), EFI_UNSUPPORTED);
}

TEST_F(BoardDxeTest, DeclinedBoardAnswersEveryCodeUnsupported) {
  // A low byte of 0x08 declines the board, as the detection cases show.
  scenario_.pci.host_bridge_device_id = 0x0108;
  Start();
  auto hook = Function<EFI_STATUS (*)(VOID*, UINT32, VOID*)>("BoardDxeHook");
  Machine::Context context(machine_, "board_dxe", false);
  for (UINT32 code :
       {BOARD_EVENT_DXE_DETECT, BOARD_EVENT_DXE_CODEC_VERB_READY, BOARD_EVENT_DXE_SETTINGS_TRIGGER,
        BOARD_EVENT_DXE_CONFIG_ITEMS_READY, BOARD_EVENT_DXE_ARRIVAL_ONLY}) {
    EXPECT_EQ(hook(nullptr, code, nullptr), EFI_UNSUPPORTED) << std::hex << code;
  }
  // The settings trigger code did nothing on the declined board, so the chipset register was never
  // written.
  EXPECT_EQ(board_.chipset->writes(), 0u);
}

// --- the "Setup" read ---

TEST_F(BoardDxeTest, MissingSetupIsReadAgainAtEveryHookCallUntilItAppearsThenKept) {
  scenario_.setup.present = false;
  Start();
  // The one read so far is the one made at detection.
  EXPECT_EQ(SetupReads(), 1u);
  std::vector<TraceEntry> reads = machine_.trace().Services("GetVariable");
  // The read asks for 309 bytes. A larger variable therefore does not fit (see the oversized test
  // below).
  EXPECT_NE(reads[0].args.find("size=309"), std::string::npos) << reads[0].args;

  // Without a copy the settings action only edits the chipset register.
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(SetupReads(), 2u);
  // With no copy, 0x3CFF is still ORed into the chipset register, but no mailbox byte or RTC port
  // is written.
  EXPECT_EQ(board_.chipset->value(), kChipsetReset | 0x3CFF);
  EXPECT_TRUE(MailboxWrites(machine_).empty());
  EXPECT_TRUE(PortWrites(0x70).empty());
  EXPECT_TRUE(PortWrites(0x71).empty());
  // Config items are read but not written.
  Arrive(kProtocolConfigItem);
  EXPECT_EQ(SetupReads(), 3u);
  EXPECT_EQ(providers_->config_item().calls().size(), 3u);
  EXPECT_TRUE(providers_->config_item().Writes().empty());

  // "Setup" appears: the next hook call reads it and keeps it.
  std::vector<uint8_t> record(SETUP_RECORD_SIZE, 0);
  // Byte 208 nonzero makes mailbox byte 0x4F2 equal 1.
  record[208] = 1;
  dxe_->variables().Set(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_ATTRIBUTES, record);
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(SetupReads(), 4u);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 1);

  // Later changes of the variable are not seen, and it is not read again.
  record[208] = 0;
  dxe_->variables().Set(u"Setup", gSetupVariableGuid, SETUP_VARIABLE_ATTRIBUTES, record);
  Arrive(kProtocolSettingsTrigger);
  // The read count stays at 4: the kept copy answers, so the variable's new byte 208 of 0 never
  // reaches 0x4F2.
  EXPECT_EQ(SetupReads(), 4u);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 1);
}

TEST_F(BoardDxeTest, FailedReadIsRetriedAtTheNextEvent) {
  scenario_.setup.bytes = {{208, 1}};
  // Only the first GetVariable fails, so the retry made by the trigger succeeds.
  machine_.faults().FailNth("GetVariable", 1, kError64 | 7);  // the read at detection
  Start();
  Arrive(kProtocolSettingsTrigger);
  // The reads counted are the failed one at detection and the retry at the trigger.
  EXPECT_EQ(SetupReads(), 2u);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 1);
}

TEST_F(BoardDxeTest, SetupLargerThanTheRecordIsTreatedAsMissing) {
  // One byte over the 309-byte buffer, so GetVariable answers EFI_BUFFER_TOO_SMALL and no copy is
  // kept.
  scenario_.setup.size = SETUP_RECORD_SIZE + 1;
  scenario_.setup.fill = 1;
  Start();
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(machine_.trace().Services("GetVariable").back().status,
            StatusTo64(EFI_BUFFER_TOO_SMALL));
  EXPECT_TRUE(MailboxWrites(machine_).empty());
  // Without a copy the chipset register is still written once, as when "Setup" is missing.
  EXPECT_EQ(board_.chipset->writes(), 1u);
}

TEST_F(BoardDxeTest, ShortSetupIsUsedWithTheMissingBytesAsZero) {
  // A variable shorter than the record is accepted, and the buffer bytes it does not reach count
  // as zero.
  scenario_.setup.size = 100;
  scenario_.setup.fill = 1;  // bytes 0-99 are 1; 163 and 208 lie beyond the variable
  Start();
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 0);  // byte 208 read as 0
  EXPECT_EQ(Mailbox(MAILBOX_PM1_EDIT), 1);        // byte 80 = 1, byte 163 = 0 -> byte 82 = 1
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FE), 0);  // byte 79 = 1
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FF), 0);  // byte 77 = 1
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), 1);   // byte 28 = 1
}

// --- mailbox bytes ---

struct MailboxCase {
  const char* name;
  std::map<uint16_t, uint8_t> setup;
  // Expected mailbox values. 0x4F2 is 1 when byte 208 is nonzero. 0x4FE is 1 only when byte 79 is
  // zero, and 0x4FF is 1 only when byte 77 is zero.
  uint8_t flag_4f2, pm1_edit_4f6, flag_4fe, flag_4ff;
};

class MailboxTest : public BoardDxeTest, public ::testing::WithParamInterface<MailboxCase> {};

TEST_P(MailboxTest, SettingsWriteTheMailboxBytesFromSetup) {
  const MailboxCase& c = GetParam();
  scenario_.setup.bytes = c.setup;
  Start();
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), c.flag_4f2);
  EXPECT_EQ(Mailbox(MAILBOX_PM1_EDIT), c.pm1_edit_4f6);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FE), c.flag_4fe);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FF), c.flag_4ff);
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), kUntouched);  // byte 28 is 0 in every case
  // Each byte is one 8-bit write: 0x4F2, 0x4F6, then after the chipset register 0x4FE, 0x4FF.
  std::vector<TraceEntry> writes = MailboxWrites(machine_);
  // Only these four mailbox bytes are written, because byte 28 is zero and leaves the alarm byte
  // alone.
  ASSERT_EQ(writes.size(), 4u);
  const uint64_t order[] = {MAILBOX_SETUP_FLAG_4F2, MAILBOX_PM1_EDIT, MAILBOX_SETUP_FLAG_4FE,
                            MAILBOX_SETUP_FLAG_4FF};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(writes[i].address, order[i]);
    EXPECT_EQ(writes[i].width, 1);
  }
}

// 0x4F6 is 0 when byte 80 is 0. Otherwise byte 163 selects the source: select 2 takes byte 81, and
// any other select takes byte 82, with a nonzero source giving 1. For example, 80=1, 163=2, 81=5
// gives 1.
INSTANTIATE_TEST_SUITE_P(
    Choices, MailboxTest,
    ::testing::Values(
        MailboxCase{"AllZero", {}, 0, 0, 1, 1},
        MailboxCase{"Byte80ZeroForcesZero", {{80, 0}, {163, 2}, {81, 1}, {82, 1}}, 0, 0, 1, 1},
        MailboxCase{"Select2TakesByte81", {{80, 1}, {163, 2}, {81, 0}, {82, 1}}, 0, 0, 1, 1},
        MailboxCase{"Select2Byte81Nonzero", {{80, 1}, {163, 2}, {81, 5}, {82, 0}}, 0, 1, 1, 1},
        MailboxCase{"OtherSelectTakesByte82", {{80, 1}, {163, 1}, {81, 0}, {82, 1}}, 0, 1, 1, 1},
        MailboxCase{"Select0Byte82Zero", {{80, 3}, {163, 0}, {81, 1}, {82, 0}}, 0, 0, 1, 1},
        MailboxCase{"FlagsAndInversions", {{208, 7}, {77, 1}, {79, 0xFF}}, 1, 0, 0, 0},
        MailboxCase{"OnlyByte79Set", {{79, 1}}, 0, 0, 0, 1}),
    [](const ::testing::TestParamInfo<MailboxCase>& info) { return info.param.name; });

// --- RTC alarm ---

TEST_F(BoardDxeTest, AlarmIsWrittenAsBcdWithTheNmiBitAndItsEnableByteCopied) {
  // Byte 28 nonzero turns the alarm on. Bytes 30, 31 and 32 give the hours, minutes and seconds of
  // the alarm.
  scenario_.setup.bytes = {{28, 1}, {30, 23}, {31, 59}, {32, 0}};
  Start();
  Arrive(kProtocolSettingsTrigger);
  std::vector<TraceEntry> rtc = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kPortWrite && (e.address == 0x70 || e.address == 0x71);
  });
  // Registers 5, 3 and 1 take hours, minutes and seconds, with the index ORed with 0x80: 5 becomes
  // 0x85. Each value goes out as BCD: 23 becomes 0x23.
  const std::pair<uint16_t, uint8_t> expected[] = {{0x70, 0x85}, {0x71, 0x23}, {0x70, 0x83},
                                                   {0x71, 0x59}, {0x70, 0x81}, {0x71, 0x00}};
  ASSERT_EQ(rtc.size(), std::size(expected));
  for (size_t i = 0; i < rtc.size(); ++i) {
    EXPECT_EQ(rtc[i].address, expected[i].first) << i;
    EXPECT_EQ(rtc[i].value, expected[i].second) << i;
    EXPECT_EQ(rtc[i].width, 1);
  }
  EXPECT_EQ(board_.cmos->Get(RTC_REG_HOURS_ALARM), 0x23);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_MINUTES_ALARM), 0x59);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_SECONDS_ALARM), 0x00);
  EXPECT_TRUE(board_.cmos->nmi_disabled());  // left set: the index port is not written again
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), 1);
}

TEST_F(BoardDxeTest, AlarmEnableIsCopiedAsAValue) {
  // Hour 7 shows the BCD of a single-digit value is unchanged, 0x07.
  scenario_.setup.bytes = {{28, 0x5A}, {30, 7}};
  Start();
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), 0x5A);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_HOURS_ALARM), 0x07);
}

TEST_F(BoardDxeTest, AlarmDisabledLeavesRtcAndItsMailboxByteAlone) {
  // Byte 28 of zero skips the alarm entirely, whatever the time bytes hold.
  scenario_.setup.bytes = {{28, 0}, {30, 23}, {31, 59}, {32, 1}};
  // A preset alarm hour shows the CMOS is left as it was.
  scenario_.cmos.rtc = {{RTC_REG_HOURS_ALARM, 0x11}};
  Start();
  Arrive(kProtocolSettingsTrigger);
  EXPECT_TRUE(machine_.trace().PortAccesses(0x70).empty());
  EXPECT_TRUE(machine_.trace().PortAccesses(0x71).empty());
  EXPECT_EQ(board_.cmos->Get(RTC_REG_HOURS_ALARM), 0x11);
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), kUntouched);
}

struct RtcCase {
  const char* name;
  // The arguments passed, and the index and data bytes expected on ports 0x70 and 0x71.
  uint8_t index, value, index_written, value_written;
};

class WriteRtcRegisterTest : public BoardDxeTest, public ::testing::WithParamInterface<RtcCase> {};

TEST_P(WriteRtcRegisterTest, ConvertsTimeRegistersToBcdAndSetsTheNmiBit) {
  const RtcCase& c = GetParam();
  Start();
  auto write = Function<VOID (*)(UINT8, UINT8)>("WriteRtcRegister");
  {
    Machine::Context context(machine_, "board_dxe", false);
    // The Context attributes this direct call to the board_dxe image.
    write(c.index, c.value);
  }
  std::vector<TraceEntry> index = PortWrites(0x70), data = PortWrites(0x71);
  ASSERT_EQ(index.size(), 1u);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(index[0].value, c.index_written);
  EXPECT_EQ(data[0].value, c.value_written);
}

// Registers 0-9 take (v / 10) << 4 | v % 10, truncated to a byte. For example, 123 gives 0xC0 | 3
// = 0xC3, and 255 gives 0x190 | 5, which truncates to 0x95. The index always has 0x80 ORed in.
INSTANTIATE_TEST_SUITE_P(
    Values, WriteRtcRegisterTest,
    ::testing::Values(RtcCase{"HoursAlarm", 5, 23, 0x85, 0x23}, RtcCase{"Zero", 0, 0, 0x80, 0x00},
                      RtcCase{"LastBcdRegister", 9, 99, 0x89, 0x99},
                      // Values above 99 give no valid BCD; they are converted all the same.
                      RtcCase{"Above99", 5, 123, 0x85, 0xC3}, RtcCase{"Max", 1, 255, 0x81, 0x95},
                      // Registers above 9 (the index as given, NMI bit included) are written as is.
                      RtcCase{"Register10", 10, 123, 0x8A, 123},
                      RtcCase{"Register11", 11, 0x26, 0x8B, 0x26},
                      RtcCase{"IndexWithNmiBit", 0x80, 59, 0x80, 59}),
    [](const ::testing::TestParamInfo<RtcCase>& info) { return info.param.name; });

// --- chipset register ---

TEST_F(BoardDxeTest, ChipsetRegisterIsOredWithOneReadAndOneWriteOnEveryEvent) {
  scenario_.setup.present = false;
  Start();
  // Set after Start so the register's value before the action is known.
  board_.chipset->set_value(0x0300);
  Arrive(kProtocolSettingsTrigger);
  // 0x0300 | 0x3CFF = 0x3FFF. The mask sets bits 0-7 and 10-13.
  EXPECT_EQ(board_.chipset->value(), 0x3FFF);
  std::vector<TraceEntry> accesses = AccessesAt(machine_, kChipsetAddress);
  // One 16-bit read, then one 16-bit write of the ORed value.
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_EQ(accesses[0].kind, TraceKind::kMemRead);
  EXPECT_EQ(accesses[1].kind, TraceKind::kMemWrite);
  EXPECT_EQ(accesses[0].width, 2);
  EXPECT_EQ(accesses[1].width, 2);

  // Bits 8, 9, 14 and 15 keep what they hold.
  board_.chipset->set_value(0xC000);
  Arrive(kProtocolSettingsTrigger);
  // 0xC000 | 0x3CFF = 0xFCFF.
  EXPECT_EQ(board_.chipset->value(), 0xFCFF);
}

// --- the setup action protocol ---

enum class ActionProvider { kNone, kProvider, kNullInterface };

struct ActionCase {
  const char* name;
  // Setup byte 219. Only the value 1 asks for the setup action; case OnlyValue1Asks uses 2 and
  // gets no locate and no call.
  uint8_t byte_219;
  ActionProvider provider;
  // Expected calls through the interface, and expected LocateProtocol calls for it.
  size_t calls;
  size_t locates;
};

class SetupActionTest : public BoardDxeTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(SetupActionTest, CalledWithTwoAndZeroOnlyWhenAskedAndPresent) {
  const ActionCase& c = GetParam();
  scenario_.setup.bytes = {{219, c.byte_219}, {208, 1}};
  if (c.provider == ActionProvider::kProvider) {
    // Installed before Start, so the locate made during the trigger finds it.
    Start({kProtocolSetupAction});
  } else {
    Start();
    if (c.provider == ActionProvider::kNullInterface) {
      // The GUID is installed with a null interface, so the locate finds the GUID but gets no
      // interface to call.
      dxe_->InstallProtocol(*PlatformProtocolGuid(kProtocolSetupAction), nullptr);
    }
  }
  Arrive(kProtocolSettingsTrigger);
  // The only locate of the setup action comes from the trigger, and only when byte 219 is 1.
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", kProtocolSetupAction), c.locates);
  const auto& calls = providers_->setup_action().calls();
  ASSERT_EQ(calls.size(), c.calls);
  if (c.calls == 1) {
    EXPECT_TRUE(calls[0].this_is_interface);
    EXPECT_EQ(calls[0].value, 2);
    EXPECT_EQ(calls[0].argument, 0u);
  }
  // The rest of the action goes on whatever happened.
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 1);
  EXPECT_EQ(board_.chipset->writes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupActionTest,
    ::testing::Values(ActionCase{"Called", 1, ActionProvider::kProvider, 1, 1},
                      ActionCase{"OnlyValue1Asks", 2, ActionProvider::kProvider, 0, 0},
                      ActionCase{"AbsentIsSkipped", 1, ActionProvider::kNone, 0, 1},
                      // Installed with a null interface: treated as absent, not called through.
                      ActionCase{"NullInterfaceIsSkipped", 1, ActionProvider::kNullInterface, 0,
                                 1}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

TEST_F(BoardDxeTest, SetupActionComesFirstAndTheChipsetRegisterBetweenTheMailboxGroups) {
  // Byte 219 of 1 brings in the action call, and byte 28 of 1 brings in the alarm byte and the RTC
  // writes, so every step shows in the order.
  scenario_.setup.bytes = {{219, 1}, {28, 1}};
  Start({kProtocolSetupAction});
  // Entries from Start are skipped, so only the trigger's accesses are ordered.
  const size_t start = machine_.trace().size();
  Arrive(kProtocolSettingsTrigger);
  std::vector<std::string> order;
  const auto& entries = machine_.trace().entries();
  for (size_t i = start; i < entries.size(); ++i) {
    const TraceEntry& e = entries[i];
    if (e.kind == TraceKind::kService && e.name == "SetupAction.Call") order.push_back("action");
    if (e.kind == TraceKind::kMemWrite && e.address == MAILBOX_SETUP_FLAG_4F2)
      order.push_back("4F2");
    if (e.kind == TraceKind::kMemWrite && e.address == MAILBOX_PM1_EDIT) order.push_back("4F6");
    if (e.kind == TraceKind::kMemWrite && e.address == MAILBOX_ALARM_SETTING)
      order.push_back("4E0");
    if (e.kind == TraceKind::kPortWrite && e.address == 0x70) order.push_back("rtc");
    if (e.kind == TraceKind::kMemWrite && e.address == kChipsetAddress) order.push_back("chipset");
    if (e.kind == TraceKind::kMemWrite && e.address == MAILBOX_SETUP_FLAG_4FE)
      order.push_back("4FE");
    if (e.kind == TraceKind::kMemWrite && e.address == MAILBOX_SETUP_FLAG_4FF)
      order.push_back("4FF");
  }
  // The action call comes first, then 0x4F2, 0x4F6 and the alarm byte, then the three RTC index
  // writes, then the chipset register, and finally 0x4FE and 0x4FF.
  EXPECT_EQ(order, (std::vector<std::string>{"action", "4F2", "4F6", "4E0", "rtc", "rtc", "rtc",
                                             "chipset", "4FE", "4FF"}));
}

}  // namespace
}  // namespace sim
