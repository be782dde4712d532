// The SMBus host controller as the firmware's own transaction code sees it: the exact port sequence
// of a byte-data read and write, the bus time on the virtual clock, the in-use flag, a device that
// does not answer and a controller that hangs.
#include "sim/devices/smbus_host_controller.h"

#include <gtest/gtest.h>

#include "common/hw.h"
#include "common/smbus_host.h"
#include "sim/devices/board.h"

namespace sim {
namespace {

constexpr uint16_t kStatus = 0xF040;
constexpr uint16_t kControl = 0xF042;
constexpr uint16_t kCommand = 0xF043;
constexpr uint16_t kAddress = 0xF044;
constexpr uint16_t kData0 = 0xF045;
constexpr uint16_t kDelay = 0xED;
constexpr Time kBitTime = 10'000;  // 100 kHz

class SmbusHostTest : public ::testing::Test {
 protected:
  void Build(const Scenario& scenario) {
    board_ = InstallBoard(machine_, scenario);
    machine_.trace().Clear();
  }
  void SetUp() override { Build(DefaultScenario()); }

  // Accesses to the controller and the delay port, in order.
  std::vector<TraceEntry> ControllerAccesses() const {
    return machine_.trace().Select([](const TraceEntry& e) {
      return e.IsAccess() && (e.address == kDelay || (e.address >= 0xF040 && e.address < 0xF060));
    });
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  BoardDevices board_;
};

struct Expected {
  TraceKind kind;
  uint16_t port;
  uint32_t value;
};

void ExpectPrefix(const std::vector<TraceEntry>& accesses, const std::vector<Expected>& expected) {
  ASSERT_GE(accesses.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accesses[i].kind, expected[i].kind);
    EXPECT_EQ(accesses[i].address, expected[i].port);
    EXPECT_EQ(accesses[i].value, expected[i].value);
    EXPECT_EQ(accesses[i].width, 1);
  }
}

// Splits the polling part (after the start write, before the data read or the final clear) into
// status reads, checking each first-wait pass is a delay read followed by a status read.
std::vector<TraceEntry> StatusReads(const std::vector<TraceEntry>& polls) {
  std::vector<TraceEntry> reads;
  for (const TraceEntry& e : polls) {
    EXPECT_EQ(e.kind, TraceKind::kPortRead);
    if (e.address == kStatus) reads.push_back(e);
  }
  return reads;
}

// A byte read that must go through: the controller is free.
uint8_t ReadByte(uint8_t command, uint8_t address_byte) {
  UINT8 value = 0xEE;
  EXPECT_TRUE(SmbusHostReadByte(command, address_byte, &value));
  return value;
}

TEST_F(SmbusHostTest, ByteReadFollowsTheFirmwareSequenceAndTakesItsBusTime) {
  uint8_t value;
  {
    Machine::Context smm(machine_, "hwmon_smm", true);
    value = ReadByte(0x06, 0x51);
  }
  EXPECT_EQ(value, 45);  // the default processor temperature
  auto accesses = ControllerAccesses();
  // The first status read takes the in-use flag and returns it clear.
  ExpectPrefix(accesses, {{TraceKind::kPortRead, kStatus, 0x00},
                          {TraceKind::kPortWrite, kStatus, 0xBF},
                          {TraceKind::kPortWrite, kCommand, 0x06},
                          {TraceKind::kPortWrite, kAddress, 0x51},
                          {TraceKind::kPortWrite, kControl, 0x48}});
  const Time start = accesses[4].time;
  const Time end = start + 39 * kBitTime;

  // Tail: data read, clear, release.
  ASSERT_GE(accesses.size(), 9u);
  size_t n = accesses.size();
  EXPECT_EQ(accesses[n - 3].address, kData0);
  EXPECT_EQ(accesses[n - 3].value, 45u);
  EXPECT_EQ(accesses[n - 2].kind, TraceKind::kPortWrite);
  EXPECT_EQ(accesses[n - 2].value, 0xBFu);
  EXPECT_EQ(accesses[n - 1].value, 0x40u);

  std::vector<TraceEntry> polls(accesses.begin() + 5, accesses.end() - 3);
  // First wait: (delay, status) pairs up to the status that shows completion; second wait: one
  // status read, which sees completion at once.
  ASSERT_EQ(polls.size() % 2, 1u);
  for (size_t i = 0; i + 1 < polls.size(); i += 2) {
    EXPECT_EQ(polls[i].address, kDelay) << i;
    EXPECT_EQ(polls[i].value, 0xFFu);
    EXPECT_EQ(polls[i + 1].address, kStatus) << i;
  }
  auto reads = StatusReads(polls);
  ASSERT_GE(reads.size(), 3u);
  for (size_t i = 0; i + 2 < reads.size(); i++) {
    EXPECT_EQ(reads[i].value, 0x41u) << i;  // busy, in use
    EXPECT_LT(reads[i].time, end);
  }
  // Completion is visible from the first read at or after the end of the bus time.
  const TraceEntry& done = reads[reads.size() - 2];
  EXPECT_EQ(done.value, 0x42u);  // completion, in use
  EXPECT_GE(done.time, end);
  EXPECT_LT(reads[reads.size() - 3].time, end);
  EXPECT_EQ(reads.back().value, 0x42u);  // the second wait ends at its first read

  // After the release the controller is idle with nothing set.
  EXPECT_EQ(board_.smbus_host->status(), 0);

  ASSERT_EQ(board_.bus->log().size(), 1u);
  const SmbusTransaction& t = board_.bus->log()[0];
  EXPECT_EQ(t.address, 0x28);
  EXPECT_EQ(t.command, 0x06);
  EXPECT_EQ(t.operation, kSmbusReadByte);
  EXPECT_EQ(t.via, "host");
  EXPECT_TRUE(t.answered);
  EXPECT_TRUE(t.in_smm);
  EXPECT_EQ(machine_.trace().ImageName(t.image), "hwmon_smm");
  EXPECT_EQ(t.time, start);
  EXPECT_EQ(t.duration, 39 * kBitTime);
  EXPECT_EQ(t.data, std::vector<uint8_t>{45});
}

TEST_F(SmbusHostTest, ByteWriteReachesTheDeviceAndTakesWriteBusTime) {
  SmbusHostWriteByte(0xDB, 0x9E, 0x96);
  EXPECT_EQ(board_.device_4f->Get(0xDB), 0x96);
  auto accesses = ControllerAccesses();
  ExpectPrefix(accesses, {{TraceKind::kPortWrite, kStatus, 0xBF},
                          {TraceKind::kPortWrite, kCommand, 0xDB},
                          {TraceKind::kPortWrite, kAddress, 0x9E},
                          {TraceKind::kPortWrite, kData0, 0x96},
                          {TraceKind::kPortWrite, kControl, 0x48}});
  const Time end = accesses[4].time + 29 * kBitTime;
  auto reads = StatusReads({accesses.begin() + 5, accesses.end() - 2});
  ASSERT_GE(reads.size(), 2u);
  EXPECT_GE(reads[reads.size() - 2].time, end);
  EXPECT_EQ(reads[reads.size() - 2].value & 0x1Fu, SmbusHostController::kIntr);
  EXPECT_LT(reads[reads.size() - 3].time, end);
  ASSERT_EQ(board_.bus->log().size(), 1u);
  EXPECT_EQ(board_.bus->log()[0].duration, 29 * kBitTime);
  EXPECT_EQ(board_.bus->log()[0].data, std::vector<uint8_t>{0x96});
}

TEST_F(SmbusHostTest, BusTimeFollowsTheScenarioClock) {
  Scenario scenario = DefaultScenario();
  scenario.devices.smbus_hz = 400000;
  Machine machine;
  ScopedActiveMachine active(machine);
  BoardDevices board = InstallBoard(machine, scenario);
  ReadByte(0x06, 0x51);
  ASSERT_EQ(board.bus->log().size(), 1u);
  EXPECT_EQ(board.bus->log()[0].duration, 39 * 2500u);
}

TEST_F(SmbusHostTest, InUseFlagIsTakenByAReadAndReleasedByWritingOne) {
  EXPECT_EQ(PortRead8(kStatus), 0x00);  // taken now, returned clear
  EXPECT_EQ(PortRead8(kStatus), 0x40);
  PortWrite8(kStatus, 0xBF);  // clears every other bit, not this one
  EXPECT_EQ(PortRead8(kStatus), 0x40);
  PortWrite8(kStatus, 0x40);
  EXPECT_EQ(board_.smbus_host->status(), 0x00);
  EXPECT_EQ(PortRead8(kStatus), 0x00);
  EXPECT_EQ(PortRead8(kStatus), 0x40);
}

TEST_F(SmbusHostTest, StatusBitsAreWriteOneToClearAndBusyIsReadOnly) {
  board_.smbus_host->FailNext(SmbusHostController::kBusError | SmbusHostController::kFailed);
  PortWrite8(kAddress, 0x51);
  PortWrite8(kControl, 0x48);
  EXPECT_EQ(PortRead8(kStatus) & 0x01, 0x01);
  PortWrite8(kStatus, 0x01);  // busy cannot be cleared by software
  EXPECT_EQ(PortRead8(kStatus) & 0x01, 0x01);
  machine_.Advance(1'000'000);
  EXPECT_EQ(PortRead8(kStatus), 0x40 | 0x08 | 0x10);
  PortWrite8(kStatus, 0x08);
  EXPECT_EQ(PortRead8(kStatus), 0x40 | 0x10);
  PortWrite8(kStatus, 0xFF);
  EXPECT_EQ(PortRead8(kStatus), 0x00);
  // The start bit is write-only.
  EXPECT_EQ(PortRead8(kControl), 0x08);
}

TEST_F(SmbusHostTest, AbsentDeviceEndsWithDeviceErrorAndLeavesDataStale) {
  Scenario scenario = DefaultScenario();
  scenario.devices.absent = {0x28};
  Machine machine;
  ScopedActiveMachine active(machine);
  BoardDevices board = InstallBoard(machine, scenario);
  board.device_4f->Set(0x10, 0x77);
  EXPECT_EQ(ReadByte(0x10, 0x9F), 0x77);
  machine.trace().Clear();

  EXPECT_EQ(ReadByte(0x06, 0x51), 0x77);  // what data 0 held
  auto statuses = machine.trace().PortAccesses(kStatus);
  bool saw_device_error = false;
  for (const auto& e : statuses) {
    if (e.kind == TraceKind::kPortRead && (e.value & SmbusHostController::kDeviceError)) {
      saw_device_error = true;
      EXPECT_EQ(e.value & SmbusHostController::kIntr, 0u);
    }
  }
  EXPECT_TRUE(saw_device_error);
  ASSERT_EQ(board.bus->log().size(), 2u);
  const SmbusTransaction& t = board.bus->log()[1];
  EXPECT_FALSE(t.answered);
  EXPECT_TRUE(t.data.empty());
  EXPECT_EQ(t.duration, 11 * kBitTime);  // start, address not acknowledged, stop
}

TEST_F(SmbusHostTest, HungControllerGetsTheFullCountsOfBothWaits) {
  Scenario scenario = DefaultScenario();
  scenario.devices.smbus_hang = true;
  Machine machine;
  ScopedActiveMachine active(machine);
  BoardDevices board = InstallBoard(machine, scenario);
  PortWrite8(kData0, 0x5C);
  machine.trace().Clear();

  EXPECT_EQ(ReadByte(0x06, 0x51), 0x5C);
  size_t delay_reads = 0, status_reads = 0;
  for (const auto& e : machine.trace().entries()) {
    if (e.kind != TraceKind::kPortRead) continue;
    if (e.address == kDelay) delay_reads++;
    if (e.address == kStatus) {
      status_reads++;
      EXPECT_EQ(e.value & 0xBE, 0u);  // no status bit but in-use, ever
    }
  }
  EXPECT_EQ(delay_reads, 24576u);
  EXPECT_EQ(status_reads, 1u + 24576u + 16383u);  // the first one takes the in-use flag
  EXPECT_TRUE(board.bus->log().empty());  // nothing reached the bus
  EXPECT_TRUE(machine.trace().Strays().empty());
  // Still busy: the hang outlives the call.
  EXPECT_TRUE(board.smbus_host->busy());
}

TEST_F(SmbusHostTest, ByteDoneAloneEndsOnlyTheFirstWait) {
  board_.smbus_host->FailNext(SmbusHostController::kByteDone);
  ReadByte(0x06, 0x51);
  auto reads = machine_.trace().Select(
      [](const TraceEntry& e) { return e.kind == TraceKind::kPortRead && e.address == kStatus; });
  size_t byte_done_reads = 0;
  for (const auto& e : reads) byte_done_reads += (e.value & 0x80) != 0;
  EXPECT_EQ(byte_done_reads, 1u + 16383u);
}

TEST_F(SmbusHostTest, UnmodelledOffsetsAreStrays) {
  PortRead8(0xF041);
  PortRead8(0xF050);
  EXPECT_EQ(machine_.trace().Strays().size(), 2u);
}

}  // namespace
}  // namespace sim
