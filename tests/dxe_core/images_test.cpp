// Images: LoadImage gives a fresh copy of the module with its loaded-image protocol and device
// paths; StartImage runs its entry point as that image; device paths name modules.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "dxe_core/dxe_fixture.h"
#include "sim/core/image_fault.h"
#include "sim/dxe/device_path.h"

namespace sim {
namespace {

// Every test here loads this module; LoadImage, ImageModule and ModuleFromDevicePath all hand back
// this same string for it.
constexpr const char* kModule = "dxe_core_test_module";
// Protocol the test module watches: once a copy has started, each install of this GUID counts as
// one arrival in that copy.
constexpr EFI_GUID kWatchedGuid = {
    0x5F0E3C21, 0x7A44, 0x4D8B, {0x9C, 0x1E, 0x62, 0xA7, 0x30, 0xB5, 0x4D, 0x18}};
// Two distinct addresses, so TestModuleLastArrival can show which of two installs came last.
int x_interface, y_interface;

// Copies exactly size bytes from path so whole device paths compare with EXPECT_EQ; size must not
// run past the end of the object.
std::vector<uint8_t> Bytes(const void* path, size_t size) {
  const auto* p = static_cast<const uint8_t*>(path);
  return std::vector<uint8_t>(p, p + size);
}

// Widens each char to a byte pair, char then 0, which is UTF-16LE for ASCII text only; no
// terminator is added, so "ab" gives 'a',0,'b',0.
std::vector<uint8_t> Utf16(const std::string& text) {
  std::vector<uint8_t> out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

class ImagesTest : public DxeCoreTest {
 protected:
  // Makes TestModuleEntry the entry point for kModule so StartImage can run it; a core without
  // this gives EFI_LOAD_ERROR, as the last StartImage test shows.
  ImagesTest() { core_->SetEntryPoint(kModule, "TestModuleEntry"); }
  template <typename Fn>
  ImageCode<Fn> Get(EFI_HANDLE image, const char* symbol) {
    // FindImage yields null for a handle that is no live image's, so Get may only be used on
    // loaded, not unloaded, handles.
    return core_->FindImage(image)->Function<Fn>(symbol);
  }
};

TEST_F(ImagesTest, LoadedImageNamesTheModuleFileOnTheFirmwareVolume) {
  EFI_HANDLE image = core_->LoadImage(kModule);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ASSERT_EQ(
      bs_->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&loaded)),
      EFI_SUCCESS);
  EXPECT_EQ(loaded->Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
  EXPECT_EQ(loaded->SystemTable, core_->system_table());
  EXPECT_EQ(loaded->DeviceHandle, core_->firmware_volume_handle());
  EXPECT_NE(loaded->ImageBase, nullptr);

  std::vector<uint8_t> file = {0x04, 0x04, 0, 0};
  auto name = Utf16("\\dxe_core_test_module.efi");
  file.insert(file.end(), name.begin(), name.end());
  file.insert(file.end(), {0, 0, 0x7F, 0xFF, 0x04, 0x00});
  // The length byte counts the file node alone: 4 header bytes, 25 characters as 50 bytes, and a
  // 2-byte terminator make 56, which is the 60 bytes built so far minus the 4-byte end node.
  file[2] = static_cast<uint8_t>(file.size() - 4);
  EXPECT_EQ(Bytes(loaded->FilePath, file.size()), file);

  EFI_DEVICE_PATH_PROTOCOL* device = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(loaded->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                reinterpret_cast<VOID**>(&device)),
            EFI_SUCCESS);
  // A 20-byte node: a 4-byte header holding the length 20, then the 16-byte volume GUID copied in
  // at offset 4, then the end node, so 24 bytes are compared.
  std::vector<uint8_t> volume = {0x04, 0x07, 20, 0};
  volume.resize(20);
  std::memcpy(volume.data() + 4, &kSimFirmwareVolumeGuid, 16);
  volume.insert(volume.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(Bytes(device, volume.size()), volume);

  // The file path maps back to the module name, without its leading backslash or its .efi suffix.
  EXPECT_EQ(ModuleFromDevicePath(loaded->FilePath), kModule);
  EXPECT_EQ(core_->ImageModule(image), kModule);
  // The host-side loader throws for an unknown module, where the LoadImage service below returns
  // EFI_NOT_FOUND.
  EXPECT_THROW(core_->LoadImage("no_such_module"), std::runtime_error);
}

// UnloadImage takes away an image that never started, its loaded-image protocol and its code with
// it; a started one would need its Unload function, which this core does not model; a handle that
// is no image's is refused.
TEST_F(ImagesTest, UnloadImageTakesAwayAnImageNeverStarted) {
  // The firmware-volume handle is a real handle but not an image, so UnloadImage refuses it.
  EXPECT_EQ(bs_->UnloadImage(core_->firmware_volume_handle()), EFI_INVALID_PARAMETER);
  EFI_HANDLE started = core_->LoadImage(kModule);
  ASSERT_EQ(core_->StartImage(started), EFI_SUCCESS);
  // A started image can't be unloaded, and it stays findable afterwards.
  EXPECT_EQ(bs_->UnloadImage(started), EFI_UNSUPPORTED);
  EXPECT_NE(core_->FindImage(started), nullptr);
  EFI_HANDLE loaded = core_->LoadImage(kModule);
  EXPECT_EQ(bs_->UnloadImage(loaded), EFI_SUCCESS);
  EXPECT_EQ(core_->FindImage(loaded), nullptr);
  VOID* interface = nullptr;
  // Only failure is required here: once unloaded, the handle may have lost just the protocol or
  // may be gone altogether.
  EXPECT_NE(bs_->HandleProtocol(loaded, &gEfiLoadedImageProtocolGuid, &interface), EFI_SUCCESS);
  EXPECT_EQ(core_->StartImage(loaded), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->UnloadImage(loaded), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, EachLoadHasItsOwnStateAndStartsOnce) {
  EFI_HANDLE first = core_->LoadImage(kModule);
  EFI_HANDLE second = core_->LoadImage(kModule);
  // Two loads of one module are two separate copies, each with its own handle.
  ASSERT_NE(first, second);
  using Counter = UINT32 (*)();
  ASSERT_EQ(core_->StartImage(first), EFI_SUCCESS);
  EXPECT_EQ(Get<Counter>(first, "TestModuleEntryCalls")(), 1u);
  // The counters live in each copy, so starting the first leaves the second at 0.
  EXPECT_EQ(Get<Counter>(second, "TestModuleEntryCalls")(), 0u);
  ASSERT_EQ(core_->StartImage(second), EFI_SUCCESS);
  EXPECT_EQ(Get<Counter>(second, "TestModuleEntryCalls")(), 1u);
  EXPECT_EQ(Get<EFI_HANDLE (*)()>(second, "TestModuleImageHandle")(), second);
  // Starting an image a second time is refused, and the check that follows shows its entry point
  // did not run again.
  EXPECT_EQ(core_->StartImage(first), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Get<Counter>(first, "TestModuleEntryCalls")(), 1u);

  // Both copies watch the same protocol; each sees every arrival once, through its own key.
  core_->InstallProtocol(kWatchedGuid, &x_interface);
  core_->InstallProtocol(kWatchedGuid, &y_interface);
  for (EFI_HANDLE image : {first, second}) {
    // Each started copy saw both installs through its own registration, and the later install,
    // y_interface, was the last it saw.
    EXPECT_EQ(Get<Counter>(image, "TestModuleArrivals")(), 2u);
    EXPECT_EQ(Get<VOID* (*)()>(image, "TestModuleLastArrival")(), &y_interface);
  }

  // The entry and the notify functions ran as the module.
  const Trace& trace = machine_.trace();
  auto registered = trace.Services("RegisterProtocolNotify");
  auto located = trace.Services("LocateProtocol");
  // One RegisterProtocolNotify per started copy.
  ASSERT_EQ(registered.size(), 2u);
  ASSERT_FALSE(located.empty());
  EXPECT_EQ(trace.ImageName(registered[0].image), kModule);
  for (const auto& entry : located) EXPECT_EQ(trace.ImageName(entry.image), kModule);
  // The last traced StartImage is the refused restart; the trace keeps statuses in 64-bit form,
  // hence StatusTo64.
  EXPECT_EQ(trace.Services("StartImage").back().status, StatusTo64(EFI_INVALID_PARAMETER));
}

// The loaded-image protocol carries where the image lies and how long it is: the module's own code
// lies inside that range.
TEST_F(ImagesTest, LoadedImageCarriesTheImagesBaseAndSize) {
  EFI_HANDLE image = core_->LoadImage(kModule);
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  ASSERT_EQ(
      bs_->HandleProtocol(image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&loaded)),
      EFI_SUCCESS);
  const Image* copy = core_->FindImage(image);
  const auto base = reinterpret_cast<uint64_t>(loaded->ImageBase);
  // ImageBase and ImageSize come from the core's copy, and every checked symbol must fall in the
  // range [base, base + size).
  EXPECT_EQ(base, copy->load_address());
  EXPECT_EQ(loaded->ImageSize, copy->size());
  for (const char* symbol : {"TestModuleEntry", "TestModuleArrivals"}) {
    const auto address = reinterpret_cast<uint64_t>(copy->Symbol(symbol));
    EXPECT_GE(address, base) << symbol;
    EXPECT_LT(address, base + loaded->ImageSize) << symbol;
  }
  ASSERT_EQ(core_->StartImage(image), EFI_SUCCESS);
  // The entry point stored the protocol it was handed; it must be the same pointer HandleProtocol
  // returns.
  EXPECT_EQ(Get<EFI_LOADED_IMAGE_PROTOCOL* (*)()>(image, "TestModuleLoadedImage")(), loaded);
}

// A driver whose entry point returns an error is unloaded: its handle is gone and the core no
// longer lists it. A successful one next to it stays. The failed copy's code stays mapped, so the
// arrival notification it registered before failing still runs safely.
TEST_F(ImagesTest, ADriverWhoseEntryFailsIsUnloaded) {
  EFI_HANDLE failing = core_->LoadImage(kModule);
  EFI_HANDLE working = core_->LoadImage(kModule);
  // The copy's pointer is kept now because FindImage returns null once the failed start has
  // unloaded it; it is used again at the end of this test.
  Image* failing_copy = core_->FindImage(failing);
  // Only this copy's entry is set to fail; the second copy still returns EFI_SUCCESS.
  Get<VOID (*)(EFI_STATUS)>(failing, "TestModuleSetEntryResult")(EFI_DEVICE_ERROR);

  EXPECT_EQ(core_->StartImage(failing), EFI_DEVICE_ERROR);
  EXPECT_EQ(core_->StartImage(working), EFI_SUCCESS);

  EXPECT_EQ(core_->FindImage(failing), nullptr);
  EXPECT_FALSE(core_->IsHandle(failing));
  // ImageModule gives an empty string for a handle the core no longer knows.
  EXPECT_EQ(core_->ImageModule(failing), "");
  VOID* interface = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(failing, &gEfiLoadedImageProtocolGuid, &interface),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_->StartImage(failing), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_->images(), (std::vector<const Image*>{core_->FindImage(working)}));
  auto unloaded = machine_.trace().Select(
      [](const TraceEntry& e) { return e.kind == TraceKind::kEvent && e.name == "ImageUnloaded"; });
  ASSERT_EQ(unloaded.size(), 1u);
  // rfind at position 0 checks that the event's text begins with the module name.
  EXPECT_EQ(unloaded[0].args.rfind(kModule, 0), 0u) << unloaded[0].args;

  core_->InstallProtocol(kWatchedGuid, &x_interface);
  // The failed copy's notify function still runs on arrival, counting 1 like the working copy.
  EXPECT_EQ(failing_copy->Function<UINT32 (*)()>("TestModuleArrivals")(), 1u);
  EXPECT_EQ(Get<UINT32 (*)()>(working, "TestModuleArrivals")(), 1u);
}

// A driver that breaks a TPL rule is stopped: the fault names the image, from host code as from
// the module's own frames.
TEST_F(ImagesTest, ATplRuleBrokenByADriverIsAFaultOfThatDriver) {
  EFI_HANDLE image = core_->LoadImage(kModule);
  ASSERT_EQ(core_->StartImage(image), EFI_SUCCESS);
  auto raise = Get<EFI_TPL (*)(EFI_TPL)>(image, "TestModuleRaiseTpl");
  auto restore = Get<VOID (*)(EFI_TPL)>(image, "TestModuleRestoreTpl");
  // The calls in this scope are made as kModule, so a fault they raise names that image.
  Machine::Context context(machine_, kModule, false);
  // RaiseTPL returns the level it left, here TPL_APPLICATION.
  EXPECT_EQ(raise(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_APPLICATION));
  try {
    raise(TPL_CALLBACK);
    // Reached only if lowering through RaiseTPL does not throw.
    FAIL() << "lowering through RaiseTPL went on";
  } catch (const ImageFault& fault) {
    EXPECT_EQ(fault.image(), kModule);
    EXPECT_NE(std::string(fault.what()).find("RaiseTPL to TPL_CALLBACK, below the current "
                                             "TPL_NOTIFY"),
              std::string::npos)
        << fault.what();
  }
  // The refused raise leaves the TPL where it was.
  EXPECT_EQ(core_->current_tpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  // RestoreTPL may not go upward, so restoring to TPL_HIGH_LEVEL from TPL_NOTIFY faults as well.
  EXPECT_THROW(restore(TPL_HIGH_LEVEL), ImageFault);
  restore(TPL_APPLICATION);
  EXPECT_EQ(core_->current_tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(ImagesTest, StartImageWithoutAKnownEntryPointIsALoadError) {
  // A second core on the same machine, with no entry point set for kModule: it can load the module
  // but cannot start it.
  DxeCore other_core_view(machine_);  // a core that knows only the board's modules
  EFI_HANDLE image = other_core_view.LoadImage(kModule);
  EXPECT_EQ(other_core_view.StartImage(image), EFI_LOAD_ERROR);
  EXPECT_EQ(ActiveDxeCore(), &other_core_view);
  int not_an_image = 0;
  // The address of an ordinary int is no handle of this core.
  EXPECT_EQ(other_core_view.StartImage(&not_an_image), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, LoadImageServiceLoadsTheModuleAPathNames) {
  EFI_HANDLE parent = core_->LoadImage(kModule);
  auto path = ModuleFilePath(kModule);
  EFI_HANDLE child = nullptr;
  auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  ASSERT_EQ(bs_->LoadImage(FALSE, parent, dp, nullptr, 0, &child), EFI_SUCCESS);
  EXPECT_EQ(core_->ImageModule(child), kModule);
  // A child loaded through the service is its own copy, apart from the parent's.
  EXPECT_NE(core_->FindImage(child), core_->FindImage(parent));
  EXPECT_EQ(bs_->StartImage(child, nullptr, nullptr), EFI_SUCCESS);

  // A null parent image handle is refused before the path is used.
  EXPECT_EQ(bs_->LoadImage(FALSE, nullptr, dp, nullptr, 0, &child), EFI_INVALID_PARAMETER);
  auto missing = ModuleFilePath("no_such_module");
  EXPECT_EQ(
      bs_->LoadImage(FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(missing.data()),
                     nullptr, 0, &child),
      EFI_NOT_FOUND);
}

// A file-path node (type 4, sub-type 4) holding the text, then an end node of the given type.
std::vector<uint8_t> FileNode(const std::string& text, bool nul = true) {
  // With nul false the terminator is left out, so the name fills the node exactly.
  auto name = Utf16(text);
  if (nul) name.insert(name.end(), {0, 0});
  // The length is a single byte, 4 header bytes plus the name bytes: "\hwmon_smm.efi" gives 14 × 2
  // + 2 + 4 = 34, so text must keep the total under 256.
  std::vector<uint8_t> node = {0x04, 0x04, static_cast<uint8_t>(name.size() + 4), 0};
  node.insert(node.end(), name.begin(), name.end());
  return node;
}

TEST(DevicePathTest, ModuleFromDevicePath) {
  const std::vector<uint8_t> end = {0x7F, 0xFF, 0x04, 0x00};
  const std::vector<uint8_t> legacy_end = {0xFF, 0xFF, 0x04, 0x00};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto volume = FirmwareVolumeDevicePath();
  // The volume path loses its trailing 4-byte end node, so nodes joined after it continue the same
  // path.
  volume.resize(volume.size() - 4);  // without its end node, as joined paths have it
  // Each case is a raw path and the module it must yield, or nullopt where the parser must refuse
  // it.
  struct Case {
    const char* what;
    std::vector<uint8_t> path;
    std::optional<std::string> module;
  } cases[] = {
      {"volume then file", join({volume, FileNode("\\hwmon_smm.efi"), end}), "hwmon_smm"},
      {"legacy end node", join({volume, FileNode("\\hwmon_smm.efi"), legacy_end}), "hwmon_smm"},
      {"no backslash, upper-case suffix", join({FileNode("board_dxe.EFI"), end}), "board_dxe"},
      {"name filling its node", join({FileNode("\\board_dxe.efi", false), end}), "board_dxe"},
      {"no file node", join({volume, end}), std::nullopt},
      {"file node after the end", join({end, FileNode("\\board_dxe.efi")}), std::nullopt},
      {"parent directory", join({FileNode("\\..\\board_dxe.efi"), end}), std::nullopt},
      {"slash", join({FileNode("\\x/board_dxe"), end}), std::nullopt},
      {"empty name", join({FileNode("\\.efi"), end}), std::nullopt},
      {"zero-length node", join({{0x01, 0x01, 0x00, 0x00}, FileNode("\\board_dxe.efi"), end}),
       std::nullopt},
      {"node longer than the path", {0x04, 0x04, 0xFF, 0x00, 'a', 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The byte-length form lets the parser catch nodes that run past the given size, as in the
    // last case.
    EXPECT_EQ(ModuleFromDevicePathBytes(c.path.data(), c.path.size()), c.module) << c.what;
  }
  // A null path of length zero yields no module instead of being read.
  EXPECT_EQ(ModuleFromDevicePathBytes(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace sim
