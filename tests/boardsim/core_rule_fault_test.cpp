// A fault of an image ends the boot: boardsim exits with status 1 and names the fault and the
// image, whether the image broke a rule of the firmware core (a service raises the fault) or the
// emulator's hooks caught it (SMRAM code run outside SMM).
#include <cstring>

#include "boardsim_test_util.h"
#include "sim/emu/pe_image.h"

namespace boardsim::testing {
namespace {

#ifdef BOARDSIM_FIRMWARE_DIR

// The build's images, with board_dxe's entry point replaced by `code`.
void FirmwareWithDxeEntry(const TempDir& dir, const std::vector<uint8_t>& code) {
  for (const auto& entry : std::filesystem::directory_iterator(BOARDSIM_FIRMWARE_DIR)) {
    if (entry.is_regular_file()) {
      std::filesystem::copy_file(entry.path(), dir.path() / entry.path().filename());
    }
  }
  const std::string path = dir / "board_dxe.efi";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const sim::emu::PeImage pe = sim::emu::PeImage::Parse(file, path, sim::emu::PeMachine::kX64);
  bool patched = false;
  for (const sim::emu::PeSection& section : pe.sections()) {
    if (pe.entry_rva() < section.virtual_address ||
        pe.entry_rva() - section.virtual_address >= section.raw_size) {
      continue;
    }
    std::memcpy(file.data() + section.raw_offset + (pe.entry_rva() - section.virtual_address),
                code.data(), code.size());
    patched = true;
  }
  ASSERT_TRUE(patched);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

struct FaultCase {
  const char* name;
  std::vector<uint8_t> entry;
  const char* message;
};

TEST(BoardsimCoreRuleFault, EndsTheBootWithStatus1AndNamesTheFault) {
  const FaultCase cases[] = {
      {"RaiseTPL to a lower TPL",
       {0x48, 0x8B, 0x42, 0x60,  // mov rax, [rdx + 0x60]   SystemTable->BootServices
        0x48, 0x8B, 0x40, 0x18,  // mov rax, [rax + 0x18]   RaiseTPL
        0x31, 0xC9,              // xor ecx, ecx
        0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40
        0xFF, 0xD0,              // call rax
        0x48, 0x83, 0xC4, 0x28,  // add rsp, 40
        0xC3},
       "fault of image board_dxe: RaiseTPL to TPL 0, below the current TPL_APPLICATION"},
      {"SMRAM code run outside SMM",
       {0x48, 0xB8, 0x00, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x00,  // movabs rax, 0x7F800000
        0xFF, 0xE0},                                                // jmp rax
       "at 0x7F800000 (SMRAM)"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FirmwareWithDxeEntry(dir, c.entry);
    ToolRun run = RunTool({"--firmware", dir.path().string(), "--json"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The report goes up to the fault: board_dxe faulted, no driver after it ran.
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["summary"]["dxe_drivers"], nlohmann::json::array({"board_dxe fault"}))
        << "the boot went on";
  }
}

#endif  // BOARDSIM_FIRMWARE_DIR

}  // namespace
}  // namespace boardsim::testing
