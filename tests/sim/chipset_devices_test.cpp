// The chipset's I/O and memory-mapped devices through the firmware's hardware primitives: PM timer
// and PM1 enable, RTC/CMOS with the NMI bit and the extended bank, GPIO levels, APM and delay
// ports, the PCI configuration window and the chipset register.
#include <gtest/gtest.h>

#include "common/hw.h"
#include "sim/devices/board.h"

namespace sim {
namespace {

class ChipsetDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.trace().Clear(); }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  BoardDevices board_ = InstallBoard(machine_, DefaultScenario());
};

TEST_F(ChipsetDevicesTest, PmTimerCountsAtItsRateFromTheVirtualClock) {
  EXPECT_EQ(PmBlock::TicksAt(1'000'000'000), 3579545u);
  // 10^4 s: past the point where ns * 3579545 overflows 64 bits.
  EXPECT_EQ(PmBlock::TicksAt(10'000'000'000'000), 35'795'450'000u);
  uint32_t first = PortRead32(0x408);
  Time t1 = machine_.now();
  machine_.Advance(1'000'000'000);
  uint32_t second = PortRead32(0x408);
  EXPECT_EQ(second - first, PmBlock::TicksAt(machine_.now()) - PmBlock::TicksAt(t1));
  // One second plus one port access: 3579545 + 3.58 ticks.
  EXPECT_GE(second - first, 3579548u);
  EXPECT_LE(second - first, 3579549u);

  // The busy wait the PEI delay performs: 35800 ticks take 10.0013 ms of virtual time, give or
  // take one port access.
  Time start = machine_.now();
  uint32_t begin = PortRead32(0x408);
  while (((PortRead32(0x408) - begin) & 0xFFFFFF) < 35800) {
  }
  Time elapsed = machine_.now() - start;
  EXPECT_GE(elapsed, 10'001'300u - 1000u);
  EXPECT_LE(elapsed, 10'001'300u + 2000u);
}

TEST_F(ChipsetDevicesTest, PmTimerIs24BitsAndWraps) {
  board_.pm->SetTimer(0xFFFF00);
  uint32_t near_top = PortRead32(0x408);
  Time t1 = machine_.now();
  EXPECT_GE(near_top, 0xFFFF00u);
  EXPECT_LE(near_top, 0xFFFF04u);
  machine_.Advance(100'000);  // 357 ticks: past the top
  uint32_t wrapped = PortRead32(0x408);
  EXPECT_LT(wrapped, 0x100u);
  EXPECT_EQ(wrapped,
            (near_top + PmBlock::TicksAt(machine_.now()) - PmBlock::TicksAt(t1)) & 0xFFFFFF);
  EXPECT_EQ(PortRead8(0x40B), 0);  // bits 31:24 read 0
  uint16_t low = PortRead16(0x408);
  EXPECT_EQ(low, board_.pm->Timer() & 0xFFFF);
  PortWrite32(0x408, 0x12345678);  // read-only
  EXPECT_LT(PortRead32(0x408), 0x200u);
}

TEST_F(ChipsetDevicesTest, Pm1EnableIsASixteenBitRegister) {
  PortWrite16(0x402, 0x0521);
  EXPECT_EQ(PortRead16(0x402), 0x0521);
  PortWrite16(0x402, PortRead16(0x402) & 0xFEDF);
  EXPECT_EQ(board_.pm->pm1_enable(), 0x0401);
  EXPECT_EQ(PortRead8(0x403), 0x04);
  EXPECT_TRUE(machine_.trace().Strays().empty());
  PortRead16(0x400);  // PM1 status is not modelled
  EXPECT_EQ(machine_.trace().Strays().size(), 1u);
}

TEST_F(ChipsetDevicesTest, RtcIndexKeepsTheNmiBitAndReachesTheAlarmRegisters) {
  const std::pair<uint8_t, uint8_t> writes[] = {{0x85, 0x23}, {0x83, 0x59}, {0x81, 0x00}};
  for (auto [index, value] : writes) {
    PortWrite8(0x70, index);
    PortWrite8(0x71, value);
  }
  EXPECT_TRUE(board_.cmos->nmi_disabled());
  EXPECT_EQ(board_.cmos->Get(5), 0x23);
  EXPECT_EQ(board_.cmos->Get(3), 0x59);
  EXPECT_EQ(board_.cmos->Get(1), 0x00);
  EXPECT_EQ(PortRead8(0x70), 0x81);
  PortWrite8(0x70, 0x05);
  EXPECT_FALSE(board_.cmos->nmi_disabled());
  EXPECT_EQ(PortRead8(0x71), 0x23);
}

TEST_F(ChipsetDevicesTest, ExtendedBankIsAddressedByTheFullIndexByte) {
  board_.cmos->Set(0xF6, 1);
  PortWrite8(0x72, 0xF6);
  EXPECT_EQ(PortRead8(0x73), 1);
  PortWrite8(0x73, 0);
  EXPECT_EQ(board_.cmos->Get(0xF6), 0);
  PortWrite8(0x72, 0x80);
  PortWrite8(0x73, 0xAB);
  EXPECT_EQ(board_.cmos->Get(0x80), 0xAB);
  EXPECT_EQ(board_.cmos->Get(0x00), 0x00);  // the RTC bank is separate
  PortWrite8(0x72, 0x76);                   // index bit 7 is not decoded
  EXPECT_EQ(PortRead8(0x73), board_.cmos->Get(0xF6));
}

TEST_F(ChipsetDevicesTest, GpioLevelShowsPinsOnlyForGpioInputs) {
  board_.gpio->SetInput(48, true);
  EXPECT_EQ(PortRead8(0x4BA) & 1, 0);  // not yet a GPIO input: reads the latch
  // GPIO 48: use select and input, as the PEI table leaves it.
  PortWrite32(0x4B0, PortRead32(0x4B0) | (1u << 16));
  PortWrite32(0x4B4, PortRead32(0x4B4) | (1u << 16));
  EXPECT_EQ(PortRead8(0x4BA) & 1, 1);
  EXPECT_EQ(PortRead32(0x4B8), 1u << 16);
  PortWrite32(0x4B8, 0);  // writing the latch does not drive an input
  EXPECT_EQ(PortRead8(0x4BA) & 1, 1);
  board_.gpio->SetInput(48, false);
  EXPECT_EQ(PortRead8(0x4BA) & 1, 0);
  // Used as an output, the level reads the latch.
  PortWrite32(0x4B4, 0);
  PortWrite32(0x4B8, 1u << 16);
  board_.gpio->SetInput(48, false);
  EXPECT_EQ(PortRead32(0x4B8), 1u << 16);
  // Narrow writes change only their lanes.
  PortWrite16(0x4B8, 0xFFFF);
  EXPECT_EQ(board_.gpio->Get(0x4B8), 0x0001FFFFu);
  EXPECT_TRUE(machine_.trace().Strays().empty());
  PortRead32(0x488);  // between the registers
  EXPECT_EQ(machine_.trace().Strays().size(), 1u);
}

TEST_F(ChipsetDevicesTest, ApmPortRaisesTheSmiBeforeTheWriteReturns) {
  std::vector<std::string> order;
  machine_.SetSoftwareSmiHandler(
      [&](uint8_t command) { order.push_back("smi " + std::to_string(command)); });
  PortWrite8(0xB2, 0x88);
  order.push_back("returned");
  EXPECT_EQ(order, (std::vector<std::string>{"smi 136", "returned"}));
  EXPECT_EQ(PortRead8(0xB2), 0x88);
  PortWrite8(0xB3, 0x5A);
  EXPECT_EQ(PortRead8(0xB3), 0x5A);
  EXPECT_EQ(order.size(), 2u);  // the status port raises nothing
  auto events = machine_.trace().Select(
      [](const TraceEntry& e) { return e.kind == TraceKind::kEvent && e.name == "SoftwareSmi"; });
  ASSERT_EQ(events.size(), 1u);
}

TEST_F(ChipsetDevicesTest, DelayPortIsClaimedAndCostsOnePortAccess) {
  Time t0 = machine_.now();
  EXPECT_EQ(PortRead8(0xED), 0xFF);
  EXPECT_EQ(machine_.now() - t0, machine_.costs().port);
  EXPECT_TRUE(machine_.trace().Strays().empty());
}

TEST_F(ChipsetDevicesTest, PciWindowHoldsTheBridgeIdentities) {
  EXPECT_EQ(MemRead16(0xE0000002), 0x0100);
  EXPECT_EQ(MemRead16(0xE00F8002), 0x5A10);
  EXPECT_EQ(MemRead8(0xE00F8008), 0x05);
  EXPECT_EQ(MemRead16(0xE0000000), PciWindow::kVendorId);
  EXPECT_NE(PciWindow::kVendorId, 0x8086);
  EXPECT_EQ(MemRead32(0xE0000008) >> 8, 0x060000u);  // host bridge class
  EXPECT_EQ(MemRead32(0xE00F8008) >> 8, 0x060100u);  // ISA bridge class
  EXPECT_EQ(MemRead32(0xE0008000), 0xFFFFFFFFu);     // device 1: absent
  EXPECT_EQ(MemRead16(0xE00F9002), 0xFFFF);          // device 31 function 1: absent
  EXPECT_EQ(MemRead32(0xE0000040), 0u);              // unimplemented register of a present function
  MemWrite16(0xE0000002, 0x1234);                    // read-only
  EXPECT_EQ(MemRead16(0xE0000002), 0x0100);
  EXPECT_TRUE(machine_.trace().Strays().empty());
}

TEST_F(ChipsetDevicesTest, ChipsetRegisterIsSixteenBitsReadWrite) {
  EXPECT_EQ(MemRead16(0xFED1F59C), ChipsetRegister::kResetValue);
  MemWrite16(0xFED1F59C, MemRead16(0xFED1F59C) | 0x3CFF);
  EXPECT_EQ(board_.chipset->value(), 0xFEFF);
  EXPECT_TRUE(machine_.trace().Strays().empty());
  MemRead16(0xFED1F59E);
  EXPECT_EQ(machine_.trace().Strays().size(), 1u);
}

}  // namespace
}  // namespace sim
