// Hardware-monitor readings of the SMRAM copy: every formula with its edge values, the registers
// each reading reads (in order), and the reading flags.
#include <gtest/gtest.h>

#include "hwmon_fixture.h"

namespace sim {
namespace {

class ReadingsTest : public HwmonSmmTest {
 protected:
  void SetUp() override { ASSERT_EQ(LoadHwmon(), EFI_SUCCESS); }

  UINT16 Read(const std::string& reading) {
    UINT16 value = 0xEEEE;
    EXPECT_TRUE(CallInSmm<BOOLEAN (*)(UINT16*)>(reading, &value)) << reading;
    return value;
  }
  UINT8& flags() { return SmmGlobal<UINT8>("ReadingFlags"); }
};

struct VoltageCase {
  const char* reading;
  uint8_t channel;
  uint8_t high;
  uint8_t low_bits;  // register 0x0F
  uint16_t millivolts;
};

void PrintTo(const VoltageCase& c, std::ostream* out) {
  *out << c.reading << " high=" << int{c.high} << " 0x0F=" << int{c.low_bits};
}

const VoltageCase kVoltageCases[] = {
    // The 10-bit maximum.
    {"ReadHwmVoltageV1", 0x0A, 0xFF, 0xC0, 2046},
    {"ReadHwmVoltageV2", 0x09, 0xFF, 0xC0, 4092},
    {"ReadHwmVoltageV3", 0x0D, 0xFF, 0xC0, 32736},
    {"ReadHwmVoltageV4", 0x0E, 0xFF, 0xC0, 4092},
    // Bits 7:6 of 0x0F add 0 to 3 samples; bits 5:0 never matter.
    {"ReadHwmVoltageV1", 0x0A, 150, 0x3F, 1200},
    {"ReadHwmVoltageV1", 0x0A, 150, 0x40, 1202},
    {"ReadHwmVoltageV2", 0x09, 206, 0x80, 3304},
    {"ReadHwmVoltageV3", 0x0D, 94, 0xFF, 12128},
    {"ReadHwmVoltageV4", 0x0E, 0, 0x40, 4},
    {"ReadHwmVoltageV3", 0x0D, 0, 0x00, 0},
};

class VoltageTest : public ReadingsTest, public ::testing::WithParamInterface<VoltageCase> {};

TEST_P(VoltageTest, MillivoltsFromTheChannelThenTheSharedLowBits) {
  const VoltageCase& c = GetParam();
  SetHwmonRegister(c.channel, c.high);
  SetHwmonRegister(0x0F, c.low_bits);
  flags() = 0x5A;
  size_t from = board_.bus->log().size();
  EXPECT_EQ(Read(c.reading), c.millivolts);
  EXPECT_EQ(HwmonRegistersRead(from), (std::vector<uint8_t>{c.channel, 0x0F}));
  EXPECT_EQ(flags(), 0x5A) << "voltage readings have no flag";
}

INSTANTIATE_TEST_SUITE_P(Cases, VoltageTest, ::testing::ValuesIn(kVoltageCases));

struct FanCase {
  const char* reading;
  uint8_t count_register;
  uint8_t flag;
  uint16_t count;  // 13 bits: register high byte and bits 7:3 of 0x13
  uint16_t rpm;
  bool failed;
};

void PrintTo(const FanCase& c, std::ostream* out) { *out << c.reading << " count=" << c.count; }

const FanCase kFanCases[] = {
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 8132, 166, false},
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 8133, 0x8000, true},
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 8191, 0x8000, true},
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 21, 64285, false},
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 563, 2397, false},
    // Quotients above 16 bits keep their low 16 bits: 135000 -> 3928.
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 10, 3928, false},
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 1, 39280, false},
    // No count at all is a failed reading, never a division by zero.
    {"ReadHwmFanSpeedF1", 0x10, 0x01, 0, 0x8000, true},
    {"ReadHwmFanSpeedF2", 0x11, 0x02, 8132, 166, false},
    {"ReadHwmFanSpeedF2", 0x11, 0x02, 8133, 0x8000, true},
    {"ReadHwmFanSpeedF2", 0x11, 0x02, 750, 1800, false},
    {"ReadHwmFanSpeedF2", 0x11, 0x02, 0, 0x8000, true},
};

class FanTest : public ReadingsTest, public ::testing::WithParamInterface<FanCase> {};

TEST_P(FanTest, SpeedAndOnlyItsOwnFlag) {
  const FanCase& c = GetParam();
  SetHwmonRegister(c.count_register, static_cast<uint8_t>(c.count >> 5));
  SetHwmonRegister(0x13, static_cast<uint8_t>((c.count & 0x1F) << 3 | 0x07));  // bits 2:0 ignored
  for (uint8_t before : {uint8_t{0x00}, uint8_t{0xFF}}) {
    flags() = before;
    size_t from = board_.bus->log().size();
    EXPECT_EQ(Read(c.reading), c.rpm);
    EXPECT_EQ(HwmonRegistersRead(from), (std::vector<uint8_t>{c.count_register, 0x13}));
    uint8_t expected = c.failed ? (before | c.flag) : (before & ~c.flag);
    EXPECT_EQ(flags(), expected) << "flags before: " << int{before};
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FanTest, ::testing::ValuesIn(kFanCases));

struct TemperatureCase {
  const char* reading;
  uint8_t reg;
  uint8_t flag;
  uint8_t degrees;
  uint16_t tenths;
  bool critical;
};

void PrintTo(const TemperatureCase& c, std::ostream* out) {
  *out << c.reading << " register=" << int{c.degrees};
}

// Critical from 90.0 degrees up; the register is taken as unsigned, so a reading with bit 7 set
// (a sensor fault or a negative value) reads as very hot and critical.
const TemperatureCase kTemperatureCases[] = {
    {"ReadHwmTemperatureT1", 0x06, 0x04, 0, 0, false},
    {"ReadHwmTemperatureT1", 0x06, 0x04, 45, 450, false},
    {"ReadHwmTemperatureT1", 0x06, 0x04, 89, 890, false},
    {"ReadHwmTemperatureT1", 0x06, 0x04, 90, 900, true},
    {"ReadHwmTemperatureT1", 0x06, 0x04, 0xFF, 2550, true},
    {"ReadHwmTemperatureT2", 0x01, 0x08, 38, 380, false},
    {"ReadHwmTemperatureT2", 0x01, 0x08, 90, 900, true},
    {"ReadHwmTemperatureT2", 0x01, 0x08, 0x80, 1280, true},
};

class TemperatureTest : public ReadingsTest,
                        public ::testing::WithParamInterface<TemperatureCase> {};

TEST_P(TemperatureTest, TenthsAndACriticalFlagThatAlsoClears) {
  const TemperatureCase& c = GetParam();
  SetHwmonRegister(c.reg, c.degrees);
  for (uint8_t before : {uint8_t{0x00}, uint8_t{0xFF}}) {
    flags() = before;
    size_t from = board_.bus->log().size();
    EXPECT_EQ(Read(c.reading), c.tenths);
    EXPECT_EQ(HwmonRegistersRead(from), std::vector<uint8_t>{c.reg});
    uint8_t expected = c.critical ? (before | c.flag) : (before & ~c.flag);
    EXPECT_EQ(flags(), expected) << "flags before: " << int{before};
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TemperatureTest, ::testing::ValuesIn(kTemperatureCases));

TEST_F(ReadingsTest, AFailedFanRecoversAndTheOtherFanNeverTouchesItsFlag) {
  flags() = 0;
  SetHwmonRegister(0x13, 0xF8);  // low bits 31 for both counts
  SetHwmonRegister(0x10, 0xFF);  // fan 1: 8191, failed
  SetHwmonRegister(0x11, 20);    // fan 2: 671, 2011 rpm
  EXPECT_EQ(Read("ReadHwmFanSpeedF1"), 0x8000);
  EXPECT_EQ(Read("ReadHwmFanSpeedF2"), 2011);
  EXPECT_EQ(flags(), 0x01);
  SetHwmonRegister(0x11, 0xFF);
  EXPECT_EQ(Read("ReadHwmFanSpeedF2"), 0x8000);
  EXPECT_EQ(flags(), 0x03);
  SetHwmonRegister(0x10, 20);
  EXPECT_EQ(Read("ReadHwmFanSpeedF1"), 2011);
  EXPECT_EQ(flags(), 0x02);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// While another owner holds the SMBus controller (it took the in-use flag), no reading touches the
// monitor: each reports that it was not taken, with its value and every reading flag unchanged, and
// the other owner keeps the flag.
TEST_F(ReadingsTest, NoReadingIsTakenWhileAnotherOwnerHoldsTheController) {
  {
    Machine::Context os(machine_, "os", false);
    PortRead8(SMBUS_BASE);  // takes the in-use flag
  }
  flags() = 0x0A;
  const size_t from = board_.bus->log().size();
  for (const char* reading :
       {"ReadHwmVoltageV1", "ReadHwmVoltageV2", "ReadHwmVoltageV3", "ReadHwmVoltageV4",
        "ReadHwmFanSpeedF1", "ReadHwmFanSpeedF2", "ReadHwmTemperatureT1", "ReadHwmTemperatureT2"}) {
    UINT16 value = 0xEEEE;
    EXPECT_FALSE(CallInSmm<BOOLEAN (*)(UINT16*)>(reading, &value)) << reading;
    EXPECT_EQ(value, 0xEEEE) << reading;
  }
  EXPECT_EQ(flags(), 0x0A);
  EXPECT_EQ(board_.bus->log().size(), from);
  EXPECT_NE(board_.smbus_host->status() & 0x40, 0);
}

TEST_F(ReadingsTest, AnAbsentMonitorGivesTheStaleDataByteAndNoError) {
  SetHwmonRegister(0x0A, 0x77);
  SetHwmonRegister(0x06, 0x2D);
  using ReadByte = BOOLEAN (*)(UINT8, UINT8, UINT8*);
  UINT8 data = 0;
  EXPECT_TRUE(CallInSmm<ReadByte>("SmbusHostReadByte", 0x0A, 0x51, &data));
  EXPECT_EQ(data, 0x77);
  board_.bus->SetAbsent(HwMonitor::kAddress, true);
  data = 0;
  EXPECT_TRUE(CallInSmm<ReadByte>("SmbusHostReadByte", 0x06, 0x51, &data));
  EXPECT_EQ(data, 0x77);
  ASSERT_FALSE(board_.bus->log().empty());
  EXPECT_FALSE(board_.bus->log().back().answered);
  EXPECT_EQ(board_.smbus_host->status() & 0x1E, 0) << "status cleared at the end";
}

}  // namespace
}  // namespace sim
