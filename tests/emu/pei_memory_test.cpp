// PEI CopyMem and SetMem over the emulated image's memory: lengths a PEIM gives are checked against
// PEI memory before anything is allocated or written, and the bytes move in bounded chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/emu/pei_image_memory.h"
#include "sim/pei/pei_core.h"
#include "sim/scenario.h"

namespace sim::emu {
namespace {

const std::string kFirmware = BOARD_TEST_FIRMWARE_DIR;
constexpr uint32_t kStackTop = kPeiRamBase + kPeiRamSize;

class PeiCopy : public ::testing::Test {
 protected:
  PeiCopy() : memory_(Board(), kFirmware + "/board_pei.efi") {}
  Machine& Board() {
    InstallBoard(machine_, DefaultScenario());
    return machine_;
  }
  std::vector<uint8_t> Bytes(uint32_t address, size_t length) {
    std::vector<uint8_t> bytes(length);
    memory_.Read(address, bytes.data(), length);
    return bytes;
  }
  // CopyMem / SetMem as a PEIM calls them (no core: the bytes only move).
  void Service(PeiService service, uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t words[] = {a, b, c};
    PeiCore::Route(service, words, &memory_);
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  PeiImageMemory memory_;
};

TEST_F(PeiCopy, OverlappingRangesMoveAsMemmoveInBothDirections) {
  const uint32_t kBase = kPeiRamBase + 0x10000;
  const size_t kLength = 10000;  // more than one chunk
  for (int64_t shift : {100, -100}) {
    std::vector<uint8_t> pattern(kLength + 200);
    std::iota(pattern.begin(), pattern.end(), 0);
    memory_.Write(kBase, pattern.data(), pattern.size());
    const uint32_t source = kBase + 100;
    Service(PeiService::kCopyMem, static_cast<uint32_t>(source + shift), source,
            static_cast<uint32_t>(kLength));
    std::vector<uint8_t> expected = pattern;
    std::memmove(expected.data() + 100 + shift, pattern.data() + 100, kLength);
    EXPECT_EQ(Bytes(kBase, pattern.size()), expected) << "shift " << shift;
  }
}

TEST_F(PeiCopy, ARangeOutsidePeiMemoryIsRefusedBeforeAnyByteMoves) {
  const uint32_t destination = kStackTop - 16;
  const std::vector<uint8_t> before = Bytes(destination, 16);
  std::vector<uint8_t> ones(64, 1);
  memory_.Write(kPeiRamBase + 0x100, ones.data(), ones.size());
  // 32 bytes from a good source into a destination whose second half lies past PEI memory.
  EXPECT_THROW(Service(PeiService::kCopyMem, destination, kPeiRamBase + 0x100, 32),
               EmulationFault);
  EXPECT_THROW(Service(PeiService::kSetMem, destination, 32, 0xAA), EmulationFault);
  EXPECT_EQ(Bytes(destination, 16), before);
  // The largest lengths a 32-bit PEIM can give are refused at once, nothing allocated for them.
  EXPECT_THROW(Service(PeiService::kCopyMem, kPeiRamBase, kPeiRamBase + 0x100, 0xFFFFFFFFu),
               EmulationFault);
  EXPECT_THROW(Service(PeiService::kSetMem, kPeiRamBase, 0xFFFFFFFFu, 0), EmulationFault);
  // A source in the image executing in place may be read, not written.
  EXPECT_NO_THROW(Service(PeiService::kCopyMem, kPeiRamBase, kPeiFlashBase, 2));
  EXPECT_EQ(Bytes(kPeiRamBase, 2), (std::vector<uint8_t>{'M', 'Z'}));
  EXPECT_THROW(Service(PeiService::kSetMem, kPeiFlashBase, 2, 0), EmulationFault);
}

}  // namespace
}  // namespace sim::emu
