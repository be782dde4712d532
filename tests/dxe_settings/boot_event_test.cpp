// board_dxe at ready-to-boot and legacy boot: the PM1 enable edit chosen by mailbox byte 0x4F6, the
// SMBus byte to device 0x4F, software SMI 0x88, and the event closing itself.
#include <gtest/gtest.h>

#include "common/mailbox.h"
#include "tests/dxe_settings/board_dxe_fixture.h"

namespace sim {
namespace {

// Port whose 16-bit accesses the trace checks for the PM1 enable read-modify-write.
constexpr uint16_t kPm1EnablePort = 0x402;
// Register of SMBus device 0x4F that each boot event writes 0x96 to, once per signal.
constexpr uint8_t kDevice4fRegister = 0xDB;

// One ready-to-boot run. mailbox_4f6 is placed at MAILBOX_PM1_EDIT before Start, pm1_before is
// loaded after Start, and touched says whether port 0x402 is read and written. Example: with a
// nonzero byte, 0x0521 loses bit 5 (0x20) and bit 8 (0x100), leaving 0x0401, and 0xFFFF becomes
// 0xFEDF.
struct Pm1Case {
  const char* name;
  uint8_t mailbox_4f6;
  uint16_t pm1_before;
  bool touched;
  uint16_t pm1_after;
};

class BootEventPm1Test : public BoardDxeTest, public ::testing::WithParamInterface<Pm1Case> {};

TEST_P(BootEventPm1Test, ReadyToBootEditsPm1OnlyWhenTheMailboxAsks) {
  const Pm1Case& c = GetParam();
  scenario_.mailbox.bytes[MAILBOX_PM1_EDIT] = c.mailbox_4f6;
  Start();
  board_.pm->set_pm1_enable(c.pm1_before);
  // Entries before this index belong to Start, so the order search below begins here.
  const size_t trace_start = machine_.trace().size();

  dxe_->SignalReadyToBoot();

  EXPECT_EQ(board_.pm->pm1_enable(), c.pm1_after);
  std::vector<TraceEntry> pm1 = machine_.trace().PortAccesses(kPm1EnablePort);
  if (!c.touched) {
    EXPECT_TRUE(pm1.empty());
  } else {
    // A touched register gets exactly one 16-bit read, then one 16-bit write of the result, even
    // when no bit changes.
    ASSERT_EQ(pm1.size(), 2u);
    EXPECT_EQ(pm1[0].kind, TraceKind::kPortRead);
    EXPECT_EQ(pm1[1].kind, TraceKind::kPortWrite);
    EXPECT_EQ(pm1[0].width, 2);
    EXPECT_EQ(pm1[1].width, 2);
    EXPECT_EQ(pm1[1].value, c.pm1_after);
  }

  // Then, in every case: the SMBus byte, the software SMI, the event closed. In that order.
  EXPECT_EQ(board_.device_4f->Get(kDevice4fRegister), 0x96);
  EXPECT_EQ(board_.device_4f->WriteCount(kDevice4fRegister), 1u);
  // Each index stays -1 until found. pm1_write stays -1 in untouched cases, which is why it is
  // compared only when touched.
  int mailbox_read = -1, pm1_write = -1, smbus_start = -1, smi = -1, close = -1;
  const auto& entries = machine_.trace().entries();
  for (size_t i = trace_start; i < entries.size(); ++i) {
    const TraceEntry& e = entries[i];
    const int at = static_cast<int>(i);
    if (e.kind == TraceKind::kMemRead && e.address == MAILBOX_PM1_EDIT) mailbox_read = at;
    if (e.kind == TraceKind::kPortWrite && e.address == kPm1EnablePort) pm1_write = at;
    // Only the first write to 0xF042 is kept, while the other indices end on their last match.
    if (e.kind == TraceKind::kPortWrite && e.address == 0xF042 && smbus_start < 0) smbus_start = at;
    if (e.kind == TraceKind::kPortWrite && e.address == 0xB2 && e.value == 0x88) smi = at;
    // Only a successful close counts, so a close that returned an error fails the assert below.
    if (e.kind == TraceKind::kService && e.name == "CloseEvent" && e.status == 0) close = at;
  }
  ASSERT_GE(mailbox_read, 0);
  ASSERT_GE(smbus_start, 0);
  ASSERT_GE(smi, 0);
  ASSERT_GE(close, 0);
  // The mailbox byte is read before the PM1 write, and that write is done before the SMBus byte
  // starts.
  if (c.touched) {
    EXPECT_LT(mailbox_read, pm1_write);
    EXPECT_LT(pm1_write, smbus_start);
  }
  EXPECT_LT(mailbox_read, smbus_start);
  EXPECT_LT(smbus_start, smi);
  EXPECT_LT(smi, close);
  // Exactly one software SMI 0x88 per signal, whatever the mailbox byte.
  EXPECT_EQ(SoftwareSmis(0x88), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootEventPm1Test,
    ::testing::Values(Pm1Case{"MailboxZeroLeavesPm1Alone", 0, 0x0521, false, 0x0521},
                      Pm1Case{"ClearsBits5And8Only", 1, 0x0521, true, 0x0401},
                      Pm1Case{"AnyNonzeroByteCounts", 0x80, 0xFFFF, true, 0xFEDF},
                      Pm1Case{"BitsAlreadyClearAreWrittenBackUnchanged", 1, 0x0401, true, 0x0401}),
    [](const ::testing::TestParamInfo<Pm1Case>& info) { return info.param.name; });

TEST_F(BoardDxeTest, ReadyToBootThenLegacyBootActsTwiceAndEachEventClosesItself) {
  Start();
  // Counted after Start, so each boot event that closes itself shows as one fewer live event.
  const size_t live = dxe_->LiveEvents();
  dxe_->SignalReadyToBoot();
  EXPECT_EQ(dxe_->LiveEvents(), live - 1);
  dxe_->SignalLegacyBoot();
  EXPECT_EQ(dxe_->LiveEvents(), live - 2);
  EXPECT_EQ(board_.device_4f->WriteCount(kDevice4fRegister), 2u);
  EXPECT_EQ(SoftwareSmis(0x88), 2u);
  std::vector<TraceEntry> closes = machine_.trace().Services("CloseEvent");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].status, 0u);
  EXPECT_EQ(closes[1].status, 0u);
  // Different arguments mean two distinct event handles were closed, one by each handler.
  EXPECT_NE(closes[0].args, closes[1].args);

  // Both events are gone: signalling again does nothing.
  dxe_->SignalReadyToBoot();
  // With both events closed, a second pair of signals reaches no handler, so the counts stay at
  // two.
  dxe_->SignalLegacyBoot();
  EXPECT_EQ(SoftwareSmis(0x88), 2u);
  EXPECT_EQ(machine_.trace().Services("CloseEvent").size(), 2u);
}

TEST_F(BoardDxeTest, BootEventsActOnTheMailboxByteLeftBySettings) {
  // Settings choose 0x4F6 = 1 (byte 80 set, byte 163 not 2, byte 82 set).
  scenario_.setup.bytes = {{80, 1}, {82, 1}};
  scenario_.mailbox.bytes[MAILBOX_PM1_EDIT] = 0;
  Start();
  board_.pm->set_pm1_enable(0x0120);
  // The settings arrival writes 1 to the mailbox from the Setup bytes, replacing the 0 the
  // scenario left there.
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(Mailbox(MAILBOX_PM1_EDIT), 1);
  dxe_->SignalLegacyBoot();
  // 0x0120 is exactly bits 5 and 8, so clearing them leaves zero.
  EXPECT_EQ(board_.pm->pm1_enable(), 0x0000);
}

}  // namespace
}  // namespace sim
