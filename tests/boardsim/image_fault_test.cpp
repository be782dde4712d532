// A fault of an image, or an image the loader refuses, ends every boardsim command with a non-zero
// status and the image, offset and instruction (or the loader's reason) on standard error.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim/emu/pe_image.h"
#include "tests/boardsim/boardsim_test_util.h"

namespace boardsim::testing {
namespace {

#ifdef BOARDSIM_FIRMWARE_DIR
// The directory of EFI images the build produced; every test here copies its images from it.
const std::string kFirmware = BOARDSIM_FIRMWARE_DIR;
#else
// Without built images this stays empty, and ImageFault::SetUp skips every test on it.
const std::string kFirmware;
#endif

// Reads the whole file as raw bytes, byte for byte, with no newline translation.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The build's images in a directory of their own, board_dxe.efi patched.
std::string FirmwareWith(const TempDir& dir, const std::function<void(std::vector<uint8_t>&)>& patch) {
  // Copies the .efi and .map of each of the four modules into `dir`; copy_file refuses an existing
  // destination, so each TempDir serves one call.
  for (const char* module : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    for (const char* ext : {".efi", ".map"}) {
      std::filesystem::copy_file(kFirmware + "/" + module + ext, dir / (std::string(module) + ext));
    }
  }
  // Only board_dxe.efi is read back, patched in memory and written over whole; the other images
  // and all maps stay identical to the build's.
  std::vector<uint8_t> file = ReadFile(dir / "board_dxe.efi");
  patch(file);
  std::ofstream(dir / "board_dxe.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // The returned path is what the tests pass as --firmware.
  return dir.path().string();
}

// board_dxe's entry point becomes `jmp $`.
void EntryLoopsForever(std::vector<uint8_t>& file) {
  const sim::emu::PeImage pe = sim::emu::PeImage::Parse(file, "board_dxe.efi", sim::emu::PeMachine::kX64);
  for (const sim::emu::PeSection& section : pe.sections()) {
    // The subtraction is unsigned, so an entry point below the section's start wraps to a huge
    // offset; the check on the next line tests the start first. Example: entry 0x1200 in a section
    // at 0x1000 with raw size 0x800 gives offset 0x200, patched at raw_offset + 0x200.
    const uint32_t offset = pe.entry_rva() - section.virtual_address;
    if (pe.entry_rva() >= section.virtual_address && offset < section.raw_size) {
      // EB FE is a short jump of -2 bytes, landing on itself, so the entry spins until the
      // instruction budget stops it.
      file[section.raw_offset + offset] = 0xEB;
      file[section.raw_offset + offset + 1] = 0xFE;
    }
  }
}

class ImageFault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kFirmware.empty()) GTEST_SKIP() << "the EFI images were not built";
  }
};

// A tight loop at board_dxe's entry must be stopped by the instruction budget, not hang the run.
TEST_F(ImageFault, AnImagePastItsBudgetEndsTheBootWithStatusOne) {
  TempDir dir;
  const std::string firmware = FirmwareWith(dir, EntryLoopsForever);
  // The budget comes once from the command-line flag and once from a scenario override; both must
  // give the same fault.
  for (const std::vector<std::string>& budget :
       {std::vector<std::string>{"--instruction-budget", "100000"},
        std::vector<std::string>{"--set", "emulation.instruction_budget=100000"}}) {
    std::vector<std::string> args = {"--firmware", firmware};
    args.insert(args.end(), budget.begin(), budget.end());
    ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // The message names the file and offset, the symbol from the linker map, the raw bytes and
    // their disassembly.
    EXPECT_NE(run.err.find("(board_dxe.efi+0x"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(BoardDxeEntry+0x0)) ran past its instruction budget of 100000 "
                           "instructions"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("instruction bytes EB FE"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(jmp 0x"), std::string::npos) << run.err;
  }
}

TEST_F(ImageFault, AnImageTheLoaderRefusesEndsTheBootWithItsReason) {
  TempDir dir;
  const std::string firmware = FirmwareWith(dir, [](std::vector<uint8_t>& file) {
    uint32_t header;
    // The 4 bytes at 0x3C give the PE header's offset; 24 skips the signature and COFF header, and
    // 68 is the Subsystem field of the optional header.
    std::memcpy(&header, file.data() + 0x3C, 4);
    file[header + 24 + 68] = 10;  // Subsystem: EFI application
  });
  ToolRun run = RunTool({"--firmware", firmware});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("board_dxe cannot be loaded: " + firmware +
                         "/board_dxe.efi: subsystem 10 (EFI application)"),
            std::string::npos)
      << run.err;
  // The refusal ends the run with its reason on standard error; no "not loaded" text may appear on
  // standard output.
  EXPECT_EQ(run.out.find("not loaded"), std::string::npos) << run.out;
}

// Another module's image in a slot has the same machine and subsystem; its entry point, by the
// linker map, gives it away: with the slot's own map kept or the image's map copied along.
TEST_F(ImageFault, AnImageInAnotherModulesSlotIsRefusedByName) {
  // Each case puts `image`'s .efi in `slot`'s place; `with_its_map` also copies its map, and
  // `message` is the expected end of the entry-point complaint.
  struct Case {
    std::string image, slot;
    bool with_its_map;
    std::string message;
  } cases[] = {
      {"board_dxe", "hwmon_smm", true, "is BoardDxeEntry by "},
      {"board_dxe", "smbus_sync_dxe", false, "where smbus_sync_dxe's is SmbusSyncEntry"},
      {"hwmon_smm", "board_dxe", true, "is HwmonSmmEntry by "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " in " + c.slot);
    TempDir dir;
    // overwrite_existing is needed because FirmwareWith has already copied the slot's own image
    // and map.
    const std::string firmware = FirmwareWith(dir, [](std::vector<uint8_t>&) {});
    std::filesystem::copy_file(kFirmware + "/" + c.image + ".efi", dir / (c.slot + ".efi"),
                               std::filesystem::copy_options::overwrite_existing);
    // With its own map, the entry point is named by the image's own symbol; with the slot's map
    // left, the slot's expected entry symbol does not match.
    if (c.with_its_map) {
      std::filesystem::copy_file(kFirmware + "/" + c.image + ".map", dir / (c.slot + ".map"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ToolRun run = RunTool({"--firmware", firmware});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.slot + " cannot be loaded: " + firmware + "/" + c.slot +
                           ".efi: not the " + c.slot + " image: its entry point"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Without the maps the images boot, and the report says what could not be checked.
  TempDir dir;
  // Removes all four maps, so no entry point can be checked by name and the images boot unchecked.
  const std::string firmware = FirmwareWith(dir, [](std::vector<uint8_t>&) {});
  for (const char* module : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    std::filesystem::remove(dir / (std::string(module) + ".map"));
  }
  ToolRun run = RunTool({"--firmware", firmware, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_NE(report["notes"].dump().find(firmware + "/hwmon_smm.map is missing: places in hwmon_smm "
                                        "are named by offset only, its entry point is not checked"),
            std::string::npos)
      << report["notes"];
  EXPECT_NE(report["detected"]["hwmon_smm"]["evidence"].get<std::string>().find(
                "hwmon_smm.map is missing or lacks it"),
            std::string::npos)
      << report["detected"];
}

TEST_F(ImageFault, AFaultingBootKeepsItsTraceTimelineAndReportUpToTheFault) {
  TempDir dir;
  const std::string firmware = FirmwareWith(dir, EntryLoopsForever);
  const std::string trace = dir / "t.jsonl", timeline = dir / "t.html";
  // Pre-filled so that the check further down proves the trace was replaced whole rather than
  // appended to.
  std::ofstream(trace) << "kept until replaced whole\n";
  ToolRun run = RunTool({"--firmware", firmware, "--instruction-budget", "100000", "--trace", trace,
                         "--timeline", timeline, "--json"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("ran past its instruction budget"), std::string::npos) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  ASSERT_TRUE(report.contains("fault")) << run.out;
  EXPECT_NE(report["fault"].get<std::string>().find("(BoardDxeEntry+0x0)"), std::string::npos);
  EXPECT_EQ(report["summary"]["fault"], report["fault"]);
  // What ran before the fault is there: PEI's HOBs, and board_dxe among the images.
  EXPECT_TRUE(report["summary"]["pei_ran"].get<bool>());
  EXPECT_FALSE(report["hobs"].empty());
  // board_dxe is the only DXE driver listed, marked as the one that faulted.
  EXPECT_EQ(report["summary"]["dxe_drivers"], nlohmann::json::array({"board_dxe fault"}));
  const std::string lines = ReadText(trace);
  EXPECT_EQ(lines.find("kept until"), std::string::npos);
  EXPECT_NE(lines.find("\"CreateHob\""), std::string::npos);
  EXPECT_NE(lines.find("\"phase\":\"dxe\""), std::string::npos) << lines.substr(0, 400);
  EXPECT_NE(ReadText(timeline).find("board_pei"), std::string::npos);
  // Replacing outputs leaves no .tmp files behind even though the boot failed.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << "temporary left: " << entry.path();
  }
  // The text report says it first.
  ToolRun text = RunTool({"--firmware", firmware, "--instruction-budget", "100000"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("Fault: the boot ended here"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("THE BOOT ENDED IN A FAULT"), std::string::npos) << text.out;
}

// Each command that boots the faulting image must end non-zero and carry the budget message.
TEST_F(ImageFault, BenchSweepAndDiffReportTheFaultWithANonZeroStatus) {
  TempDir dir;
  const std::string firmware = FirmwareWith(dir, EntryLoopsForever);
  const std::string budget = "ran past its instruction budget of 100000 instructions";
  ToolRun bench =
      RunTool({"--firmware", firmware, "--instruction-budget", "100000", "--bench", "1"});
  EXPECT_EQ(bench.exit_code, 1);
  EXPECT_NE(bench.err.find(budget), std::string::npos) << bench.err;
  ToolRun sweep = RunTool({"sweep", "cpu.platform_id", "1,2", "--firmware", firmware,
                           "--instruction-budget", "100000"});
  // Sweep and diff need only a non-zero status; the message may be on either stream, so both are
  // searched.
  EXPECT_NE(sweep.exit_code, 0);
  EXPECT_NE((sweep.out + sweep.err).find(budget), std::string::npos) << sweep.out << sweep.err;
  ToolRun diff = RunTool({"diff", "default", "default", "--set", "cpu.platform_id=2",
                          "--firmware", firmware, "--instruction-budget", "100000"});
  EXPECT_NE(diff.exit_code, 0);
  EXPECT_NE((diff.out + diff.err).find(budget), std::string::npos) << diff.out << diff.err;
}

}  // namespace
}  // namespace boardsim::testing
