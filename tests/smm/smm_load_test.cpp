// Loading and registration: the two passes, their failures, the registrar arrival orders and the
// handlers that only forward to the (never selected) board hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "hwmon_fixture.h"
#include "sim/dxe/device_path.h"

namespace sim {
namespace {

EFI_STATUS EFIAPI LocateNothing(CONST EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return EFI_NOT_FOUND;
}

class SmmLoadTest : public HwmonSmmTest {
 protected:
  // Services the image called, in order, with where they ran.
  std::vector<std::string> ServicesOf(const std::string& image) const {
    std::vector<std::string> names;
    for (const TraceEntry& entry : machine_.trace().entries()) {
      if (entry.kind == TraceKind::kService && machine_.trace().ImageName(entry.image) == image) {
        names.push_back(std::string(entry.in_smm ? "smm:" : "dxe:") + entry.name);
      }
    }
    return names;
  }
};

TEST_F(SmmLoadTest, FirstPassLoadsASecondCopyThatRegistersEverythingInSmm) {
  registrar_a_->Install();
  registrar_b_->Install();
  size_t pool_before = dxe_->OutstandingPoolBlocks();
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);

  ASSERT_EQ(smm_->smram_images().size(), 1u);
  const SmmCore::SmramImage& loaded = smm_->smram_images()[0];
  EXPECT_EQ(loaded.module, "hwmon_smm");
  EXPECT_EQ(loaded.entry_status, EFI_SUCCESS);
  ASSERT_NE(smram_image(), nullptr);
  ASSERT_NE(smram_image(), dxe_image());

  // The full path: the firmware volume's path without its end node, then the image's file path.
  std::vector<uint8_t> expected = FirmwareVolumeDevicePath();
  expected.resize(expected.size() - END_DEVICE_PATH_LENGTH);
  std::vector<uint8_t> file = ModuleFilePath("hwmon_smm");
  expected.insert(expected.end(), file.begin(), file.end());
  EXPECT_EQ(loaded.file_path, expected);
  // ... freed right after Register.
  EXPECT_EQ(dxe_->OutstandingPoolBlocks(), pool_before);
  const std::string size = "size=" + std::to_string(expected.size());
  auto allocations = machine_.trace().Services("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args, "type=4 " + size);  // boot-services data
  auto frees = machine_.trace().Services("FreePool");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].args, size);
  EXPECT_EQ(frees[0].status, 0u);

  // The order of the calls, each where it ran.
  std::vector<std::string> calls = ServicesOf("hwmon_smm");
  std::vector<std::string> expected_calls = {
      "dxe:LocateProtocol", "dxe:SmmBase.InSmm", "dxe:HandleProtocol", "dxe:HandleProtocol",
      "dxe:AllocatePool",
      // Register runs the second copy's entry before it returns.
      "smm:LocateProtocol", "smm:SmmBase.InSmm", "smm:SmmBase.GetSmstLocation",
      "smm:LocateProtocol", "smm:LocateProtocol", "smm:SmmAccess.GetCapabilities",
      "smm:LocateProtocol", "smm:SmmSwDispatch.Register", "smm:SmmSwDispatch.Register",
      "smm:LocateProtocol", "smm:SmmSxDispatch.Register", "smm:CreateEvent",
      "smm:RegisterProtocolNotify", "smm:LocateProtocol", "smm:RegistrarA.Register",
      "smm:LocateProtocol", "smm:RegistrarB.Register", "smm:CloseEvent",
      "smm:SmmBase.RegisterCallback"};
  // The platform's own image loading is not the module's doing.
  std::erase_if(calls, [](const std::string& call) {
    return call.ends_with(":LoadImage") || call.ends_with(":StartImage");
  });
  std::vector<std::string> before_register(
      calls.begin(), std::find(calls.begin(), calls.end(), "dxe:SmmBase.Register"));
  EXPECT_EQ(before_register, expected_calls);
  EXPECT_EQ(calls.back(), "dxe:FreePool");

  // Handlers: the SMRAM copy's functions, registered from SMM, with their contexts.
  ASSERT_EQ(smm_->sw_handlers().size(), 2u);
  auto sw = smm_->sw_handlers().begin();
  EXPECT_EQ(sw->function.data(), smram_image()->Symbol("ProbeRefreshSmi"));
  EXPECT_NE(sw->function.data(), dxe_image()->Symbol("ProbeRefreshSmi"));
  EXPECT_EQ(sw->context.SwSmiInputValue, 0x77u);
  EXPECT_TRUE(sw->registered_in_smm);
  ++sw;
  EXPECT_EQ(sw->function.data(), smram_image()->Symbol("VoltageLimitSmi"));
  EXPECT_EQ(sw->context.SwSmiInputValue, 0x88u);
  ASSERT_EQ(smm_->sx_handlers().size(), 1u);
  EXPECT_EQ(smm_->sx_handlers().front().context.Type, SxS3);
  EXPECT_EQ(smm_->sx_handlers().front().context.Phase, SxEntry);
  EXPECT_EQ(smm_->sx_handlers().front().function.data(),
            smram_image()->Symbol("S3EntrySmi"));
  ASSERT_EQ(smm_->base_callbacks().size(), 1u);
  EXPECT_EQ(smm_->base_callbacks().front().image_handle, smm_->smram_images()[0].handle);
  EXPECT_FALSE(smm_->base_callbacks().front().make_last);
}

// The registrar arrival event is a TPL_CALLBACK notify event; the SMM base callback asks for no
// floating-point save and no last place.
TEST_F(SmmLoadTest, RegistrarEventLevelAndCallbackFlags) {
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  auto created = machine_.trace().Services("CreateEvent");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args.substr(0, created[0].args.find(" ->")), "type=0x200 tpl=8");
  auto callbacks = machine_.trace().Services("SmmBase.RegisterCallback");
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_NE(callbacks[0].args.find(" make_last=0 fp_save=0"), std::string::npos)
      << callbacks[0].args;
  // A later registrar installation runs the notify function at that level.
  size_t from = machine_.trace().size();
  registrar_a_->Install();
  bool notified = false;
  for (size_t i = from; i < machine_.trace().size(); i++) {
    const TraceEntry& e = machine_.trace().entries()[i];
    if (e.kind == TraceKind::kEvent && e.name == "EventNotify") {
      EXPECT_NE(e.args.find(" tpl=8"), std::string::npos) << e.args;
      notified = true;
    }
  }
  EXPECT_TRUE(notified);
}

TEST_F(SmmLoadTest, EachCopyKeepsItsOwnState) {
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  auto dxe_global = [&](const char* name) { return dxe_image()->Symbol(name); };

  EXPECT_EQ(*static_cast<EFI_SMM_SYSTEM_TABLE**>(dxe_global("gSmst")), nullptr);
  EXPECT_EQ(SmmGlobal<EFI_SMM_SYSTEM_TABLE*>("gSmst"), smm_->smst());
  EXPECT_EQ(*static_cast<EFI_HANDLE*>(dxe_global("gImageHandle")), dxe_handle_);
  EXPECT_EQ(SmmGlobal<EFI_HANDLE>("gImageHandle"), smm_->smram_images()[0].handle);
  // Only the SMRAM copy learned where SMRAM is.
  EXPECT_FALSE(*static_cast<BOOLEAN*>(dxe_global("SmramRangesKnown")));
  ASSERT_TRUE(SmmGlobal<BOOLEAN>("SmramRangesKnown"));
  ASSERT_EQ(SmmGlobal<UINT32>("SmramRangeCount"), 1u);
  const EFI_SMRAM_DESCRIPTOR& range =
      static_cast<EFI_SMRAM_DESCRIPTOR*>(smram_image()->Symbol("SmramRanges"))[0];
  EXPECT_EQ(range.PhysicalStart, kSmramBase);
  EXPECT_EQ(range.PhysicalSize, kSmramSize);
  // No hook claims the board in either copy.
  EXPECT_EQ(SmmGlobal<UINT32>("SelectedHook"), BOARD_HOOK_NONE);
  EXPECT_EQ(*static_cast<UINT32*>(dxe_global("SelectedHook")), BOARD_HOOK_NONE);
}

TEST_F(SmmLoadTest, EntrySavesTheTablesOnce) {
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  EFI_SYSTEM_TABLE* saved = *static_cast<EFI_SYSTEM_TABLE**>(dxe_image()->Symbol("gST"));
  ASSERT_EQ(saved, dxe_->system_table());
  // A second call with another table (whose LocateProtocol finds nothing) keeps the first.
  EFI_BOOT_SERVICES other_services = *dxe_->boot_services();
  other_services.LocateProtocol = LocateNothing;
  EFI_SYSTEM_TABLE other_table = *dxe_->system_table();
  other_table.BootServices = &other_services;
  auto entry = dxe_image()->Function<EFI_IMAGE_ENTRY_POINT>("HwmonSmmEntry");
  Machine::Context context(machine_, "hwmon_smm", false);
  EXPECT_EQ(entry(nullptr, &other_table), EFI_NOT_FOUND);
  EXPECT_EQ(*static_cast<EFI_SYSTEM_TABLE**>(dxe_image()->Symbol("gST")), saved);
  EXPECT_EQ(*static_cast<EFI_BOOT_SERVICES**>(dxe_image()->Symbol("gBS")), dxe_->boot_services());
  EXPECT_EQ(*static_cast<EFI_HANDLE*>(dxe_image()->Symbol("gImageHandle")), dxe_handle_);
}

struct LoadFailure {
  const char* name;
  const char* service;
  uint32_t nth;
  uint64_t status;        // injected, 64-bit form
  uint64_t entry_status;  // what the DXE entry returns, 64-bit form
  bool second_copy_loaded;
};

void PrintTo(const LoadFailure& failure, std::ostream* out) { *out << failure.name; }

constexpr uint64_t kError = uint64_t{1} << 63;
const LoadFailure kLoadFailures[] = {
    // First pass: LocateProtocol #1, HandleProtocol #1 and #2, AllocatePool #1 (the joined path).
    {"NoSmmBaseProtocol", "LocateProtocol", 1, kError | 14, kError | 14, false},
    {"NoLoadedImage", "HandleProtocol", 1, kError | 3, kError | 3, false},
    {"NoDevicePath", "HandleProtocol", 2, kError | 14, kError | 14, false},
    {"NoPoolForThePath", "AllocatePool", 1, kError | 9, kError | 9, false},
    {"RegisterFails", "SmmBase.Register", 1, kError | 1, kError | 1, false},
    // Without an answer from InSmm a copy cannot tell which pass it is in: it goes no further.
    {"InSmmFails", "SmmBase.InSmm", 1, kError | 7, kError | 7, false},
    {"InSmmAlwaysFails", "SmmBase.InSmm", 0, kError | 7, kError | 7, false},
    // Second pass: its SmmDriverLoad (LocateProtocol #2), InSmm #2, GetSmstLocation, HwmonSmmInit
    // (LocateProtocol #3).
    {"SecondPassFindsNoSmmBase", "LocateProtocol", 2, kError | 14, kError | 14, true},
    {"SecondPassInSmmFails", "SmmBase.InSmm", 2, kError | 7, kError | 7, true},
    {"GetSmstLocationFails", "SmmBase.GetSmstLocation", 1, kError | 3, kError | 3, true},
    {"InitFindsNoSmmBase", "LocateProtocol", 3, kError | 14, kError | 14, true},
};

class SmmLoadFailureTest : public SmmLoadTest, public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(SmmLoadFailureTest, RegistersNothingAndLeavesNoPool) {
  const LoadFailure& failure = GetParam();
  registrar_a_->Install();
  registrar_b_->Install();
  size_t pool_before = dxe_->OutstandingPoolBlocks();
  machine_.faults().FailNth(failure.service, failure.nth, failure.status);
  EXPECT_EQ(StatusTo64(LoadHwmon()), failure.entry_status);
  // Every failure fails the entry: the copy the DXE dispatcher started is unloaded, and a second
  // copy whose entry failed in SMRAM is unloaded too and leaves no record in the SMM core.
  EXPECT_TRUE(smm_->smram_images().empty());
  EXPECT_EQ(smram_image(), nullptr);
  EXPECT_EQ(dxe_image(), nullptr);
  EXPECT_EQ(machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "SmmImageStart";
  }).size(), failure.second_copy_loaded ? 1u : 0u);
  EXPECT_EQ(machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "ImageUnloaded";
  }).size(), failure.second_copy_loaded ? 2u : 1u);
  EXPECT_TRUE(smm_->sw_handlers().empty());
  EXPECT_TRUE(smm_->sx_handlers().empty());
  EXPECT_TRUE(smm_->base_callbacks().empty());
  EXPECT_TRUE(registrar_a_->registrations().empty());
  EXPECT_TRUE(registrar_b_->registrations().empty());
  EXPECT_EQ(dxe_->OutstandingPoolBlocks(), pool_before);
  if (std::string(failure.service) == "AllocatePool") {
    EXPECT_TRUE(machine_.trace().Services("SmmBase.Register").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, SmmLoadFailureTest, ::testing::ValuesIn(kLoadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// An SMM core whose InSmm always answers "not in SMM": each copy takes itself for the first pass
// and registers its own image again. The core refuses the third nested load of the same image with
// a traced error instead of running out of stack, and the refusal travels back out.
EFI_STATUS EFIAPI AlwaysOutsideSmm(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm) {
  *InSmm = FALSE;
  return EFI_SUCCESS;
}

TEST_F(SmmLoadTest, SmmCoreRefusesAnImageLoadingItselfWithoutEnd) {
  smm_->base_protocol()->InSmm = AlwaysOutsideSmm;
  EXPECT_EQ(LoadHwmon(), EFI_ACCESS_DENIED);
  // Every copy's entry failed with the refusal: each was unloaded, and no SMRAM copy is kept.
  EXPECT_TRUE(smm_->smram_images().empty());
  EXPECT_EQ(machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "ImageUnloaded";
  }).size(), static_cast<size_t>(SmmCore::kMaxNestedLoads) + 1);
  auto registers = machine_.trace().Services("SmmBase.Register");
  ASSERT_EQ(registers.size(), static_cast<size_t>(SmmCore::kMaxNestedLoads) + 1);
  EXPECT_EQ(registers[0].status, StatusTo64(EFI_ACCESS_DENIED));  // the innermost, traced first
  EXPECT_NE(registers[0].args.find("error=nested load"), std::string::npos) << registers[0].args;
  auto refused = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "SmmNestedLoadRefused";
  });
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].args, "hwmon_smm depth=3");
  EXPECT_TRUE(smm_->sw_handlers().empty());
  EXPECT_TRUE(smm_->base_callbacks().empty());
}

// Once SMRAM is locked nothing more is loaded into it, whoever asks and whether from SMM or not:
// Register answers EFI_ACCESS_DENIED, the refusal is traced and kept for the report, and the
// core's loader places nothing in SMRAM by any other path either.
TEST_F(SmmLoadTest, NothingIsLoadedIntoSmramOnceItIsLocked) {
  for (const char* name : {kProtocolSmmAccess, kProtocolSmmBase, kProtocolSmmSwDispatch,
                           kProtocolSmmSxDispatch}) {
    ASSERT_TRUE(smm_->InstallProtocol(name));
  }
  smm_->EndOfDxe();
  std::vector<uint8_t> path = ModuleFilePath("hwmon_smm");
  EFI_SMM_BASE_PROTOCOL* base = smm_->base_protocol();
  for (bool in_smm : {false, true}) {
    Machine::Context caller(machine_, in_smm ? "smm_caller" : "dxe_caller", in_smm);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(base->Register(base, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                             nullptr, 0, &handle, FALSE),
              EFI_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
  }
  // The board's driver started after the lock: its first pass is refused the same way.
  dxe_handle_ = dxe_->LoadImage("hwmon_smm");
  dxe_->StartImage(dxe_handle_);
  EXPECT_THROW(dxe_->LoadImage("hwmon_smm", ImagePlacement::kSmram), std::runtime_error);

  EXPECT_TRUE(smm_->smram_images().empty());
  EXPECT_TRUE(smm_->sw_handlers().empty());
  EXPECT_TRUE(smm_->sx_handlers().empty());
  const auto& refused = smm_->refused_loads();
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].caller, "dxe_caller");
  EXPECT_EQ(refused[1].caller, "smm_caller");
  EXPECT_EQ(refused[2].caller, "hwmon_smm");
  for (const auto& load : refused) EXPECT_EQ(load.module, "hwmon_smm");
  auto registers = machine_.trace().Services("SmmBase.Register");
  ASSERT_EQ(registers.size(), 3u);
  for (const auto& entry : registers) {
    EXPECT_EQ(entry.status, StatusTo64(EFI_ACCESS_DENIED));
    EXPECT_NE(entry.args.find("error=SMRAM locked"), std::string::npos) << entry.args;
  }
  EXPECT_EQ(machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "SmmLoadRefused";
  }).size(), 3u);
}

// UEFI lets a protocol be installed with a null interface. A locate that succeeds with null counts
// as the protocol being absent.
struct NullInterfaceCase {
  const char* name;
  const EFI_GUID* guid;
  EFI_STATUS entry_status;
  size_t sw_handlers;
  size_t sx_handlers;
  size_t registrar_a;
};

void PrintTo(const NullInterfaceCase& c, std::ostream* out) { *out << c.name; }

const NullInterfaceCase kNullInterfaces[] = {
    {"SmmBase", &gEfiSmmBaseProtocolGuid, EFI_NOT_FOUND, 0, 0, 0},
    {"SwDispatch", &gEfiSmmSwDispatchProtocolGuid, EFI_SUCCESS, 0, 1, 1},
    {"SxDispatch", &gEfiSmmSxDispatchProtocolGuid, EFI_SUCCESS, 2, 0, 1},
    {"RegistrarA", &gRegistrarProtocolAGuid, EFI_SUCCESS, 2, 1, 0},
};

class NullInterfaceTest : public SmmLoadTest,
                          public ::testing::WithParamInterface<NullInterfaceCase> {};

TEST_P(NullInterfaceTest, CountsAsAbsent) {
  const NullInterfaceCase& c = GetParam();
  // The null interface is the only one of its protocol; the others are the SMM core's.
  dxe_->InstallProtocol(*c.guid, nullptr);
  std::vector<std::string> protocols = {kProtocolSmmAccess};
  if (c.guid != &gEfiSmmBaseProtocolGuid) protocols.push_back(kProtocolSmmBase);
  if (c.guid != &gEfiSmmSwDispatchProtocolGuid) protocols.push_back(kProtocolSmmSwDispatch);
  if (c.guid != &gEfiSmmSxDispatchProtocolGuid) protocols.push_back(kProtocolSmmSxDispatch);
  if (c.guid != &gRegistrarProtocolAGuid) registrar_a_->Install();
  EXPECT_EQ(LoadHwmon(protocols), c.entry_status);
  EXPECT_EQ(smm_->sw_handlers().size(), c.sw_handlers);
  EXPECT_EQ(smm_->sx_handlers().size(), c.sx_handlers);
  EXPECT_EQ(registrar_a_->registrations().size(), c.registrar_a);
}

INSTANTIATE_TEST_SUITE_P(Protocols, NullInterfaceTest, ::testing::ValuesIn(kNullInterfaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmmLoadTest, MissingDispatchProtocolsSkipOnlyTheirOwnRegistrations) {
  registrar_a_->Install();
  ASSERT_EQ(LoadHwmon({kProtocolSmmAccess, kProtocolSmmBase, kProtocolSmmSxDispatch}), EFI_SUCCESS);
  EXPECT_TRUE(smm_->sw_handlers().empty());
  EXPECT_EQ(smm_->sx_handlers().size(), 1u);
  EXPECT_EQ(smm_->base_callbacks().size(), 1u);
  EXPECT_EQ(registrar_a_->registrations().size(), 1u);
}

TEST_F(SmmLoadTest, FailedCreateEventStillServesRegistrarsPresentAtTheSecondPass) {
  registrar_a_->Install();
  machine_.faults().FailNth("CreateEvent", 1, kError | 9);
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  EXPECT_EQ(registrar_a_->registrations().size(), 1u);
  EXPECT_TRUE(machine_.trace().Services("RegisterProtocolNotify").empty());
  registrar_a_->Install();  // nothing watches any more
  EXPECT_EQ(registrar_a_->registrations().size(), 1u);
}

// Registrar arrival orders: which protocols exist at the second pass, which arrive afterwards (in
// order), and how often each callback ends up registered.
struct ArrivalCase {
  const char* name;
  bool a_before;
  bool b_before;
  std::string arrivals;  // "A" / "B" installations after the pass, in order
  size_t a_at_pass;
  size_t b_at_pass;
  size_t a_final;
  size_t b_final;
};

void PrintTo(const ArrivalCase& arrival, std::ostream* out) { *out << arrival.name; }

const ArrivalCase kArrivalCases[] = {
    {"BothBefore", true, true, "AAB", 1, 1, 1, 1},
    {"OnlyABeforeThenAAgain", true, false, "AA", 1, 0, 3, 0},
    {"OnlyABeforeThenBThenA", true, false, "BAA", 1, 0, 2, 1},
    {"NeitherBefore", false, false, "ABA", 0, 0, 2, 1},
    {"OnlyBBefore", false, true, "AA", 0, 0, 1, 1},
    {"BAloneArrivingTriggersNothing", false, false, "BB", 0, 0, 0, 0},
};

class RegistrarArrivalTest : public SmmLoadTest,
                             public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(RegistrarArrivalTest, CallbacksRegisteredAsTheProtocolsAppear) {
  const ArrivalCase& arrival = GetParam();
  if (arrival.a_before) registrar_a_->Install();
  if (arrival.b_before) registrar_b_->Install();
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  EXPECT_EQ(registrar_a_->registrations().size(), arrival.a_at_pass);
  EXPECT_EQ(registrar_b_->registrations().size(), arrival.b_at_pass);
  for (char which : arrival.arrivals) {
    (which == 'A' ? registrar_a_ : registrar_b_)->Install();
  }
  EXPECT_EQ(registrar_a_->registrations().size(), arrival.a_final);
  EXPECT_EQ(registrar_b_->registrations().size(), arrival.b_final);
  // Whoever registered, it is the SMRAM copy's callback (the later ones from the DXE event).
  for (const auto& registration : registrar_a_->registrations()) {
    EXPECT_EQ(registration.callback.data(),
              smram_image()->Symbol("RegistrarCallbackA"));
  }
  for (const auto& registration : registrar_b_->registrations()) {
    EXPECT_EQ(registration.callback.data(),
              smram_image()->Symbol("RegistrarCallbackB"));
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, RegistrarArrivalTest, ::testing::ValuesIn(kArrivalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmmLoadTest, ForwardingHandlersReachNoHookAndReturnTheirFixedResults) {
  registrar_a_->Install();
  registrar_b_->Install();
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  size_t trace_before = machine_.trace().size();

  EXPECT_EQ(registrar_a_->Invoke(), std::vector<EFI_STATUS>{0xFFFFFFFFu});
  EXPECT_EQ(registrar_b_->Invoke(), std::vector<EFI_STATUS>{0xFFFFFFFFu});
  smm_->RunSmmBaseCallbacks();
  ASSERT_EQ(smm_->base_callbacks().front().results.size(), 1u);
  EXPECT_EQ(smm_->base_callbacks().front().results[0], EFI_SUCCESS);
  smm_->EnterS3();

  // None of them touched hardware or called a service.
  for (size_t i = trace_before; i < machine_.trace().size(); i++) {
    const TraceEntry& entry = machine_.trace().entries()[i];
    EXPECT_EQ(entry.kind, TraceKind::kEvent) << machine_.trace().EntryToJson(entry).dump();
  }
  EXPECT_EQ(SmmGlobal<UINT32>("SelectedHook"), BOARD_HOOK_NONE);
}

}  // namespace
}  // namespace sim
