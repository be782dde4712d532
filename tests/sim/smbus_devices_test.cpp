// The bus as the SMBus PPI and protocol drive it (bus time, log, absent devices, operations) and
// the devices on it: the hardware monitor's banks and sensor registers, the clock generator's
// block, the auxiliary device's timed pulse.
#include <gtest/gtest.h>

#include "sim/devices/board.h"

namespace sim {
namespace {

class SmbusDevicesTest : public ::testing::Test {
 protected:
  bool Write(uint8_t address, uint8_t command, uint8_t value, const std::string& via = "ppi") {
    size_t length = 1;
    return board_.bus->Execute(address, command, kSmbusWriteByte, &length, &value, via);
  }
  std::optional<uint8_t> Read(uint8_t address, uint8_t command) {
    size_t length = 1;
    uint8_t value = 0xEE;
    if (!board_.bus->Execute(address, command, kSmbusReadByte, &length, &value, "protocol")) {
      return std::nullopt;
    }
    EXPECT_EQ(length, 1u);
    return value;
  }

  Machine machine_;
  BoardDevices board_ = InstallBoard(machine_, DefaultScenario());
};

TEST_F(SmbusDevicesTest, ExecuteAdvancesTheClockByBusTimeAndLogsEachTransaction) {
  Machine::Context context(machine_, "smbus_sync_dxe", false);
  Time t0 = machine_.now();
  EXPECT_TRUE(Write(0x4E, 0x04, 1));
  EXPECT_EQ(machine_.now() - t0, 290'000u);
  EXPECT_EQ(Read(0x4E, 0x04), 1);
  EXPECT_EQ(machine_.now() - t0, 290'000u + 390'000u);

  std::vector<uint8_t> block = {0x35, 0x83, 0xFF, 0xFF, 0xFC, 0x00, 0x00,
                                0x26, 0x03, 0x25, 0xFD, 0x56, 0x0D};
  size_t length = block.size();
  Time t1 = machine_.now();
  EXPECT_TRUE(board_.bus->Execute(0x69, 0x00, kSmbusWriteBlock, &length, block.data(), "ppi"));
  // Start, address, command, count byte, 13 data bytes, stop.
  EXPECT_EQ(machine_.now() - t1, (1 + 9 * (3 + 13) + 1) * 10'000u);
  EXPECT_EQ(board_.clock_generator->last_block(), block);
  EXPECT_EQ(board_.clock_generator->block_writes(), 1u);

  const auto& log = board_.bus->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time, t0);
  EXPECT_EQ(log[0].via, "ppi");
  EXPECT_EQ(log[1].via, "protocol");
  EXPECT_EQ(log[1].data, std::vector<uint8_t>{1});
  EXPECT_EQ(log[2].operation, kSmbusWriteBlock);
  EXPECT_EQ(log[2].data, block);
  EXPECT_EQ(machine_.trace().ImageName(log[2].image), "smbus_sync_dxe");
}

TEST_F(SmbusDevicesTest, AbsentAddressesFailAndCostOnlyTheAddressByte) {
  board_.bus->SetAbsent(0x4E, true);
  Time t0 = machine_.now();
  size_t length = 1;
  uint8_t buffer = 0xA5;
  EXPECT_EQ(board_.bus->Transfer(0x4E, 0x04, kSmbusReadByte, &length, &buffer, "protocol"),
            SmbusResult::kNoAnswer);
  EXPECT_EQ(buffer, 0xA5);  // a failed read leaves the buffer alone
  EXPECT_EQ(machine_.now() - t0, 110'000u);
  EXPECT_FALSE(Write(0x30, 0x00, 1));  // nobody lives there
  ASSERT_EQ(board_.bus->log().size(), 2u);
  EXPECT_FALSE(board_.bus->log()[0].answered);
  board_.bus->SetAbsent(0x4E, false);
  EXPECT_TRUE(Read(0x4E, 0x04).has_value());
}

TEST_F(SmbusDevicesTest, RefusedRequestsTouchNeitherBusNorClock) {
  struct Case {
    int operation;
    size_t length;
    SmbusResult result;
  };
  const Case cases[] = {
      {kSmbusReadWord, 2, SmbusResult::kUnsupported},
      {kSmbusProcessCall, 2, SmbusResult::kUnsupported},
      {kSmbusWriteByte, 0, SmbusResult::kBadLength},
      {kSmbusWriteBlock, 33, SmbusResult::kBadLength},
  };
  uint8_t buffer[40] = {};
  for (const Case& c : cases) {
    size_t length = c.length;
    Time t0 = machine_.now();
    EXPECT_EQ(board_.bus->Transfer(0x4E, 0, c.operation, &length, buffer, "ppi"), c.result)
        << c.operation;
    EXPECT_EQ(machine_.now(), t0);
  }
  EXPECT_TRUE(board_.bus->log().empty());
}

TEST_F(SmbusDevicesTest, HungControllerTimesOutExecute) {
  board_.bus->set_hung(true);
  Time t0 = machine_.now();
  EXPECT_FALSE(Write(0x4E, 0x04, 1));
  EXPECT_EQ(machine_.now() - t0, SmbusBus::kHangTimeout);
  EXPECT_TRUE(board_.bus->log().empty());
  EXPECT_EQ(board_.settings->WriteCount(0x04), 0u);
}

TEST_F(SmbusDevicesTest, HwMonitorBankSelectAndReadOnlySensors) {
  EXPECT_EQ(Read(0x28, 0x06), 45);
  // Bank 1, as the init table does it (0x01 then the register), then back with 0x81 / 0x00.
  EXPECT_TRUE(Write(0x28, 0x00, 0x01));
  EXPECT_TRUE(Write(0x28, 0x09, 100));
  EXPECT_EQ(Read(0x28, 0x09), 100);
  EXPECT_TRUE(Write(0x28, 0x00, 0x81));  // high bits do not change the bank
  EXPECT_EQ(Read(0x28, 0x00), 0x81);
  EXPECT_EQ(Read(0x28, 0x09), 100);
  EXPECT_TRUE(Write(0x28, 0x00, 0x00));
  EXPECT_NE(Read(0x28, 0x09), 100);      // bank 0's V2 register
  EXPECT_TRUE(Write(0x28, 0x06, 0x99));  // a sensor register: dropped
  EXPECT_EQ(Read(0x28, 0x06), 45);
  EXPECT_TRUE(Write(0x28, 0x80, 74));
  EXPECT_EQ(board_.hwmon->Get(0, 0x80), 74);
  EXPECT_EQ(board_.hwmon->Get(1, 0x09), 100);
  EXPECT_EQ(board_.hwmon->BankSelectWrites(), (std::vector<uint8_t>{0x01, 0x81, 0x00}));
  const auto& writes = board_.hwmon->writes();
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_FALSE(writes[4].accepted);
  EXPECT_EQ(writes[1].bank, 1);
}

// The readout formulas the SMM module applies to the sensor registers.
struct Readout {
  uint32_t v1, v2, v3, v4, f1_count, f2_count, t1, t2;
};
Readout ReadBack(const HwMonitor& hwmon) {
  auto r = [&](uint8_t reg) { return uint32_t{hwmon.Get(0, reg)}; };
  uint32_t low = r(0x0F) >> 6;
  return {((r(0x0A) * 4) + low) * 2,
          ((r(0x09) * 4) + low) * 4,
          ((r(0x0D) * 4) + low) * 32,
          ((r(0x0E) * 4) + low) * 4,
          r(0x10) * 32 + (r(0x13) >> 3),
          r(0x11) * 32 + (r(0x13) >> 3),
          r(0x06) * 10,
          r(0x01) * 10};
}

uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

TEST(HwMonitorSensorsTest, PhysicalValuesRoundTripThroughTheReadoutFormulas) {
  // Within one step for V1 and fan 1, which own the shared low bits; V2-V4 and fan 2 within half a
  // step of their own high byte (two samples / sixteen counts) plus rounding.
  struct Case {
    uint32_t v1, v2, v3, v4, f1, f2;
    int32_t t1, t2;
  };
  const Case cases[] = {
      {1200, 3300, 12000, 4000, 2400, 1800, 45, 38},
      {1, 3, 17, 4091, 166, 64285, 0, 255},
      {2046, 4092, 32736, 4092, 8000, 900, 127, 90},
      {1337, 3311, 11983, 3999, 1234, 4321, 60, 25},
      {999, 1, 500, 2, 65000, 170, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "v1=" << c.v1 << " f1=" << c.f1);
    Scenario::Hwmon hwmon;
    hwmon.vcore_mv = c.v1;
    hwmon.v3_3_mv = c.v2;
    hwmon.v12_mv = c.v3;
    hwmon.v4_mv = c.v4;
    hwmon.fan1_rpm = c.f1;
    hwmon.fan2_rpm = c.f2;
    hwmon.cpu_temp_c = c.t1;
    hwmon.board_temp_c = c.t2;
    HwMonitor monitor;
    monitor.SetPhysical(hwmon);
    Readout r = ReadBack(monitor);
    EXPECT_LE(Distance(r.v1, c.v1), 2u);
    EXPECT_LE(Distance(r.v2, c.v2), 2 * 4 + 2u);
    EXPECT_LE(Distance(r.v3, c.v3), 2 * 32 + 16u);
    EXPECT_LE(Distance(r.v4, c.v4), 2 * 4 + 2u);
    uint32_t f1_count = (1350000 + c.f1 / 2) / c.f1;
    uint32_t f2_count = (1350000 + c.f2 / 2) / c.f2;
    EXPECT_EQ(r.f1_count, f1_count);
    EXPECT_LE(Distance(r.f2_count, f2_count), 16u);
    // The rpm the SMM module computes is within one count's step of the physical speed.
    EXPECT_LE(Distance(1350000 / r.f1_count, c.f1), 1350000 / (f1_count * f1_count) + 1);
    EXPECT_EQ(r.t1, static_cast<uint32_t>(c.t1) * 10);
    EXPECT_EQ(r.t2, static_cast<uint32_t>(c.t2) * 10);
  }
}

TEST(HwMonitorSensorsTest, EdgesSaturateAndExplicitRegistersOverride) {
  Scenario::Hwmon hwmon;
  hwmon.v4_mv = 5000;     // beyond the 4092 mV the channel can show
  hwmon.fan1_rpm = 0;     // stopped: the largest count
  hwmon.cpu_temp_c = -1;  // two's complement, read as 255 by unsigned readers
  hwmon.registers = {{0x01, 0x80}, {0x40, 0x11}};
  HwMonitor monitor;
  monitor.SetPhysical(hwmon);
  Readout r = ReadBack(monitor);
  EXPECT_EQ(monitor.Get(0, 0x0E), 0xFF);  // the top of the channel, with V1's low bits
  EXPECT_EQ(r.v4, (0xFF * 4 + (monitor.Get(0, 0x0F) >> 6)) * 4);
  EXPECT_EQ(r.f1_count, 8191u);
  EXPECT_EQ(monitor.Get(0, 0x06), 0xFF);
  EXPECT_EQ(monitor.Get(0, 0x01), 0x80);
  EXPECT_EQ(monitor.Get(0, 0x40), 0x11);

  hwmon.cpu_temp_c = 256;
  EXPECT_THROW(HwMonitor::SensorRegisters(hwmon), std::invalid_argument);
  hwmon.cpu_temp_c = 40;
  hwmon.registers = {{0x00, 1}};
  EXPECT_THROW(HwMonitor::SensorRegisters(hwmon), std::invalid_argument);
}

TEST_F(SmbusDevicesTest, AuxDeviceMeasuresThePulseOnRegister64) {
  EXPECT_FALSE(board_.aux->PulseWidth().has_value());
  Write(0x21, 0x7F, 0x3A);
  Write(0x21, 0x7F, 0xC4);
  Write(0x21, 0x64, 0x20);
  Time rise = machine_.now();
  machine_.Advance(10'001'300);
  Write(0x21, 0x64, 0x00);
  Time fall = machine_.now();
  Write(0x21, 0x7F, 0xED);
  ASSERT_TRUE(board_.aux->PulseWidth().has_value());
  EXPECT_EQ(*board_.aux->PulseWidth(), fall - rise);
  ASSERT_EQ(board_.aux->writes().size(), 5u);
  EXPECT_EQ(board_.aux->writes()[2].time, rise);
  EXPECT_EQ(board_.aux->Get(0x7F), 0xED);
  // Bit 5 never rose on register 0x7F's other bits.
  EXPECT_FALSE(board_.aux->PulseWidth(0x64, 0x01).has_value());
}

}  // namespace
}  // namespace sim
