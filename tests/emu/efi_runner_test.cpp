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

#include "sim/core/guest_memory.h"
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

// board_dxe.efi whose entry point is `code`, in a directory of its own.
std::string ImageWithEntryCode(const std::string& name, const std::vector<uint8_t>& entry_code) {
  const std::string directory = ::testing::TempDir() + "/entry_" + name;
  std::filesystem::create_directories(directory);
  std::vector<uint8_t> file = ReadFile(kFirmware + "/board_dxe.efi");
  const PeImage pe = PeImage::Parse(file, "board_dxe.efi", PeMachine::kX64);
  for (const PeSection& section : pe.sections()) {
    if (pe.entry_rva() < section.virtual_address ||
        pe.entry_rva() - section.virtual_address >= section.raw_size) {
      continue;
    }
    uint8_t* code = file.data() + section.raw_offset + (pe.entry_rva() - section.virtual_address);
    std::memcpy(code, entry_code.data(), entry_code.size());
  }
  std::ofstream(directory + "/board_dxe.efi", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return directory;
}

// `sub rsp, 40; movabs rax, target; call rax; [then]; add rsp, 40; ret`.
std::vector<uint8_t> CallAbsolute(uint64_t target, const std::vector<uint8_t>& then = {}) {
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x28, 0x48, 0xB8};
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(target >> (8 * i)));
  code.insert(code.end(), {0xFF, 0xD0});
  code.insert(code.end(), then.begin(), then.end());
  code.insert(code.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});
  return code;
}

// board_dxe.efi whose entry point is `mov eax, value; ret`.
std::string ImageReturning(uint32_t value) {
  std::vector<uint8_t> code = {0xB8, 0, 0, 0, 0, 0xC3};  // mov eax, imm32; ret
  std::memcpy(&code[1], &value, 4);
  return ImageWithEntryCode("returns_" + std::to_string(value), code);
}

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
  // SMRAM is closed outside SMM: the board's own view reads the copy's global.
  EXPECT_EQ(machine_.PeekMem(reinterpret_cast<uint64_t>(smram_copy->Symbol("gImageHandle")), 8),
            reinterpret_cast<uint64_t>(smm_->smram_images()[0].handle));
  // The handlers registered from SMM are the SMRAM copy's code.
  ASSERT_FALSE(smm_->sw_handlers().empty());
  EXPECT_TRUE(machine_.InSmram(smm_->sw_handlers().front().function.address(), 1));
  // Outside SMM, nobody else reads the copy: the board read is refused and traced as blocked.
  machine_.trace().Clear();
  EXPECT_EQ(machine_.MemRead(smram_copy->load_address(), 4), 0xFFFFFFFFu);
  EXPECT_TRUE(machine_.trace().entries().back().blocked);
}

TEST(EmulatedImage, FaultNamesThePlaceAndTheRunnerGoesOn) {
  Reused<EfiRunner>::Discard();
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  // An entry point that loads from an address nobody mapped (host memory, to the guest).
  const std::string directory = ImageWithEntryCode(
      "wild_load", {0x48, 0xA1, 0x00, 0x90, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xC3});
  EfiRunner runner(machine, directory);
  std::unique_ptr<Image> image = runner.Load("board_dxe", ImagePlacement::kAnywhere);
  const auto entry = reinterpret_cast<uint64_t>(image->EntryPoint("_ModuleEntryPoint"));
  try {
    runner.CallCode(entry, nullptr, 0);
    FAIL() << "no fault";
  } catch (const EmulationFault& fault) {
    const std::string what = fault.what();
    EXPECT_NE(what.find("read of unmapped memory at 0x123456789000"), std::string::npos) << what;
    EXPECT_NE(what.find("board_dxe.efi+0x"), std::string::npos) << what;
    EXPECT_NE(what.find("instruction bytes 48 A1 00 90 78 56 34 12"), std::string::npos) << what;
    EXPECT_NE(what.find("(movabs rax, qword ptr [0x123456789000])"), std::string::npos) << what;
  }
  EXPECT_EQ(runner.cpu().depth(), 0);
}

// A load that runs from SMRAM's last byte past its end, while SMRAM is hidden: SMRAM's byte reads
// as all-ones and nothing lands beyond SMRAM's host memory (the run returns).
TEST(EmulatedImage, AReadAcrossSmramsEndStaysInItsMemory) {
  Reused<EfiRunner>::Discard();
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  const uint64_t last = kSmramImageBase + kSmramImageSize - 1;
  std::vector<uint8_t> code = {0x48, 0xA1};  // movabs rax, [last]; ret
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(last >> (8 * i)));
  code.push_back(0xC3);
  EfiRunner runner(machine, ImageWithEntryCode("smram_end_read", code));
  ASSERT_FALSE(machine.SmramVisible());
  std::unique_ptr<Image> image = runner.Load("board_dxe", ImagePlacement::kAnywhere);
  const auto entry = reinterpret_cast<uint64_t>(image->EntryPoint("_ModuleEntryPoint"));
  EXPECT_EQ(runner.CallCode(entry, nullptr, 0) & 0xFF, 0xFFu);
}

// The seam between images and the core: service entries on the stub page, the checked accessor's
// map, and code that is no image's.
TEST_F(EmulatedSmm, ServicesAreStubEntriesAndNothingElseIsCallable) {
  // Every boot-services slot an image reads is an entry on the stub page, not a host address.
  const EFI_BOOT_SERVICES* bs = dxe_->boot_services();
  const auto copy_mem = reinterpret_cast<uint64_t>(bs->CopyMem);
  EXPECT_EQ(runner_->EntryFor(reinterpret_cast<const void*>(&std::memmove)),
            runner_->EntryFor(reinterpret_cast<const void*>(&std::memmove)));
  EXPECT_EQ((copy_mem - kArenaBase) / 4096, 1u) << std::hex << copy_mem;
  // A guest function pointer outside every image is refused, not called natively.
  EXPECT_THROW(runner_->CallCode(0x4141414141, nullptr, 0), GuestFault);
  EXPECT_THROW(runner_->CallCode(copy_mem, nullptr, 0), GuestFault);
}

TEST_F(EmulatedSmm, TheAccessorKnowsTheGuestMapAndSmramRules) {
  const char* why = nullptr;
  // Host memory (this test's stack) is not the guest's.
  int local = 0;
  EXPECT_EQ(runner_->Resolve(guest::Address(&local), 4, GuestAccess::kRead, &why), nullptr);
  EXPECT_STREQ(why, "not guest memory");
  EXPECT_THROW(guest::Check(guest::Address(&local), 4, GuestAccess::kRead, "test"), GuestFault);
  // The guard page below the guest stack is no memory the core may touch, nor a range into it.
  const uint64_t guard = kArenaBase + kArenaSize - kStackSize;
  EXPECT_NE(runner_->Resolve(guard - 8, 8, GuestAccess::kWrite, &why), nullptr);
  EXPECT_EQ(runner_->Resolve(guard - 8, 16, GuestAccess::kRead, &why), nullptr);
  EXPECT_EQ(runner_->Resolve(guard, 8, GuestAccess::kRead, &why), nullptr);
  EXPECT_EQ(runner_->Resolve(guard + 4096 - 8, 16, GuestAccess::kWrite, &why), nullptr);
  EXPECT_NE(runner_->Resolve(guard + 4096, 8, GuestAccess::kWrite, &why), nullptr);
  // A write must lie wholly in a data section: one that starts there and runs on into the
  // read-only section after it is refused.
  {
    std::unique_ptr<Image> image = runner_->Load("board_dxe", ImagePlacement::kAnywhere);
    const PeImage pe = PeImage::Read(kFirmware + "/board_dxe.efi", PeMachine::kX64);
    uint64_t data_end = 0;
    for (const PeSection& section : pe.sections()) {
      if (section.writable() && !section.executable() && data_end == 0) {
        data_end = image->load_address() + (section.virtual_address + section.virtual_size + 4095) /
                                               4096 * 4096;
      }
    }
    ASSERT_NE(data_end, 0u);
    ASSERT_LT(data_end, image->load_address() + pe.size_of_image()) << "nothing after the data";
    EXPECT_NE(runner_->Resolve(data_end - 8, 8, GuestAccess::kWrite, &why), nullptr);
    EXPECT_EQ(runner_->Resolve(data_end - 4, 8, GuestAccess::kWrite, &why), nullptr);
    EXPECT_STREQ(why, "not writable image memory");
    EXPECT_NE(runner_->Resolve(data_end - 4, 8, GuestAccess::kRead, &why), nullptr);
  }
  // The stub page can be read, never written.
  EXPECT_NE(runner_->Resolve(kArenaBase + 4096, 16, GuestAccess::kRead, &why), nullptr);
  EXPECT_EQ(runner_->Resolve(kArenaBase + 4096, 16, GuestAccess::kWrite, &why), nullptr);
  // SMRAM: reachable in SMM and while open; outside SMM and closed it is not, and the guest reads
  // all-ones there while the board keeps the real bytes.
  const uint64_t smram = kSmramImageBase;
  {
    Machine::Context smm(machine_, true);
    ASSERT_NE(runner_->Resolve(smram, 4, GuestAccess::kWrite, &why), nullptr);
    const uint32_t value = 0x12345678;
    guest::Put(reinterpret_cast<uint32_t*>(smram), value, "test");
  }
  EXPECT_EQ(runner_->Resolve(smram, 4, GuestAccess::kRead, &why), nullptr);
  EXPECT_STREQ(why, "SMRAM, closed outside SMM");
  uint32_t seen = 0;
  ASSERT_TRUE(runner_->cpu().Read(smram, &seen, 4));
  EXPECT_EQ(seen, 0xFFFFFFFFu);
  EXPECT_EQ(machine_.PeekMem(smram, 4), 0x12345678u);
  ASSERT_TRUE(machine_.OpenSmram());
  EXPECT_NE(runner_->Resolve(smram, 4, GuestAccess::kRead, &why), nullptr);
  machine_.LockSmram();
  EXPECT_FALSE(machine_.OpenSmram());
  EXPECT_EQ(runner_->Resolve(smram, 4, GuestAccess::kRead, &why), nullptr);
  Machine::Context smm(machine_, true);
  EXPECT_EQ(guest::Get(reinterpret_cast<const uint32_t*>(smram), "test"), 0x12345678u);
}

// A fault that a hook of the emulator records (a jump into the stub page off an entry, seen by the
// code hook of the service stubs; SMRAM code fetched while SMRAM is closed, seen by a block hook)
// stops the run although the emulator itself returns without error; the fault names itself.
TEST(EmulatedImage, FaultsRecordedByHooksStopTheRun) {
  Reused<EfiRunner>::Discard();
  constexpr uint64_t kOffEntry = kArenaBase + 4096 + 1;  // the stub page's first entry, plus one
  auto call_absolute = [](uint64_t target) { return CallAbsolute(target); };
  struct HookCase {
    const char* name;
    std::vector<uint8_t> code;
    const char* message;
  };
  const HookCase cases[] = {
      {"stub_off_entry", call_absolute(kOffEntry), "which is not the entry of a service"},
      {"smram_fetch", call_absolute(kSmramImageBase), "at 0x7F800000 (SMRAM)"},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    InstallBoard(machine, DefaultScenario());
    ScopedActiveMachine active(machine);
    EfiRunner runner(machine, ImageWithEntryCode(c.name, c.code));
    std::unique_ptr<Image> image = runner.Load("board_dxe", ImagePlacement::kAnywhere);
    try {
      runner.CallCode(reinterpret_cast<uint64_t>(image->EntryPoint("")), nullptr, 0);
      ADD_FAILURE() << "the run went on";
    } catch (const EmulationFault& fault) {
      EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
    }
    EXPECT_EQ(runner.cpu().depth(), 0);
  }
}

// The loaded-image protocol of an EFI image carries its load address and its SizeOfImage.
TEST_F(EmulatedSmm, LoadedImageCarriesBaseAndSizeOfImage) {
  EFI_HANDLE handle = dxe_->LoadImage("board_dxe");
  // The tables hold stub entries for the emulated images: the test asks the core directly (the
  // only image loaded, so the only loaded-image interface).
  auto* loaded =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(dxe_->FindProtocol(gEfiLoadedImageProtocolGuid));
  ASSERT_NE(loaded, nullptr);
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
    // The old image's translated code stays for its next load, but not its bytes: until then its
    // pages are no guest memory (the accessor refuses them, the runner refuses to run them) and
    // hold zero, as in a fresh runner.
    uint8_t bytes[16];
    ASSERT_TRUE(runner->cpu().Read(entry, bytes, sizeof(bytes)));
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 16), std::vector<uint8_t>(16, 0));
    const char* why = nullptr;
    EXPECT_EQ(runner->Resolve(entry, 16, GuestAccess::kRead, &why), nullptr);
    EXPECT_STREQ(why, "not guest memory");
    try {
      runner->CallCode(entry, nullptr, 0);
      FAIL() << "code of the boot before ran";
    } catch (const GuestFault& fault) {
      EXPECT_NE(std::string(fault.what()).find(HexText(entry) + ", which is no loaded image's code"),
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

// Whatever a boot's images did to the runner's memory and registers, the next boot finds them as a
// fresh runner has them: SMRAM and the image part zero, each page with its first permissions.
TEST(ReusedRunner, TheNextBootFindsWhatAFreshRunnerHas) {
  Reused<EfiRunner>::Discard();
  const uint64_t smram_page = kSmramImageBase + 0x40000;  // past what the boot places there
  uint64_t dxe_data = 0, smram_code = 0, value_before = 0;
  {
    Machine machine;
    InstallBoard(machine, DefaultScenario());
    ScopedActiveMachine active(machine);
    Reused<EfiRunner> runner(machine, kFirmware);
    std::unique_ptr<Image> dxe = runner->Load("board_dxe", ImagePlacement::kAnywhere);
    Machine::Context smm(machine, true);
    std::unique_ptr<Image> copy = runner->Load("hwmon_smm", ImagePlacement::kSmram);
    const PeImage pe = PeImage::Read(kFirmware + "/board_dxe.efi", PeMachine::kX64);
    for (const PeSection& section : pe.sections()) {
      if (section.writable()) dxe_data = dxe->load_address() + section.virtual_address;
    }
    const PeImage smm_pe = PeImage::Read(kFirmware + "/hwmon_smm.efi", PeMachine::kX64);
    for (const PeSection& section : smm_pe.sections()) {
      if (section.executable()) smram_code = copy->load_address() + section.virtual_address;
    }
    ASSERT_NE(dxe_data, 0u);
    ASSERT_NE(smram_code, 0u);
    const uint64_t pattern = 0xA5A5A5A5A5A5A5A5ull;
    ASSERT_TRUE(runner->cpu().Write(dxe_data, &pattern, 8));
    ASSERT_TRUE(runner->cpu().Write(smram_page, &pattern, 8));
    ASSERT_TRUE(runner->cpu().Read(smram_code, &value_before, 8));
    ASSERT_NE(value_before, 0u);  // the copy's code
    runner->cpu().Set(Reg::kRbx, pattern);
  }
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  Reused<EfiRunner> runner(machine, kFirmware);
  EXPECT_EQ(runner->cpu().Get(Reg::kRbx), 0u);
  uint64_t value = 1;
  ASSERT_TRUE(runner->cpu().Read(dxe_data, &value, 8));
  EXPECT_EQ(value, 0u);
  {
    Machine::Context smm(machine, true);
    for (uint64_t at : {smram_page, smram_code}) {
      value = 1;
      ASSERT_TRUE(runner->cpu().Read(at, &value, 8));
      EXPECT_EQ(value, 0u) << std::hex << at;
    }
  }
  // The old image's data page is not writable until an image is loaded there again: a store
  // faults as in a fresh runner.
  std::vector<uint8_t> code = {0x48, 0xA3};  // movabs [dxe_data], rax; ret
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(dxe_data >> (8 * i)));
  code.push_back(0xC3);
  constexpr uint64_t kCode = 0x300000000000;
  runner->cpu().Map(kCode, 0x1000, kRead | kWrite | kExecute);
  ASSERT_TRUE(runner->cpu().Write(kCode, code.data(), code.size()));
  runner->AdoptCode(kCode, 0x1000);
  try {
    runner->CallCode(kCode, nullptr, 0);
    ADD_FAILURE() << "the store into the old image's data went through";
  } catch (const EmulationFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("write to read-only memory at " + HexText(dxe_data)),
              std::string::npos)
        << fault.what();
  }
}

// Closed SMRAM is one range to code outside SMM: every load there reads all-ones and every store
// is dropped and traced as blocked, whatever the page holds (the SMM core's records, the SMRAM
// copy's headers, code and data, nothing yet); once SMRAM is shown again each holds what it held.
TEST_F(EmulatedSmm, ClosedSmramReadsAllOnesAndDropsStoresOnEveryPage) {
  smm_->InstallAllProtocols();
  ASSERT_EQ(dxe_->StartImage(dxe_->LoadImage("hwmon_smm")), EFI_SUCCESS);
  const Image* copy = smm_->SmramImageOf("hwmon_smm");
  ASSERT_NE(copy, nullptr);
  const PeImage pe = PeImage::Read(kFirmware + "/hwmon_smm.efi", PeMachine::kX64);
  uint64_t code = 0, data = 0;
  for (const PeSection& section : pe.sections()) {
    if (section.executable()) code = copy->load_address() + section.virtual_address;
    if (section.writable() && !section.executable()) {
      data = copy->load_address() + section.virtual_address;
    }
  }
  ASSERT_NE(code, 0u);
  ASSERT_NE(data, 0u);
  const std::vector<uint64_t> places = {kSmramImageBase,  // the SMST
                                        copy->load_address(), code + 0x10, data,
                                        kSmramImageBase + 0x80000};  // past what the boot used
  std::vector<uint64_t> before(places.size());
  {
    Machine::Context smm(machine_, true);
    for (size_t i = 0; i < places.size(); i++) {
      ASSERT_TRUE(runner_->cpu().Read(places[i], &before[i], 8));
    }
  }
  EXPECT_NE(before[2], 0u) << "no code at the copy's code";
  ASSERT_FALSE(machine_.SmramVisible());
  // For each place: load it, store a pattern there, load it again; the loads go to a table.
  constexpr uint64_t kCode = 0x300000000000, kLoads = kCode + 0x800;
  auto absolute = [](std::vector<uint8_t>& out, std::initializer_list<uint8_t> op, uint64_t at) {
    out.insert(out.end(), op);
    for (int i = 0; i < 8; i++) out.push_back(static_cast<uint8_t>(at >> (8 * i)));
  };
  std::vector<uint8_t> program;
  for (size_t i = 0; i < places.size(); i++) {
    absolute(program, {0x48, 0xA1}, places[i]);          // movabs rax, [place]
    absolute(program, {0x48, 0xA3}, kLoads + 16 * i);    // movabs [load i], rax
    absolute(program, {0x48, 0xB8}, 0x5A5A5A5A5A5A5A5Aull);  // movabs rax, pattern
    absolute(program, {0x48, 0xA3}, places[i]);          // movabs [place], rax
    absolute(program, {0x48, 0xA1}, places[i]);
    absolute(program, {0x48, 0xA3}, kLoads + 16 * i + 8);
  }
  program.push_back(0xC3);
  ASSERT_LT(program.size(), 0x800u);
  runner_->cpu().Map(kCode, 0x1000, kRead | kWrite | kExecute);
  ASSERT_TRUE(runner_->cpu().Write(kCode, program.data(), program.size()));
  runner_->AdoptCode(kCode, 0x1000);
  const size_t trace_from = machine_.trace().size();
  runner_->CallCode(kCode, nullptr, 0);
  std::vector<uint64_t> blocked;
  for (size_t i = trace_from; i < machine_.trace().size(); i++) {
    const TraceEntry& entry = machine_.trace().entries()[i];
    if (entry.kind == TraceKind::kMemWrite && entry.blocked) blocked.push_back(entry.address);
  }
  EXPECT_EQ(blocked, places) << "each store is traced as blocked";
  for (size_t i = 0; i < places.size(); i++) {
    SCOPED_TRACE(HexText(places[i]));
    uint64_t loads[2] = {};
    ASSERT_TRUE(runner_->cpu().Read(kLoads + 16 * i, loads, 16));
    EXPECT_EQ(loads[0], ~uint64_t{0}) << "before the store";
    EXPECT_EQ(loads[1], ~uint64_t{0}) << "after the store";
  }
  ASSERT_TRUE(machine_.OpenSmram());
  for (size_t i = 0; i < places.size(); i++) {
    uint64_t value = 0;
    ASSERT_TRUE(runner_->cpu().Read(places[i], &value, 8));
    EXPECT_EQ(value, before[i]) << HexText(places[i]);
  }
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
  EfiRunner runner(machine, ImageWithEntryCode("lowers_tpl", code));
  auto dxe = std::make_unique<DxeCore>(machine);  // the core's tables live in guest memory
  EFI_HANDLE handle = dxe->LoadImage("board_dxe");
  try {
    dxe->StartImage(handle);
    FAIL() << "the entry point returned";
  } catch (const std::exception& fault) {
    EXPECT_NE(std::string(fault.what()).find("fault of image board_dxe"), std::string::npos);
    EXPECT_NE(std::string(fault.what()).find("RaiseTPL to TPL 0, below the current "
                                             "TPL_APPLICATION"),
              std::string::npos)
        << fault.what();
  }
  EXPECT_EQ(runner.cpu().depth(), 0);
}

// Code runs only from the code pages of images loaded now, checked wherever execution enters a
// page: also where a block runs on from a page it may run from into one it may not.
TEST(CodePages, ABlockRunningOffACodePageIntoAnotherFaults) {
  Reused<EfiRunner>::Discard();
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  EfiRunner runner(machine, kFirmware);
  // Two executable pages where images go; only the first is the runner's code. Sixteen NOPs at its
  // end run straight on into `mov eax, 7; ret` on the second: one block over both pages.
  const uint64_t first = kArenaBase + 2 * 4096;
  const uint64_t second = first + 4096;
  runner.cpu().Protect(first, 2 * 4096, kRead | kExecute);
  std::vector<uint8_t> code(16, 0x90);
  code.insert(code.end(), {0xB8, 7, 0, 0, 0, 0xC3});
  ASSERT_TRUE(runner.cpu().Write(second - 16, code.data(), code.size()));
  runner.AdoptCode(first, 4096);
  try {
    runner.CallCode(second - 16, nullptr, 0);
    FAIL() << "code ran from a page that is no image's";
  } catch (const EmulationFault& fault) {
    const std::string what = fault.what();
    EXPECT_NE(what.find("not code at " + HexText(second)), std::string::npos) << what;
    EXPECT_NE(what.find("run on into from the block at " + HexText(second - 16)), std::string::npos)
        << what;
  }
  // Once the second page is code too, the same call runs.
  runner.AdoptCode(second, 4096);
  EXPECT_EQ(runner.CallCode(second - 16, nullptr, 0) & 0xFFFFFFFF, 7u);
}

// Code of the test's own at an address no rule covers, calling an image's entry point: the entry
// is reached by a jump of guest code, not by a call of the core (which checks it itself).
class CodeChecks : public ::testing::Test {
 protected:
  static constexpr uint64_t kCaller = 0x300000000000;

  void SetUp() override {
    image_ = runner_.Load("board_dxe", ImagePlacement::kAnywhere);
    entry_ = reinterpret_cast<uint64_t>(image_->EntryPoint("_ModuleEntryPoint"));
    const std::vector<uint8_t> code = CallAbsolute(entry_);
    runner_.cpu().Map(kCaller, 4096, kRead | kWrite | kExecute);
    ASSERT_TRUE(runner_.cpu().Write(kCaller, code.data(), code.size()));
    runner_.AdoptCode(kCaller, 4096);
  }

  // What the caller returns, or the fault's text.
  std::string CallEntry() {
    try {
      return std::to_string(runner_.CallCode(kCaller, nullptr, 0) & 0xFFFFFFFF);
    } catch (const EmulationFault& fault) {
      return fault.what();
    }
  }

  Machine machine_;
  BoardDevices board_ = InstallBoard(machine_, DefaultScenario());
  ScopedActiveMachine active_{machine_};
  EfiRunner runner_{machine_, ImageReturning(7)};
  std::unique_ptr<Image> image_;
  uint64_t entry_ = 0;
};

// Unloading an image takes its code away, although the emulator let a block of it run before.
TEST_F(CodeChecks, UnloadingAnImageTakesItsCodeAway) {
  ASSERT_EQ(CallEntry(), "7");
  image_.reset();
  const std::string what = CallEntry();
  EXPECT_NE(what.find("fetch from memory that is not code at " + HexText(entry_)), std::string::npos)
      << what;
  // The fault names the code that jumped there.
  EXPECT_NE(what.find("reached from " + HexText(kCaller + 14) + " (call rax)"), std::string::npos)
      << what;
}

// Entering SMM checks code again, also when SMRAM is open on both sides of the entry (nothing but
// SMM itself changes); leaving it too.
TEST_F(CodeChecks, EnteringAndLeavingSmmChecksCodeAgain) {
  ASSERT_TRUE(machine_.OpenSmram());
  ASSERT_EQ(CallEntry(), "7");
  {
    Machine::Context smm(machine_, true);
    const std::string what = CallEntry();
    EXPECT_NE(what.find("SMM code fetched outside SMRAM, at " + HexText(entry_)), std::string::npos)
        << what;
  }
  EXPECT_EQ(CallEntry(), "7");
}

// The image a service found running when it was called.
uint16_t g_service_image = 0;
uint64_t __attribute__((ms_abi)) NoteCaller() {
  g_service_image = ActiveMachine()->current_image();
  return 0;
}

// What code does is booked to the image whose instruction does it, whichever image's call it runs
// in: here board_dxe's entry point, jumped to from code running in hwmon_smm's call, writes port
// 0x80, reads the chipset register and calls a service; the code around it writes port 0x80 too.
TEST(Booking, AccessesAndServicesGoToTheImageWhoseCodeMakesThem) {
  Reused<EfiRunner>::Discard();
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  const std::vector<uint8_t> entry_code = {
      0xE6, 0x80,                                // out 0x80, al
      0xA1, 0x9C, 0xF5, 0xD1, 0xFE, 0, 0, 0, 0,  // movabs eax, [0xFED1F59C]
      0x48, 0x83, 0xEC, 0x28,                    // sub rsp, 40
      0xFF, 0xD1,                                // call rcx: the service
      0x48, 0x83, 0xC4, 0x28,                    // add rsp, 40
      0xC3};                                     // ret
  EfiRunner runner(machine, ImageWithEntryCode("booking", entry_code));
  std::unique_ptr<Image> image = runner.Load("board_dxe", ImagePlacement::kAnywhere);
  constexpr uint64_t kCaller = 0x300000000000;
  const std::vector<uint8_t> code = CallAbsolute(
      reinterpret_cast<uint64_t>(image->EntryPoint("")), {0xE6, 0x80});  // then out 0x80, al
  runner.cpu().Map(kCaller, 4096, kRead | kWrite | kExecute);
  ASSERT_TRUE(runner.cpu().Write(kCaller, code.data(), code.size()));
  runner.AdoptCode(kCaller, 4096);
  const uint64_t service = runner.EntryFor(reinterpret_cast<const void*>(&NoteCaller));
  machine.trace().Clear();
  {
    Machine::Context context(machine, "hwmon_smm", false);
    runner.CallCode(kCaller, &service, 1);
  }
  std::vector<std::string> booked;
  for (const TraceEntry& entry : machine.trace().entries()) {
    booked.push_back(std::string(TraceKindName(entry.kind)) + " " + HexText(entry.address) + " " +
                     machine.trace().ImageName(entry.image));
  }
  // The adopted code is no image's: its write stays with the call it runs in.
  EXPECT_EQ(booked, (std::vector<std::string>{"io_write 0x80 board_dxe",
                                              "mem_read 0xFED1F59C board_dxe",
                                              "io_write 0x80 hwmon_smm"}));
  EXPECT_EQ(machine.trace().ImageName(g_service_image), "board_dxe");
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

// As on X64, a call into the PEI core's stub page off a service's entry is a fault naming its
// caller; the stub page holds `ret` bytes, so without the check it would return as if served.
TEST(PeiImage, ACallIntoTheStubPageOffAnEntryIsAFault) {
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  PeiImageMemory memory(machine, kFirmware + "/board_pei.efi");
  constexpr uint32_t kCode = 0xA0000000;
  memory.cpu().Map(kCode, 0x1000, kRead | kExecute);
  for (uint32_t target : {kPeiStubBase + 1, kPeiStubBase + 0x7F0}) {
    SCOPED_TRACE(HexText(target));
    // mov eax, target; call eax; ret
    uint8_t code[] = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xC3};
    std::memcpy(&code[1], &target, 4);
    memory.cpu().Write(kCode, code, sizeof(code));
    try {
      memory.Call(kCode, {});
      ADD_FAILURE() << "the call returned";
    } catch (const EmulationFault& fault) {
      const std::string what = fault.what();
      EXPECT_NE(what.find("which is not the entry of a service"), std::string::npos) << what;
      EXPECT_NE(what.find("from " + HexText(kCode + 5) + " (call eax)"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace sim::emu
