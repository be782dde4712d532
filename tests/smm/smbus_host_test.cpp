// The port sequences of one byte-data read and one byte-data write on the SMBus host controller:
// values, order, both bounded waits and how each status ends them, against a controller whose
// status register follows a script.
#include "common/smbus_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "sim/core/machine.h"

namespace sim {
namespace {

constexpr uint16_t kStatus = 0xF040;
constexpr uint16_t kControl = 0xF042;
constexpr uint16_t kCommand = 0xF043;
constexpr uint16_t kAddress = 0xF044;
constexpr uint16_t kData0 = 0xF045;
constexpr uint16_t kDelay = 0xED;

// A host controller whose status reads follow a script (the last value repeats) and whose data
// register holds whatever was last written to it, or its preset.
class ScriptedController : public Device {
 public:
  ScriptedController(std::vector<uint8_t> statuses, uint8_t data0)
      : Device("scripted_smbus_host"), statuses_(std::move(statuses)), data0_(data0) {}
  uint32_t PortRead(uint16_t port, int width) override {
    if (port == kStatus) {
      uint8_t value = statuses_[std::min(next_, statuses_.size() - 1)];
      next_++;
      return value;
    }
    return port == kData0 ? data0_ : 0;
  }
  void PortWrite(uint16_t port, int width, uint32_t value) override {
    if (port == kData0) data0_ = static_cast<uint8_t>(value);
  }

 private:
  std::vector<uint8_t> statuses_;
  size_t next_ = 0;
  uint8_t data0_;
};

class Delay : public Device {
 public:
  Delay() : Device("delay") {}
  uint32_t PortRead(uint16_t port, int width) override { return 0x5A; }
};

struct Access {
  bool write;
  uint16_t port;
  uint8_t value;
  bool operator==(const Access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Access& access) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s %04X %02X", access.write ? "out" : "in", access.port,
                access.value);
  return out << text;
}

struct WaitCase {
  const char* name;
  std::vector<uint8_t> statuses;
  int first_wait_passes;  // each: one delay-port read, one status read
  int second_wait_reads;  // status reads, back to back
};

const WaitCase kWaitCases[] = {
    {"CompletedAtFirstPoll", {0x02}, 1, 1},
    {"ByteDoneEndsOnlyTheFirstWait", {0x00, 0x00, 0x80, 0x80, 0x80, 0x02}, 3, 3},
    {"ByteDoneWithoutCompletionRunsTheSecondWaitOut", {0x80}, 1, 16383},
    {"HungControllerGetsBothFullCounts", {0x00}, 24576, 16383},
    {"DeviceThatDoesNotAnswerEndsBothWaitsAtOnce", {0x01, 0x04}, 2, 1},
    {"BusErrorEndsBothWaits", {0x08}, 1, 1},
    {"FailedEndsBothWaits", {0x10}, 1, 1},
    {"BusyAlertAndInUseNeverEndAWait", {0x01, 0x20, 0x40, 0x61, 0x80, 0x41, 0x21, 0x02}, 5, 3},
};

void PrintTo(const WaitCase& wait_case, std::ostream* out) { *out << wait_case.name; }

class SmbusHostWaitTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  // `take_first`: the script starts with the status read that takes the in-use flag (clear).
  void Install(uint8_t stale_data, bool take_first = false) {
    std::vector<uint8_t> statuses = GetParam().statuses;
    if (take_first) statuses.insert(statuses.begin(), 0x00);
    controller_ = &machine_.Add<ScriptedController>(statuses, stale_data);
    machine_.MapPorts(SMBUS_BASE, SMBUS_BASE + 0x1F, controller_);
    machine_.MapPorts(IO_DELAY_PORT, IO_DELAY_PORT, &machine_.Add<Delay>());
  }

  std::vector<Access> Accesses() const {
    std::vector<Access> out;
    for (const TraceEntry& entry : machine_.trace().entries()) {
      if (entry.kind == TraceKind::kPortRead || entry.kind == TraceKind::kPortWrite) {
        EXPECT_EQ(entry.width, 1) << "every access is 8 bits";
        out.push_back({entry.kind == TraceKind::kPortWrite, static_cast<uint16_t>(entry.address),
                       static_cast<uint8_t>(entry.value)});
      }
    }
    return out;
  }

  // Checks the two waits that start at `at` and returns the position after them.
  size_t ExpectWaits(const std::vector<Access>& accesses, size_t at) {
    int passes = 0;
    while (at + 1 < accesses.size() && accesses[at] == Access{false, kDelay, 0x5A}) {
      EXPECT_FALSE(accesses[at + 1].write);
      EXPECT_EQ(accesses[at + 1].port, kStatus);
      passes++;
      at += 2;
    }
    int reads = 0;
    while (at < accesses.size() && !accesses[at].write && accesses[at].port == kStatus) {
      reads++;
      at++;
    }
    EXPECT_EQ(passes, GetParam().first_wait_passes);
    EXPECT_EQ(reads, GetParam().second_wait_reads);
    return at;
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  ScriptedController* controller_ = nullptr;
};

TEST_P(SmbusHostWaitTest, ReadSequence) {
  Install(0xC3, /*take_first=*/true);
  UINT8 data = 0;
  EXPECT_TRUE(SmbusHostReadByte(0x06, 0x51, &data));
  EXPECT_EQ(data, 0xC3);
  std::vector<Access> accesses = Accesses();
  ASSERT_GE(accesses.size(), 8u);
  std::vector<Access> start(accesses.begin(), accesses.begin() + 5);
  EXPECT_EQ(start, (std::vector<Access>{{false, kStatus, 0x00},
                                        {true, kStatus, 0xBF},
                                        {true, kCommand, 0x06},
                                        {true, kAddress, 0x51},
                                        {true, kControl, 0x48}}));
  size_t at = ExpectWaits(accesses, 5);
  std::vector<Access> end(accesses.begin() + at, accesses.end());
  EXPECT_EQ(end, (std::vector<Access>{
                     {false, kData0, 0xC3}, {true, kStatus, 0xBF}, {true, kStatus, 0x40}}));
}

TEST_P(SmbusHostWaitTest, WriteSequence) {
  Install(0x00);
  SmbusHostWriteByte(0x3C, 0x9E, 0xA5);
  std::vector<Access> accesses = Accesses();
  ASSERT_GE(accesses.size(), 7u);
  std::vector<Access> start(accesses.begin(), accesses.begin() + 5);
  EXPECT_EQ(start, (std::vector<Access>{{true, kStatus, 0xBF},
                                        {true, kCommand, 0x3C},
                                        {true, kAddress, 0x9E},
                                        {true, kData0, 0xA5},
                                        {true, kControl, 0x48}}));
  size_t at = ExpectWaits(accesses, 5);
  std::vector<Access> end(accesses.begin() + at, accesses.end());
  EXPECT_EQ(end, (std::vector<Access>{{true, kStatus, 0xBF}, {true, kStatus, 0x40}}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, SmbusHostWaitTest, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The read first takes the in-use flag. A flag that was set already belongs to another owner, who
// may be in the middle of a transaction: that one status read is all the read does, and it reports
// that the read did not run, with the caller's byte untouched. Host busy alone does not hold it
// back; only the flag decides.
TEST(SmbusHostReadOwnership, AControllerInUseIsLeftToItsOwner) {
  struct OwnerCase {
    uint8_t first_status;
    bool taken;
  };
  for (const OwnerCase& c : {OwnerCase{0x40, false}, OwnerCase{0x41, false},
                             OwnerCase{0xC2, false}, OwnerCase{0x01, true},
                             OwnerCase{0x00, true}}) {
    SCOPED_TRACE("first status " + std::to_string(c.first_status));
    Machine machine;
    ScopedActiveMachine active(machine);
    auto& controller = machine.Add<ScriptedController>(std::vector<uint8_t>{c.first_status, 0x42},
                                                       uint8_t{0x5C});
    machine.MapPorts(SMBUS_BASE, SMBUS_BASE + 0x1F, &controller);
    machine.MapPorts(IO_DELAY_PORT, IO_DELAY_PORT, &machine.Add<Delay>());
    UINT8 data = 0xEE;
    const BOOLEAN taken = SmbusHostReadByte(0x06, 0x51, &data);
    const std::vector<TraceEntry> accesses = machine.trace().Select(
        [](const TraceEntry& e) { return e.IsAccess(); });
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses[0].kind, TraceKind::kPortRead);
    EXPECT_EQ(accesses[0].address, kStatus);
    if (c.taken) {
      EXPECT_TRUE(taken);
      EXPECT_EQ(data, 0x5C);
      EXPECT_EQ(accesses.back().kind, TraceKind::kPortWrite);
      EXPECT_EQ(accesses.back().value, 0x40u) << "released at the end";
    } else {
      EXPECT_FALSE(taken);
      EXPECT_EQ(data, 0xEE);
      EXPECT_EQ(accesses.size(), 1u) << "nothing but the status read";
    }
  }
}

}  // namespace
}  // namespace sim
