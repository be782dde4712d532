// A register block answers every firmware access, of any width and alignment, byte lane by byte
// lane: whole-register accesses (answered directly) agree with the same bytes read one at a time.
#include <gtest/gtest.h>

#include <cstdint>

#include "sim/devices/register_block.h"

namespace sim {
namespace {

constexpr uint64_t kBase = 0x400;
constexpr RegisterSpec kRows[] = {
    Register("STS", 0x00, 2).Bits(Access::kWriteOneToClear, 0x00FF).Bits(Access::kReadOnly, 0x0100),
    Register("CTL", 0x02, 1).Bits(Access::kReadWrite, 0x7F).Bits(Access::kWriteOnly, 0x80),
    Register("TMR", 0x04, 4).Bits(Access::kReadOnly, 0x00FFFFFF),
    Register("DAT", 0x09, 2).Bits(Access::kReadWrite, 0xFFFF),  // unaligned, after a gap
};

TEST(RegisterBlock, EveryWidthAndAlignmentReadsTheBytesLaneByLane) {
  RegisterBlock block(kBase, kRows, 0xEE);
  block.Set("STS", 0x01A5);
  block.Set("CTL", 0xC3);
  block.Set("TMR", 0xAB123456);
  block.Set("DAT", 0xBEEF);
  auto byte_at = [&](uint64_t address) -> uint32_t {
    const auto index = block.IndexAt(address);
    if (!index) return 0xEE;
    const RegisterSpec& spec = block.specs()[*index];
    return ((block.Get(*index) & spec.Readable()) >> (8 * (address - kBase - spec.offset))) & 0xFF;
  };
  for (uint64_t address = kBase - 2; address < kBase + 0x0E; address++) {
    for (int width : {1, 2, 4}) {
      uint32_t expected = 0;
      for (int lane = 0; lane < width; lane++) expected |= byte_at(address + lane) << (8 * lane);
      EXPECT_EQ(block.Read(address, width), expected)
          << "width " << width << " at 0x" << std::hex << address;
    }
  }
  // Whole registers read their readable bits only.
  EXPECT_EQ(block.Read(kBase + 0x02, 1), 0x43u);
  EXPECT_EQ(block.Read(kBase + 0x04, 4), 0x00123456u);
}

TEST(RegisterBlock, LanesOfAWriteAreTheBytesThatLandInTheRegister) {
  RegisterBlock block(kBase, kRows);
  const size_t tmr = block.IndexOf("TMR");
  struct Case {
    uint64_t address;
    int width;
    uint32_t value;
    bool touches;
    uint32_t lanes_value;
    uint32_t lanes_mask;
  };
  const Case cases[] = {
      {kBase + 0x04, 4, 0x11223344, true, 0x11223344, 0xFFFFFFFF},  // the whole register
      {kBase + 0x06, 2, 0xAABB, true, 0xAABB0000, 0xFFFF0000},      // its upper half
      {kBase + 0x03, 2, 0xAABB, true, 0x000000AA, 0x000000FF},      // straddles its start
      {kBase + 0x07, 4, 0x11223344, true, 0x44000000, 0xFF000000},  // straddles its end
      {kBase + 0x00, 4, 0x11223344, false, 0, 0},                   // ends just before it
      {kBase + 0x08, 1, 0x55, false, 0, 0},                         // starts just after it
  };
  for (const Case& c : cases) {
    const auto lanes = block.LanesOf(tmr, c.address, c.width, c.value);
    ASSERT_EQ(lanes.has_value(), c.touches) << std::hex << c.address << "/" << c.width;
    if (!lanes) continue;
    EXPECT_EQ(lanes->value, c.lanes_value) << std::hex << c.address << "/" << c.width;
    EXPECT_EQ(lanes->mask, c.lanes_mask) << std::hex << c.address << "/" << c.width;
  }
}

}  // namespace
}  // namespace sim
