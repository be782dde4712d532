// Each image's debug companion (<module>.debug beside <module>.efi) must hold the image's code and
// data exactly, at the same virtual addresses: gdb and the coverage report read addresses and line
// tables from the companion, and they are only true of the image when both were laid out alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/emu/pe_image.h"

namespace sim::emu {
namespace {

struct Module {
  const char* name;
  PeMachine machine;
};

constexpr Module kModules[] = {{"board_pei", PeMachine::kIa32},
                               {"board_dxe", PeMachine::kX64},
                               {"smbus_sync_dxe", PeMachine::kX64},
                               {"hwmon_smm", PeMachine::kX64}};

// The bytes a section puts in memory: its raw data, cut to its size in memory, zero-filled past it.
std::vector<uint8_t> Contents(const PeImage& pe, const PeSection& section) {
  std::vector<uint8_t> bytes(section.memory_size(), 0);
  const size_t copied = std::min<size_t>(section.raw_size, bytes.size());
  std::copy_n(pe.file().begin() + section.raw_offset, copied, bytes.begin());
  return bytes;
}

// The linker marks DWARF sections discardable (their long names sit in the string table, which
// the loader does not read), and the relocation list; code and data are not.
bool Discardable(const PeSection& section) { return (section.characteristics & 0x02000000u) != 0; }

TEST(DebugCompanion, HoldsTheImagesCodeAndDataAtTheSameAddresses) {
  for (const Module& module : kModules) {
    SCOPED_TRACE(module.name);
    const std::string dir = BOARD_TEST_FIRMWARE_DIR;
    const PeImage image = PeImage::Read(dir + "/" + module.name + ".efi", module.machine);
    const PeImage companion = PeImage::Read(dir + "/" + module.name + ".debug", module.machine);
    EXPECT_EQ(companion.preferred_base() + companion.entry_rva(),
              image.preferred_base() + image.entry_rva());

    std::vector<const PeSection*> kept;  // code and data
    size_t discardable = 0;
    for (const PeSection& section : companion.sections()) {
      if (Discardable(section)) {
        discardable++;
      } else {
        kept.push_back(&section);
      }
    }
    EXPECT_GE(discardable, 4u) << "the companion carries no DWARF";
    size_t next = 0;
    for (const PeSection& want : image.sections()) {
      if (Discardable(want)) continue;
      SCOPED_TRACE(want.name);
      ASSERT_LT(next, kept.size());
      const PeSection& got = *kept[next++];
      EXPECT_EQ(got.name, want.name);
      EXPECT_EQ(companion.preferred_base() + got.virtual_address,
                image.preferred_base() + want.virtual_address);
      EXPECT_EQ(got.characteristics, want.characteristics);
      std::vector<uint8_t> bytes = Contents(companion, got);
      const std::vector<uint8_t> expected = Contents(image, want);
      // The companion's read-only data ends with its debug directory, which names no code.
      if (got.name == ".rdata" && bytes.size() > expected.size()) bytes.resize(expected.size());
      EXPECT_EQ(bytes, expected);
    }
    EXPECT_EQ(next, kept.size()) << "the companion has code or data the image lacks";
  }
}

}  // namespace
}  // namespace sim::emu
