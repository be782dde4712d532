// The emulator of the EFI images: what it refuses to load, where it places the SMM second copy,
// and how it reports a fault of an image.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/image_fault.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/pe_image.h"
#include "sim/emu/pei_image_memory.h"
#include "sim/emu/reuse.h"
#include "sim/scenario.h"
#include "sim/smm/registrar.h"
#include "sim/smm/smbios_table.h"
#include "sim/smm/smm_core.h"

namespace sim::emu {
namespace {

const std::string kFirmware = BOARD_TEST_FIRMWARE_DIR;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t PeHeader(const std::vector<uint8_t>& file) {
  uint32_t offset;
  std::memcpy(&offset, file.data() + 0x3C, 4);
  return offset;
}

struct DamageCase {
  const char* name;
  const char* module;
  PeMachine machine;
  void (*damage)(std::vector<uint8_t>& file);
  uint64_t load_at;  // 0: the preferred base
  const char* message;
};

class DamagedImage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedImage, IsRefusedWithTheFileNamed) {
  const DamageCase& c = GetParam();
  const std::string path = kFirmware + "/" + c.module + ".efi";
  std::vector<uint8_t> file = ReadFile(path);
  ASSERT_GT(file.size(), 0x200u) << path;
  c.damage(file);
  try {
    PeImage image = PeImage::Parse(file, path, c.machine);
    image.LoadAt(c.load_at == 0 ? image.preferred_base() : c.load_at);
    FAIL() << "accepted";
  } catch (const PeError& error) {
    EXPECT_NE(std::string(error.what()).find(path + ": "), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedImage,
    ::testing::Values(
        DamageCase{"Truncated", "board_dxe", PeMachine::kX64,
                   [](std::vector<uint8_t>& f) { f.resize(0x150); }, 0, "truncated file"},
        DamageCase{"TruncatedSection", "board_dxe", PeMachine::kX64,
                   [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); }, 0, "truncated file"},
        DamageCase{"NotPe", "board_dxe", PeMachine::kX64,
                   [](std::vector<uint8_t>& f) { f[0] = 'X'; }, 0, "no MZ signature"},
        DamageCase{"WrongMachine", "board_pei", PeMachine::kX64, [](std::vector<uint8_t>&) {}, 0,
                   "machine type IA32 (0x14C), expected X64"},
        DamageCase{"ImportTable", "board_dxe", PeMachine::kX64,
                   [](std::vector<uint8_t>& f) {
                     // Data directory 1 of a PE32+ optional header: offset 112 + 8.
                     const uint32_t directory = PeHeader(f) + 24 + 112 + 8;
                     const uint32_t rva = 0x2000, size = 40;
                     std::memcpy(&f[directory], &rva, 4);
                     std::memcpy(&f[directory + 4], &size, 4);
                   },
                   0, "has an import table"},
        DamageCase{"RelocationsStripped", "board_dxe", PeMachine::kX64,
                   [](std::vector<uint8_t>& f) { f[PeHeader(f) + 4 + 18] |= 0x01; },
                   0x200000100000, "relocations were stripped"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(PeImage, RelocationsMoveEveryAbsoluteAddress) {
  const std::string path = kFirmware + "/board_dxe.efi";
  PeImage image = PeImage::Read(path, PeMachine::kX64);
  const std::vector<uint8_t> at_home = image.LoadAt(image.preferred_base());
  const uint64_t delta = 0x10000;
  const std::vector<uint8_t> moved = image.LoadAt(image.preferred_base() + delta);
  ASSERT_EQ(at_home.size(), moved.size());
  // Every difference is an 8-byte word grown by exactly the move.
  size_t words = 0;
  for (size_t i = 0; i + 8 <= at_home.size();) {
    if (at_home[i] == moved[i]) {
      i++;
      continue;
    }
    uint64_t before, after;
    std::memcpy(&before, &at_home[i & ~size_t{7}], 8);
    std::memcpy(&after, &moved[i & ~size_t{7}], 8);
    EXPECT_EQ(after - before, delta) << "at offset " << i;
    words++;
    i = (i & ~size_t{7}) + 8;
  }
  EXPECT_GT(words, 0u);
}

// A DXE phase whose drivers are the EFI images: the runner first, then the cores in guest memory.
class EmulatedSmm : public ::testing::Test {
 protected:
  EmulatedSmm() {
    board_ = InstallBoard(machine_, DefaultScenario());
    runner_ = std::make_unique<EfiRunner>(machine_, kFirmware);
    dxe_ = std::make_unique<DxeCore>(machine_);
    smm_ = std::make_unique<SmmCore>(machine_, *dxe_);
    registrar_a_ = std::make_unique<RegistrarProvider>(machine_, *dxe_, RegistrarProvider::Which::kA);
    InstallBoardSmbiosTable(machine_);
  }
  ~EmulatedSmm() override {
    registrar_a_.reset();
    smm_.reset();
    dxe_.reset();
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  BoardDevices board_;
  std::unique_ptr<EfiRunner> runner_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<RegistrarProvider> registrar_a_;
};

TEST_F(EmulatedSmm, SecondCopyLiesInSmramWithItsOwnData) {
  smm_->InstallAllProtocols();
  EFI_HANDLE dxe_handle = dxe_->LoadImage("hwmon_smm");
  ASSERT_EQ(dxe_->StartImage(dxe_handle), EFI_SUCCESS);
  Image* dxe_copy = dxe_->FindImage(dxe_handle);
  Image* smram_copy = smm_->SmramImageOf("hwmon_smm");
  ASSERT_NE(smram_copy, nullptr);
  EXPECT_EQ(dxe_copy->kind(), ImageKind::kEfi);
  EXPECT_TRUE(machine_.InSmram(smram_copy->load_address(), 1));
  EXPECT_FALSE(machine_.InSmram(dxe_copy->load_address(), 1));
  // Each copy knows its own image handle.
  ASSERT_EQ(smm_->smram_images().size(), 1u);
  EXPECT_EQ(*static_cast<EFI_HANDLE*>(dxe_copy->Symbol("gImageHandle")), dxe_handle);
  EXPECT_EQ(*static_cast<EFI_HANDLE*>(smram_copy->Symbol("gImageHandle")),
            smm_->smram_images()[0].handle);
  // The handlers registered from SMM are the SMRAM copy's code.
  ASSERT_FALSE(smm_->sw_handlers().empty());
  EXPECT_TRUE(machine_.InSmram(smm_->sw_handlers().front().function.address(), 1));
  // Outside SMM, nobody else reads the copy: the board read is refused and traced as blocked.
  machine_.trace().Clear();
  EXPECT_EQ(machine_.MemRead(smram_copy->load_address(), 4), 0xFFFFFFFFu);
  EXPECT_TRUE(machine_.trace().entries().back().blocked);
}

TEST_F(EmulatedSmm, FaultNamesThePlaceAndTheRunnerGoesOn) {
  // A few bytes of code outside any image: a load from an address nobody mapped, and a return.
  constexpr uint64_t kCode = 0x300000000000;
  runner_->cpu().Map(kCode, 0x1000, kRead | kExecute);
  const uint8_t code[] = {0x48, 0xA1, 0x00, 0x90, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00,  // mov rax, [abs]
                          0xC3};
  const uint8_t ok[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
  runner_->cpu().Write(kCode, code, sizeof(code));
  runner_->cpu().Write(kCode + 0x100, ok, sizeof(ok));
  try {
    runner_->CallCode(kCode, nullptr, 0);
    FAIL() << "no fault";
  } catch (const EmulationFault& fault) {
    const std::string what = fault.what();
    EXPECT_NE(what.find("read of unmapped memory at 0x123456789000"), std::string::npos) << what;
    EXPECT_NE(what.find("instruction bytes 48 A1 00 90 78 56 34 12"), std::string::npos) << what;
    EXPECT_NE(what.find("(movabs rax, qword ptr [0x123456789000])"), std::string::npos) << what;
  }
  EXPECT_EQ(runner_->cpu().depth(), 0);
  EXPECT_EQ(runner_->CallCode(kCode + 0x100, nullptr, 0), 42u);
}

// A fault that a hook of the emulator records (an SMRAM access outside SMM seen by a memory hook, a
// call into host code that is no service entry seen by the code hook of the service stubs) stops
// the run although the emulator itself returns without error; the fault comes out naming itself.
TEST_F(EmulatedSmm, FaultsRecordedByHooksStopTheRun) {
  constexpr uint64_t kCode = 0x300000000000;
  runner_->cpu().Map(kCode, 0x1000, kRead | kExecute);
  const uint64_t inside_service =
      reinterpret_cast<uint64_t>(dxe_->boot_services()->LocateProtocol) + 1;
  struct HookCase {
    const char* name;
    std::vector<uint8_t> code;
    const char* message;
  };
  std::vector<uint8_t> smram_read = {0x48, 0xA1};  // movabs rax, [kSmramImageBase]
  for (int i = 0; i < 8; i++) smram_read.push_back(static_cast<uint8_t>(kSmramImageBase >> (8 * i)));
  smram_read.push_back(0xC3);
  std::vector<uint8_t> host_call = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};  // sub rsp, 40; movabs rax,
  for (int i = 0; i < 8; i++) host_call.push_back(static_cast<uint8_t>(inside_service >> (8 * i)));
  host_call.insert(host_call.end(), {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28, 0xC3});  // call; add; ret
  const HookCase cases[] = {
      {"memory hook", smram_read, "read of SMRAM outside SMM at 0x7F800000"},
      {"service stub", host_call, "which is not the entry of a firmware service"},
  };
  uint64_t code = kCode;
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->cpu().Write(code, c.code.data(), c.code.size());
    try {
      runner_->CallCode(code, nullptr, 0);
      ADD_FAILURE() << "the run went on";
    } catch (const EmulationFault& fault) {
      EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
    }
    EXPECT_EQ(runner_->cpu().depth(), 0);
    code += 0x100;
  }
}

// The loaded-image protocol of an EFI image carries its load address and its SizeOfImage.
TEST_F(EmulatedSmm, LoadedImageCarriesBaseAndSizeOfImage) {
  EFI_HANDLE handle = dxe_->LoadImage("board_dxe");
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ASSERT_EQ(dxe_->boot_services()->HandleProtocol(handle, &gEfiLoadedImageProtocolGuid,
                                                  reinterpret_cast<VOID**>(&loaded)),
            EFI_SUCCESS);
  const PeImage pe = PeImage::Read(kFirmware + "/board_dxe.efi", PeMachine::kX64);
  EXPECT_EQ(reinterpret_cast<uint64_t>(loaded->ImageBase), dxe_->FindImage(handle)->load_address());
  EXPECT_EQ(loaded->ImageSize, pe.size_of_image());
  const auto entry = reinterpret_cast<uint64_t>(dxe_->FindImage(handle)->EntryPoint(""));
  EXPECT_EQ(entry, reinterpret_cast<uint64_t>(loaded->ImageBase) + pe.entry_rva());
}

// A runner kept for the next boot: what the boot before loaded cannot run before it is loaded again,
// and a runner a fault went through is not kept.
TEST(ReusedRunner, OldImagesDoNotRunAndAFaultedRunnerIsNotKept) {
  Reused<EfiRunner>::Discard();
  uint64_t entry = 0;
  EfiRunner* first = nullptr;
  {
    Machine machine;
    InstallBoard(machine, DefaultScenario());
    ScopedActiveMachine active(machine);
    Reused<EfiRunner> runner(machine, kFirmware);
    first = &*runner;
    std::unique_ptr<Image> image = runner->Load("board_dxe", ImagePlacement::kAnywhere);
    entry = reinterpret_cast<uint64_t>(image->EntryPoint("_ModuleEntryPoint"));
    ASSERT_TRUE(runner->OwnsCode(entry));
  }
  constexpr uint64_t kCode = 0x300000000000;
  {
    Machine machine;
    InstallBoard(machine, DefaultScenario());
    ScopedActiveMachine active(machine);
    Reused<EfiRunner> runner(machine, kFirmware);
    EXPECT_EQ(&*runner, first) << "the kept runner was not taken again";
    EXPECT_FALSE(runner->OwnsCode(entry));
    // Its memory reads as a fresh runner's: the old image's bytes are gone.
    uint8_t code[16] = {}, zero[16] = {};
    ASSERT_TRUE(runner->cpu().Read(entry, code, sizeof(code)));
    EXPECT_EQ(std::memcmp(code, zero, sizeof(code)), 0);
    try {
      runner->CallCode(entry, nullptr, 0);
      FAIL() << "code of the boot before ran";
    } catch (const EmulationFault& fault) {
      EXPECT_NE(std::string(fault.what()).find("fetch from memory that is not code at " +
                                               HexText(entry)),
                std::string::npos)
          << fault.what();
    }
    // That fault went through this runner: it leaves with the boot.
    runner->cpu().Map(kCode, 0x1000, kRead | kExecute);
  }
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  Reused<EfiRunner> runner(machine, kFirmware);
  uint8_t byte = 0;
  EXPECT_FALSE(runner->cpu().Read(kCode, &byte, 1)) << "the faulted runner was used again";
}

// board_dxe.efi whose entry point is `mov eax, value; ret`, in a directory of its own.
std::string ImageReturning(uint32_t value) {
  const std::string directory = ::testing::TempDir() + "/returns_" + std::to_string(value);
  std::filesystem::create_directories(directory);
  std::vector<uint8_t> file = ReadFile(kFirmware + "/board_dxe.efi");
  const PeImage pe = PeImage::Parse(file, "board_dxe.efi", PeMachine::kX64);
  for (const PeSection& section : pe.sections()) {
    if (pe.entry_rva() < section.virtual_address ||
        pe.entry_rva() - section.virtual_address >= section.raw_size) {
      continue;
    }
    uint8_t* code = file.data() + section.raw_offset + (pe.entry_rva() - section.virtual_address);
    code[0] = 0xB8;  // mov eax, imm32
    std::memcpy(code + 1, &value, 4);
    code[5] = 0xC3;  // ret
  }
  std::ofstream(directory + "/board_dxe.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return directory;
}

// The kept runner's translated code belongs to the bytes it was made from: another build of an
// image, loaded where the old one was, runs its own code.
TEST(ReusedRunner, AnotherBuildAtTheSamePlaceRunsItsOwnCode) {
  Reused<EfiRunner>::Discard();
  for (uint32_t value : {42u, 7u}) {
    Machine machine;
    InstallBoard(machine, DefaultScenario());
    ScopedActiveMachine active(machine);
    Reused<EfiRunner> runner(machine, ImageReturning(value));
    std::unique_ptr<Image> image = runner->Load("board_dxe", ImagePlacement::kAnywhere);
    const auto entry = reinterpret_cast<uint64_t>(image->EntryPoint("_ModuleEntryPoint"));
    EXPECT_EQ(runner->CallCode(entry, nullptr, 0), value);
  }
}

// board_dxe.efi whose entry point is the given code, in a directory of its own.
std::string ImageWithEntry(const std::string& name, const std::vector<uint8_t>& entry_code) {
  const std::string directory = ::testing::TempDir() + "/entry_" + name;
  std::filesystem::create_directories(directory);
  std::vector<uint8_t> file = ReadFile(kFirmware + "/board_dxe.efi");
  const PeImage pe = PeImage::Parse(file, "board_dxe.efi", PeMachine::kX64);
  for (const PeSection& section : pe.sections()) {
    if (pe.entry_rva() < section.virtual_address ||
        pe.entry_rva() - section.virtual_address >= section.raw_size) {
      continue;
    }
    std::memcpy(file.data() + section.raw_offset + (pe.entry_rva() - section.virtual_address),
                entry_code.data(), entry_code.size());
  }
  std::ofstream(directory + "/board_dxe.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return directory;
}

// An EFI image that lowers the TPL through RaiseTPL: the service raises the fault inside the
// emulated call, the emulation stops, and StartImage ends with the fault naming the image.
TEST(EmulatedImageFault, ATplRuleBrokenUnderEmulationNamesTheImage) {
  Reused<EfiRunner>::Discard();
  const std::vector<uint8_t> code = {
      0x48, 0x8B, 0x42, 0x60,  // mov rax, [rdx + 0x60]   SystemTable->BootServices
      0x48, 0x8B, 0x40, 0x18,  // mov rax, [rax + 0x18]   BootServices->RaiseTPL
      0x31, 0xC9,              // xor ecx, ecx            NewTpl 0, below TPL_APPLICATION
      0x48, 0x83, 0xEC, 0x28,  // sub rsp, 40
      0xFF, 0xD0,              // call rax
      0x48, 0x83, 0xC4, 0x28,  // add rsp, 40
      0xC3};                   // ret
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  EfiRunner runner(machine, ImageWithEntry("lowers_tpl", code));
  auto dxe = std::make_unique<DxeCore>(machine);  // the core's tables live in guest memory
  EFI_HANDLE handle = dxe->LoadImage("board_dxe");
  try {
    dxe->StartImage(handle);
    FAIL() << "the entry point returned";
  } catch (const ImageFault& fault) {
    EXPECT_EQ(fault.image(), "board_dxe");
    EXPECT_NE(std::string(fault.what()).find("RaiseTPL to TPL 0, below the current "
                                             "TPL_APPLICATION"),
              std::string::npos)
        << fault.what();
  }
  EXPECT_EQ(runner.cpu().depth(), 0);
}

TEST(PeiImage, WritesIntoTheImageInFlashAreFaults) {
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  PeiImageMemory memory(machine, kFirmware + "/board_pei.efi");
  ASSERT_TRUE(memory.OwnsCode(memory.entry()));
  // Code that stores into the image: mov [0xFFFE0010], eax; ret.
  constexpr uint32_t kCode = 0xA0000000;
  memory.cpu().Map(kCode, 0x1000, kRead | kExecute);
  const uint8_t code[] = {0xA3, 0x10, 0x00, 0xFE, 0xFF, 0xC3};
  memory.cpu().Write(kCode, code, sizeof(code));
  try {
    memory.Call(kCode, {});
    FAIL() << "the store went through";
  } catch (const EmulationFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("write to read-only memory at 0xFFFE0010 "
                                             "(board_pei.efi+0x10 in flash"),
              std::string::npos)
        << fault.what();
  }
  // The core is held to the same rule when a PEIM hands it a pointer into the image.
  const uint8_t byte = 0;
  EXPECT_THROW(memory.Write(kPeiFlashBase + 0x10, &byte, 1), EmulationFault);
  uint8_t header[2] = {};
  memory.Read(kPeiFlashBase, header, 2);
  EXPECT_EQ(header[0], 'M');
  EXPECT_EQ(header[1], 'Z');
}

}  // namespace
}  // namespace sim::emu
