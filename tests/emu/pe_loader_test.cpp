// What the PE loader checks as a firmware core's loader does (subsystem, alignment, sections,
// relocations without wrapping), how a loaded image is mapped (each section with its own
// permissions), and where a .map's symbols may point. Cases are the real images with one field
// patched.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/linker_map.h"
#include "sim/emu/sha256.h"
#include "sim/emu/pe_image.h"
#include "sim/scenario.h"

namespace sim::emu {
namespace {

const std::string kFirmware = BOARD_TEST_FIRMWARE_DIR;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Field offsets of a PE file's headers.
struct Pe {
  // Pe keeps a reference to the file, so every Set patches the caller's vector in place. The PE
  // header's offset is read from 0x3C, and the optional header starts 24 bytes past it (4-byte
  // signature plus 20-byte COFF header). The 16-bit optional-header size sits at COFF offset 16,
  // which is header + 20.
  explicit Pe(std::vector<uint8_t>& file) : f(file) {
    std::memcpy(&header, f.data() + 0x3C, 4);
    optional = header + 24;
    uint16_t optional_size;
    std::memcpy(&optional_size, f.data() + header + 20, 2);
    sections = optional + optional_size;
  }
  template <typename T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, f.data() + offset, sizeof(T));
    return value;
  }
  template <typename T>
  void Set(size_t offset, T value) {
    std::memcpy(f.data() + offset, &value, sizeof(T));
  }
  // Each entry in the section table is 40 bytes, so section i starts at sections + 40 * i.
  size_t Section(int i) const { return sections + 40 * i; }
  // The file offset of an RVA inside a section's raw data.
  size_t FileOffset(uint32_t rva) const {
    // The COFF section count is at header + 6. An RVA maps only if it falls within a section's
    // SizeOfRawData (field + 16), counted from its VirtualAddress (+12). It then lands at that
    // section's PointerToRawData (+20) plus the distance from the VirtualAddress.
    for (int i = 0; i < Get<uint16_t>(header + 6); i++) {
      const uint32_t va = Get<uint32_t>(Section(i) + 12), raw = Get<uint32_t>(Section(i) + 16);
      if (rva >= va && rva - va < raw) return Get<uint32_t>(Section(i) + 20) + (rva - va);
    }
    // ADD_FAILURE marks the test failed but lets it go on, so callers still get offset 0 and keep
    // running.
    ADD_FAILURE() << "RVA " << rva << " is not in the file";
    return 0;
  }
  // The first relocation block (X64: data directory 5 at optional header offset 112 + 40).
  size_t FirstRelocationBlock() const { return FileOffset(Get<uint32_t>(optional + 152)); }

  std::vector<uint8_t>& f;
  uint32_t header;
  size_t optional;
  size_t sections;
};

// The digest that names an image is the standard SHA-256 (the published test vectors, one of them
// past a block boundary).
TEST(ImageDigest, IsStandardSha256) {
  // This is the 56-byte standard vector. With SHA-256 padding it fills two 64-byte blocks, so it
  // checks hashing across a block boundary.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Empty input still hashes one padding block and gives the well-known digest of the empty
  // string.
  EXPECT_EQ(Sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex({'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::vector<uint8_t>(two_blocks.begin(), two_blocks.end())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

struct Refusal {
  const char* name;
  const char* module;
  PeMachine machine;
  std::function<void(Pe&)> patch;
  uint64_t move_by;  // the load address, as an offset from the preferred base
  const char* reason;
};

// Without this, gtest would print each parameter as raw bytes. This prints the case name instead.
void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class LoaderRefuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(LoaderRefuses, WithTheReasonNamed) {
  const Refusal& c = GetParam();
  const std::string path = kFirmware + "/" + c.module + ".efi";
  std::vector<uint8_t> file = ReadFile(path);
  // A missing file reads as empty. The check stops the test before Pe reads header fields past the
  // end of the vector, and it also leaves room for the Truncated case to shorten the file.
  ASSERT_GT(file.size(), 0x200u) << path;
  Pe pe(file);
  c.patch(pe);
  try {
    PeImage image = PeImage::Parse(file, path, c.machine);
    // The image is loaded as well as parsed, so refusals that only happen at load time are caught
    // too. Those are bad relocation targets and moving a stripped image. A move_by of 0 loads at
    // the preferred base and applies no relocations.
    image.LoadAt(image.preferred_base() + c.move_by);
    FAIL() << "accepted";
  } catch (const PeError& error) {
    // The reason must come right after the path and ": ", so a reason that is only a prefix or
    // suffix of another message does not pass.
    EXPECT_NE(std::string(error.what()).find(path + ": " + c.reason), std::string::npos)
        << error.what();
  }
}

// Each case reads one real module, applies one patch to it, and expects the named reason. Only the
// relocation and stripped cases set move_by to 0x10000, because relocations are applied only when
// the image moves. WrongMachine needs no patch: board_pei is read as X64 and its header gives
// IA32.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderRefuses,
    ::testing::Values(
        Refusal{"Truncated", "board_dxe", PeMachine::kX64, [](Pe& pe) { pe.f.resize(0x150); }, 0,
                "truncated file"},
        Refusal{"TruncatedSection", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.f.resize(pe.f.size() - 1); }, 0, "truncated file"},
        Refusal{"NotPe", "board_dxe", PeMachine::kX64, [](Pe& pe) { pe.f[0] = 'X'; }, 0,
                "not a PE image (no MZ signature)"},
        Refusal{"WrongMachine", "board_pei", PeMachine::kX64, [](Pe&) {}, 0,
                "machine type IA32 (0x14C), expected X64"},
        Refusal{"ImportTable", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // Data directory 1 holds the import table. Giving it a nonzero RVA (+8) and size
                  // (+12) makes an import table appear in a driver that had none.
                  pe.Set<uint32_t>(pe.optional + 112 + 8, 0x2000);  // data directory 1: imports
                  pe.Set<uint32_t>(pe.optional + 112 + 12, 40);
                },
                0, "has an import table"},
        Refusal{"Application", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.Set<uint16_t>(pe.optional + 68, 10); }, 0,
                "subsystem 10 (EFI application), expected an EFI boot-service driver (11) or "
                "run-time driver (12)"},
        Refusal{"Ia32RuntimeDriver", "board_pei", PeMachine::kIa32,
                [](Pe& pe) { pe.Set<uint16_t>(pe.optional + 68, 12); }, 0,
                "subsystem 12 (EFI run-time driver), expected an EFI boot-service driver (11)"},
        Refusal{"SectionAlignmentNotPowerOfTwo", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.Set<uint32_t>(pe.optional + 32, 0x1800); }, 0,
                "section alignment 0x1800 is not a power of two"},
        Refusal{"SectionAlignmentBelowFileAlignment", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.Set<uint32_t>(pe.optional + 36, 0x2000); }, 0,
                "section alignment 0x1000 is not a power of two at least the file alignment "
                "0x2000"},
        Refusal{"X64SectionsBelowAPage", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.Set<uint32_t>(pe.optional + 32, 0x200); }, 0,
                "section alignment 0x200 is smaller than a page"},
        Refusal{"SectionMisaligned", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // Adding 0x20 to .rdata's VirtualAddress (section field + 12) moves it from
                  // 0x2000 to 0x2020, which is off the 0x1000 alignment.
                  pe.Set<uint32_t>(pe.Section(1) + 12, pe.Get<uint32_t>(pe.Section(1) + 12) + 0x20);
                },
                0, "section .rdata at RVA 0x2020 is not aligned to the section alignment 0x1000"},
        Refusal{"SectionsOverlap", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // .rdata is given .text's RVA, so the two sections start at the same address.
                  pe.Set<uint32_t>(pe.Section(1) + 12, pe.Get<uint32_t>(pe.Section(0) + 12));
                },
                0, "section .rdata at RVA 0x1000 overlaps the headers or the section before it"},
        Refusal{"WritableCode", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // Section Characteristics are at + 36. Bit 0x80000000 is the write flag, set
                  // here on the .text section, which is already executable.
                  pe.Set<uint32_t>(pe.Section(0) + 36,
                                   pe.Get<uint32_t>(pe.Section(0) + 36) | 0x80000000u);
                },
                0, "section .text is both writable and executable"},
        // A block page near 4 GiB: in 32 bits its first entry would wrap to RVA 0 and patch the
        // DOS header.
        Refusal{"RelocationPageWraps", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // A block starts with a 4-byte page RVA and a 4-byte block size. Its first
                  // 16-bit entry is at block + 8, with the type in the top 4 bits and the offset
                  // in the low 12.
                  const size_t block = pe.FirstRelocationBlock();
                  pe.Set<uint32_t>(block, 0xFFFFFFD0u);
                  // Type 0xA is DIR64. The page 0xFFFFFFD0 plus offset 0x30 is 0x100000000, which
                  // must be reported as is rather than wrapped to 0.
                  pe.Set<uint16_t>(block + 8, 0xA030);  // DIR64 at offset 0x30
                },
                0x10000, "relocation at RVA 0x100000000 lies outside the image"},
        Refusal{"RelocationPastTheImage", "board_dxe", PeMachine::kX64,
                [](Pe& pe) {
                  // The page is set to SizeOfImage (optional + 56), so the first entry's offset
                  // lands at or past the end of the image.
                  pe.Set<uint32_t>(pe.FirstRelocationBlock(), pe.Get<uint32_t>(pe.optional + 56));
                },
                0x10000, "relocation at RVA 0x5040 lies outside the image"},
        Refusal{"StrippedMoved", "board_dxe", PeMachine::kX64,
                [](Pe& pe) { pe.Set<uint16_t>(pe.header + 22, pe.Get<uint16_t>(pe.header + 22) | 1); },
                0x10000,
                "cannot move the image from 0x180000000 to 0x180010000: its relocations were "
                "stripped, so it loads only at its preferred base"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

TEST(PeLoader, StrippedImageLoadsAtItsPreferredBase) {
  std::vector<uint8_t> file = ReadFile(kFirmware + "/board_dxe.efi");
  Pe pe(file);
  // Bit 0 of the COFF Characteristics (header + 22) is the relocations-stripped flag.
  pe.Set<uint16_t>(pe.header + 22, pe.Get<uint16_t>(pe.header + 22) | 1);
  PeImage image = PeImage::Parse(file, "board_dxe.efi", PeMachine::kX64);
  // A stripped image is refused only when it is moved. At its preferred base nothing needs
  // relocating, so this load succeeds.
  EXPECT_NO_THROW(image.LoadAt(image.preferred_base()));
}

TEST(PeLoader, AnImageWithNothingToRelocateLoadsAnywhereUnchanged) {
  // smbus_sync_dxe reaches everything RIP-relative: no relocation directory, not marked stripped.
  PeImage image = PeImage::Read(kFirmware + "/smbus_sync_dxe.efi", PeMachine::kX64);
  ASSERT_FALSE(image.has_relocations());
  ASSERT_FALSE(image.relocs_stripped());
  // With no relocations to apply, the loaded bytes at a base 0x7FFF0000 higher must equal those at
  // the preferred base.
  EXPECT_EQ(image.LoadAt(image.preferred_base() + 0x7FFF0000),
            image.LoadAt(image.preferred_base()));
}

TEST(PeLoader, RuntimeDriversAreAcceptedForX64) {
  std::vector<uint8_t> file = ReadFile(kFirmware + "/hwmon_smm.efi");
  Pe pe(file);
  // The LoaderRefuses case Ia32RuntimeDriver refuses subsystem 12 for IA32. This test checks that
  // X64 accepts it.
  pe.Set<uint16_t>(pe.optional + 68, kSubsystemRuntimeDriver);
  EXPECT_EQ(PeImage::Parse(file, "hwmon_smm.efi", PeMachine::kX64).subsystem(),
            kSubsystemRuntimeDriver);
}

TEST(PeLoader, EachSectionHasItsOwnPermissionsAndNoneIsWritableCode) {
  for (const char* module : {"board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    SCOPED_TRACE(module);
    PeImage image = PeImage::Read(kFirmware + "/" + module + ".efi", PeMachine::kX64);
    // SizeOfImage is rounded up to a whole page. For example, 0x4A01 + 0xFFF = 0x5A00, which masks
    // down to 0x5000.
    const uint64_t size = (image.size_of_image() + 0xFFFu) & ~uint64_t{0xFFF};
    const std::vector<PeRegion> regions = image.MemoryLayout(size);
    ASSERT_FALSE(regions.empty());
    // The headers first and read-only; the regions cover the image, in order, page-aligned.
    EXPECT_EQ(regions.front(), (PeRegion{0, 0x1000, false, false}));
    uint64_t next = 0;
    bool entry_executes = false, has_data = false;
    for (const PeRegion& region : regions) {
      // Each region must start where the previous one ended, so there are no gaps or overlaps.
      EXPECT_EQ(region.rva, next);
      EXPECT_EQ(region.rva % 0x1000, 0u);
      EXPECT_FALSE(region.write && region.execute);
      // The test compares entry - rva against size instead of adding rva + size, so it cannot
      // overflow. The entry must lie in an executable region.
      if (image.entry_rva() >= region.rva && image.entry_rva() - region.rva < region.size) {
        entry_executes = region.execute;
      }
      has_data |= region.write;
      next = region.rva + region.size;
    }
    // The regions together must end exactly at the page-rounded image size.
    EXPECT_EQ(next, size);
    EXPECT_TRUE(entry_executes);
    EXPECT_TRUE(has_data);
  }
}

// board_dxe loaded by the runner, and code outside it that touches it.
class LoadedImage : public ::testing::Test {
 protected:
  // This code page lies outside the image and is marked executable, so Touch can run instructions
  // that reach into the loaded image.
  static constexpr uint64_t kCode = 0x300000000000;
  LoadedImage() {
    InstallBoard(machine_, DefaultScenario());
    runner_ = std::make_unique<EfiRunner>(machine_, kFirmware);
    // With kAnywhere, the image is loaded wherever the runner places it, so the tests read its
    // actual address from load_address().
    image_ = runner_->Load("board_dxe", ImagePlacement::kAnywhere);
    runner_->cpu().Map(kCode, 0x1000, kRead | kExecute);
    runner_->AdoptCode(kCode, 0x1000);
  }
  // Runs `op` with RAX holding `address`; the text of its fault, or empty.
  std::string Touch(std::vector<uint8_t> op, uint64_t address) {
    std::vector<uint8_t> code = {0x48, 0xB8};  // mov rax, address
    // These are the 8 immediate bytes of mov rax, written least significant byte first.
    for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(address >> (8 * i)));
    code.insert(code.end(), op.begin(), op.end());
    // The final 0xC3 (ret) returns to the runner, so a Touch that does not fault ends normally and
    // returns an empty string.
    code.push_back(0xC3);
    runner_->cpu().Write(kCode, code.data(), code.size());
    // The same page is rewritten on every Touch, so the runner must drop its old code for that
    // page. Otherwise the previous op could run in place of the new one.
    runner_->cpu().DropCode(kCode, kCode + 0xFFF);  // the code of the call before
    try {
      runner_->CallCode(kCode, nullptr, 0);
    } catch (const EmulationFault& fault) {
      return fault.what();
    }
    return "";
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  std::unique_ptr<EfiRunner> runner_;
  std::unique_ptr<Image> image_;
};

TEST_F(LoadedImage, CodeAndHeadersAreNotWritableAndDataIsNotCode) {
  const uint64_t base = image_->load_address();
  const uint64_t entry = reinterpret_cast<uint64_t>(image_->EntryPoint(""));
  uint64_t data = 0;  // the start of the image's writable data
  for (const PeRegion& region :
       PeImage::Read(kFirmware + "/board_dxe.efi", PeMachine::kX64).MemoryLayout(0x5000)) {
    // The first writable region is taken as the data address. 0 works as "not found yet" because a
    // loaded address of 0 is not expected here.
    if (region.write && data == 0) data = base + region.rva;
  }
  ASSERT_NE(data, 0u);
  const std::vector<uint8_t> store = {0x88, 0x00};  // mov [rax], al
  const std::vector<uint8_t> load = {0x8A, 0x00};   // mov al, [rax]
  const std::vector<uint8_t> jump = {0xFF, 0xE0};   // jmp rax
  EXPECT_NE(Touch(store, entry).find("write to read-only memory at " + HexText(entry)),
            std::string::npos);
  // The base address is the start of the header page. The store must fault there just as it does
  // on code.
  EXPECT_NE(Touch(store, base).find("write to read-only memory at " + HexText(base)),
            std::string::npos);
  EXPECT_EQ(Touch(store, data), "");
  // Code pages are readable: a load from the entry point must not fault.
  EXPECT_EQ(Touch(load, entry), "");
  // Jumping into the writable data must fail as a fetch from non-code memory.
  EXPECT_NE(Touch(jump, data).find("fetch from memory that is not code at " + HexText(data)),
            std::string::npos);
}

// A symbol is kept only if its address lies in [base, base + size). Its RVA is taken from the
// address column, not from the section:offset column: Inside at 0x180001010 becomes 0x1010.
TEST(LinkerMap, SymbolsOutsideTheImageAreLeftOut) {
  const std::string path = ::testing::TempDir() + "/outside.map";
  std::ofstream(path) << " Address          Size     Align Out     In      Symbol\n"
                         "  Publics by Value\n"
                         " 0001:00000010       Inside       0000000180001010\n"
                         " 0001:00000020       LastByte     0000000180004FFF\n"
                         " 0001:00000030       PastTheEnd   0000000180005000\n"
                         " 0001:00000040       FarAway      0000000280001000\n"
                         " 0001:00000050       BelowBase    0000000170000000\n";
  // With base 0x180000000 and size 0x5000, the last byte 0x4FFF is kept. 0x180005000 (exactly the
  // size), anything above, and anything below the base are all dropped.
  const ImageSymbols symbols = ReadLinkerMap(path, 0x180000000, 0x5000);
  EXPECT_EQ(symbols, (ImageSymbols{{"Inside", 0x1010}, {"LastByte", 0x4FFF}}));
}

}  // namespace
}  // namespace sim::emu
