// smbus_sync_dxe's two access functions called directly: ExtendedCmosAccess (indices 128 to 255
// only, index port then data port) and SmbusByteTransfer (one byte-data transaction with the
// settings device through the SMBus protocol).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_boot.h"

namespace sim {
namespace {

using CmosAccessFn = EFI_STATUS (*)(UINT8 Direction, UINT16 Index, UINT8* Value);
using ByteTransferFn = EFI_STATUS (*)(UINT8 Register, UINT8* Value, BOOLEAN Write);

// Status value handed to the fault injector; the failure test expects it back from
// SmbusByteTransfer as EFI_DEVICE_ERROR.
constexpr uint64_t kDeviceError64 = 0x8000000000000007ull;

// Hardware accesses and SMBus calls the test's own call made, as text.
std::vector<std::string> AccessesSince(const Machine& machine, size_t first) {
  std::vector<std::string> out;
  const auto& entries = machine.trace().entries();
  // Starts at `first`, a trace size taken by Mark() just before the call under test, so the
  // entries from the constructor's Run() are left out.
  for (size_t i = first; i < entries.size(); i++) {
    const TraceEntry& e = entries[i];
    // Port addresses are printed in decimal, so the CMOS index and data ports 0x72 and 0x73 appear
    // as 114 and 115. Reads carry no value in the text, so only their order and port are compared.
    if (e.kind == TraceKind::kPortRead) out.push_back("in " + std::to_string(e.address));
    if (e.kind == TraceKind::kPortWrite) {
      out.push_back("out " + std::to_string(e.address) + "=" + std::to_string(e.value));
    }
    // Service calls are kept by name only. Every other trace kind is dropped, so an empty result
    // means no port access and no service call.
    if (e.kind == TraceKind::kService) out.push_back(e.name);
  }
  return out;
}

// Each test gets a fresh boot whose entry point has already run once, plus direct pointers to the
// two functions under test.
class ByteAccessTest : public ::testing::Test {
 protected:
  ByteAccessTest() : boot_(MakeScenario()) {
    boot_.Run();  // the entry point keeps the tables and finds the protocol
    cmos_ = boot_.image().Function<CmosAccessFn>("ExtendedCmosAccess");
    transfer_ = boot_.image().Function<ByteTransferFn>("SmbusByteTransfer");
    // The log is cleared after Run() so it holds only the tests' own transactions;
    // ByteTransferReadsAndWritesOneRegister counts on exactly two.
    boot_.board().bus->ClearLog();
  }
  // Seeds both ends of the extended range, 0x80 (128) and 0xFF (255), with distinct values, and
  // seeds register 0x0A with 0x9C for the read test.
  static Scenario MakeScenario() {
    Scenario scenario = SyncScenario();
    scenario.cmos.extended[0x80] = 0x11;
    scenario.cmos.extended[0xFF] = 0x22;
    scenario.devices.settings_registers[0x0A] = 0x9C;
    return scenario;
  }
  size_t Mark() const { return boot_.machine().trace().size(); }

  SyncBoot boot_;
  // Declared after boot_ because it takes boot_.machine() and members are built in declaration
  // order. It lives as long as the fixture, so every direct call into the image happens inside it.
  Machine::Context context_{boot_.machine(), "smbus_sync_dxe", false};
  ImageCode<CmosAccessFn> cmos_;
  ImageCode<ByteTransferFn> transfer_;
};

TEST_F(ByteAccessTest, ExtendedCmosIndexRange) {
  // 0x1F6 and 0xFFFF would become 0xF6 and 0xFF, both inside 128 to 255, if the index were cut to
  // a byte. Rejecting them shows that the full 16-bit index is range-checked.
  for (UINT16 index : {0, 127, 256, 0x1F6, 0xFFFF}) {
    for (UINT8 direction : {1, 0}) {
      SCOPED_TRACE("index " + std::to_string(index) + " direction " + std::to_string(direction));
      UINT8 value = 0xA5;
      size_t mark = Mark();
      EXPECT_EQ(cmos_(direction, index, &value), EFI_INVALID_PARAMETER);
      // The second call must fail the same way, with the same status compared as a 64-bit value.
      EXPECT_EQ(cmos_(direction, index, &value), 0x8000000000000002ull);
      EXPECT_EQ(value, 0xA5);
      // Not even the index port is written, so the range check comes before any hardware access.
      EXPECT_TRUE(AccessesSince(boot_.machine(), mark).empty());
    }
  }
}

TEST_F(ByteAccessTest, ExtendedCmosReadAndWrite) {
  struct Case {
    UINT16 index;
    uint8_t stored;
  };
  for (Case c : {Case{128, 0x11}, Case{255, 0x22}}) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    UINT8 value = 0;
    size_t mark = Mark();
    EXPECT_EQ(cmos_(1, c.index, &value), EFI_SUCCESS);
    EXPECT_EQ(value, c.stored);
    // A read writes the index to port 114 and then reads the data from port 115.
    EXPECT_EQ(AccessesSince(boot_.machine(), mark),
              (std::vector<std::string>{"out 114=" + std::to_string(c.index), "in 115"}));

    // Any direction but 1 writes.
    struct Write {
      UINT8 direction;
      UINT8 value;
    };
    // Each write uses a distinct value, so Get() shows that this call stored its byte and not an
    // earlier one.
    for (Write w : {Write{0, 0x40}, Write{2, 0x41}, Write{0xFF, 0x42}}) {
      value = w.value;
      mark = Mark();
      EXPECT_EQ(cmos_(w.direction, c.index, &value), EFI_SUCCESS);
      EXPECT_EQ(boot_.board().cmos->Get(static_cast<uint8_t>(c.index)), w.value);
      EXPECT_EQ(AccessesSince(boot_.machine(), mark),
                (std::vector<std::string>{"out 114=" + std::to_string(c.index),
                                          "out 115=" + std::to_string(w.value)}));
    }
  }
}

TEST_F(ByteAccessTest, ByteTransferReadsAndWritesOneRegister) {
  UINT8 value = 0x01;
  // FALSE reads register 0x0A, so the starting 0x01 is replaced by the seeded 0x9C.
  EXPECT_EQ(transfer_(0x0A, &value, FALSE), EFI_SUCCESS);
  EXPECT_EQ(value, 0x9C);

  value = 0x5D;
  EXPECT_EQ(transfer_(0x0B, &value, TRUE), EFI_SUCCESS);
  // A write leaves the caller's byte as it was.
  EXPECT_EQ(value, 0x5D);
  EXPECT_EQ(boot_.Register(0x0B), 0x5D);

  const auto& log = boot_.board().bus->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation, EfiSmbusReadByte);
  EXPECT_EQ(log[1].operation, EfiSmbusWriteByte);
  for (const SmbusTransaction& t : log) {
    EXPECT_EQ(t.address, kSettingsAddress);
    EXPECT_EQ(t.via, "protocol");
  }
  // The service trace is not cleared, so the Execute calls made during Run() are checked here as
  // well.
  for (const TraceEntry& e : boot_.machine().trace().Services(kFaultSmbusHcExecute)) {
    EXPECT_NE(e.args.find("address=0x4E"), std::string::npos) << e.args;
    EXPECT_NE(e.args.find("length=1"), std::string::npos) << e.args;
  }
}

TEST_F(ByteAccessTest, FailedReadLeavesTheValue) {
  // Calls()+1 aims the failure at the next Execute call, the one this test makes, because Run()
  // has already made some.
  boot_.machine().faults().FailNth(kFaultSmbusHcExecute,
                                   boot_.machine().faults().Calls(kFaultSmbusHcExecute) + 1,
                                   kDeviceError64);
  UINT8 value = 0x42;
  EXPECT_EQ(transfer_(0x0A, &value, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(value, 0x42);

  // Second path: the device stays silent, so the transfer reaches the bus, is logged unanswered
  // and still fails with the caller's byte kept.
  boot_.board().bus->SetAbsent(kSettingsAddress, true);
  EXPECT_EQ(transfer_(0x0A, &value, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(value, 0x42);
  ASSERT_EQ(boot_.board().bus->log().size(), 1u);  // the injected failure never reached the bus
  EXPECT_FALSE(boot_.board().bus->log()[0].answered);
}

TEST(ByteTransferWithoutProtocolTest, RefusedWithoutTouchingTheValue) {
  // Without the protocol the entry point has nothing to locate, so both directions must fail and
  // the bus log must stay empty.
  SyncBoot boot(SyncScenario(), /*with_smbus_protocol=*/false);
  boot.Run();
  Machine::Context context(boot.machine(), "smbus_sync_dxe", false);
  auto transfer = boot.image().Function<ByteTransferFn>("SmbusByteTransfer");
  for (BOOLEAN write : {FALSE, TRUE}) {
    UINT8 value = 0x42;
    EXPECT_TRUE(EFI_ERROR(transfer(0x04, &value, write)));
    EXPECT_EQ(value, 0x42);
  }
  EXPECT_TRUE(boot.board().bus->log().empty());
}

}  // namespace
}  // namespace sim
