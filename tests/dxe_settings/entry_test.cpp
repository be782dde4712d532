// board_dxe entry: which protocols it locates or watches, what each arrival forwards to the board
// hook, and what a failed CreateEvent leaves out.
#include <gtest/gtest.h>

#include "tests/dxe_settings/board_dxe_fixture.h"

namespace sim {
namespace {

// --- the two protocols the entry locates first, and watches only when absent ---

class LocateOrWatchTest : public BoardDxeTest, public ::testing::WithParamInterface<const char*> {
 protected:
  LocateOrWatchTest() {
    // With no "Setup" to read, every hook call retries the read: SetupReads() counts hook calls.
    scenario_.setup.present = false;
  }
};

TEST_P(LocateOrWatchTest, PresentAtEntryIsStoredAndNeverForwarded) {
  Start({GetParam()});
  EXPECT_EQ(entry_status_, EFI_SUCCESS);
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", GetParam()), 1u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", GetParam()), 0u);
  const size_t hook_calls = SetupReads();
  EXPECT_EQ(hook_calls, 1u);  // the detect code

  Arrive(GetParam());
  Arrive(GetParam());
  EXPECT_EQ(SetupReads(), hook_calls);
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", GetParam()), 1u);
  EXPECT_TRUE(providers_->codec_verb().requests().empty());
}

TEST_P(LocateOrWatchTest, InstalledLaterIsForwardedOncePerInstallation) {
  Start();
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", GetParam()), 1u);
  const size_t hook_calls = SetupReads();
  Arrive(GetParam());
  EXPECT_EQ(SetupReads(), hook_calls + 1);
  Arrive(GetParam());
  EXPECT_EQ(SetupReads(), hook_calls + 2);
}

TEST_P(LocateOrWatchTest, FailedLocateInTheNotificationForwardsNothingForThatSignal) {
  Start();
  const size_t hook_calls = SetupReads();
  FailNextCall("LocateProtocol", kError64 | 14);
  Arrive(GetParam());
  EXPECT_EQ(SetupReads(), hook_calls);
  // The next installation locates the first interface again and forwards.
  Arrive(GetParam());
  EXPECT_EQ(SetupReads(), hook_calls + 1);
}

TEST_P(LocateOrWatchTest, NullInterfaceIsNotForwarded) {
  Start();
  const size_t hook_calls = SetupReads();
  dxe_->InstallProtocol(*PlatformProtocolGuid(GetParam()), nullptr);
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", GetParam()), 2u);  // entry, notification
  EXPECT_EQ(SetupReads(), hook_calls);
  EXPECT_TRUE(providers_->codec_verb().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, LocateOrWatchTest,
                         ::testing::Values(kProtocolArrivalOnly, kProtocolCodecVerb),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// --- the two protocols that are always watched ---

TEST_F(BoardDxeTest, AlwaysWatchedProtocolsAreForwardedOnEveryLaterInstallation) {
  Start({kProtocolSettingsTrigger, kProtocolConfigItem});
  // Present at entry changes nothing: they are not located, and the earlier installation does not
  // signal the new registration.
  EXPECT_EQ(ServiceCallsFor("LocateProtocol", kProtocolSettingsTrigger), 0u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolSettingsTrigger), 1u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolConfigItem), 1u);
  EXPECT_EQ(board_.chipset->writes(), 0u);
  EXPECT_TRUE(providers_->config_item().calls().empty());

  Arrive(kProtocolSettingsTrigger);
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(board_.chipset->writes(), 2u);
  Arrive(kProtocolConfigItem);
  EXPECT_EQ(providers_->config_item().calls().size(), 3u);  // the three reads
}

// --- CreateEvent failures ---

struct CreateEventCase {
  const char* name;
  uint32_t failing_call;  // 1-based: A538 watch, codec watch, DB9A, config item, legacy, ready
  bool arrival_only_watched;
  bool codec_watched;
  bool settings_watched;
  bool config_watched;
  bool detected;
  int ready_to_boot_runs;
  int legacy_boot_runs;
};

class CreateEventFailureTest : public BoardDxeTest,
                               public ::testing::WithParamInterface<CreateEventCase> {};

TEST_P(CreateEventFailureTest, EntryGoesOnOrStopsAsEachEventRequires) {
  const CreateEventCase& c = GetParam();
  machine_.faults().FailNth("CreateEvent", c.failing_call, kError64 | 9);
  Start();
  EXPECT_EQ(entry_status_, EFI_SUCCESS);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolArrivalOnly),
            c.arrival_only_watched ? 1u : 0u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolCodecVerb),
            c.codec_watched ? 1u : 0u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolSettingsTrigger),
            c.settings_watched ? 1u : 0u);
  EXPECT_EQ(ServiceCallsFor("RegisterProtocolNotify", kProtocolConfigItem),
            c.config_watched ? 1u : 0u);
  EXPECT_EQ(PlatformIdRead(), c.detected);

  // Arrivals act only where the protocol is watched and the board was detected.
  Arrive(kProtocolCodecVerb);
  EXPECT_EQ(providers_->codec_verb().tables().empty(), !(c.codec_watched && c.detected));
  Arrive(kProtocolSettingsTrigger);
  EXPECT_EQ(board_.chipset->writes(), c.settings_watched && c.detected ? 1u : 0u);
  Arrive(kProtocolConfigItem);
  EXPECT_EQ(providers_->config_item().calls().empty(), !(c.config_watched && c.detected));

  dxe_->SignalReadyToBoot();
  EXPECT_EQ(SoftwareSmis(0x88), static_cast<size_t>(c.ready_to_boot_runs));
  dxe_->SignalLegacyBoot();
  EXPECT_EQ(SoftwareSmis(0x88), static_cast<size_t>(c.ready_to_boot_runs + c.legacy_boot_runs));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CreateEventFailureTest,
    ::testing::Values(CreateEventCase{"ArrivalOnlyWatch", 1, false, true, true, true, true, 1, 1},
                      CreateEventCase{"CodecWatch", 2, true, false, true, true, true, 1, 1},
                      CreateEventCase{"SettingsTrigger", 3, true, true, false, false, false, 0, 0},
                      CreateEventCase{"ConfigItem", 4, true, true, true, false, false, 0, 0},
                      CreateEventCase{"LegacyBoot", 5, true, true, true, true, true, 1, 0},
                      CreateEventCase{"ReadyToBoot", 6, true, true, true, true, true, 0, 1}),
    [](const ::testing::TestParamInfo<CreateEventCase>& info) { return info.param.name; });

// Protocol arrivals are handled at TPL_NOTIFY, the boot events at TPL_CALLBACK.
TEST_F(BoardDxeTest, EventsAreCreatedAtTheirTpls) {
  Start();
  std::vector<std::string> created;
  for (const TraceEntry& e : machine_.trace().Services("CreateEvent")) {
    // "type=0x200 tpl=16 -> event#1": the arguments, then the event made.
    if (machine_.trace().ImageName(e.image) == "board_dxe") {
      created.push_back(e.args.substr(0, e.args.find(" ->")));
    }
  }
  EXPECT_EQ(created, (std::vector<std::string>{"type=0x200 tpl=16", "type=0x200 tpl=16",
                                               "type=0x200 tpl=16", "type=0x200 tpl=16",
                                               "type=0x204 tpl=8", "type=0x203 tpl=8"}));
  // ... and their notify functions run there.
  size_t from = machine_.trace().size();
  for (const char* name :
       {kProtocolArrivalOnly, kProtocolCodecVerb, kProtocolSettingsTrigger, kProtocolConfigItem}) {
    Arrive(name);
  }
  dxe_->SignalReadyToBoot();
  dxe_->SignalLegacyBoot();
  std::vector<std::string> levels;
  for (size_t i = from; i < machine_.trace().size(); i++) {
    const TraceEntry& e = machine_.trace().entries()[i];
    if (e.kind == TraceKind::kEvent && e.name == "EventNotify") {
      levels.push_back(e.args.substr(e.args.find("tpl=")));
    }
  }
  EXPECT_EQ(levels,
            (std::vector<std::string>{"tpl=16", "tpl=16", "tpl=16", "tpl=16", "tpl=8", "tpl=8"}));
}

TEST_F(BoardDxeTest, EntrySavesTheServiceTablesOnce) {
  Start();
  auto entry = Function<EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*)>("BoardDxeEntry");
  // A second call with another table changes nothing: the driver keeps using the first.
  EFI_SYSTEM_TABLE other = *dxe_->system_table();
  other.BootServices = nullptr;
  other.RuntimeServices = nullptr;
  {
    Machine::Context context(machine_, "board_dxe", false);
    EXPECT_EQ(entry(nullptr, &other), EFI_SUCCESS);
  }
  Arrive(kProtocolSettingsTrigger);
  EXPECT_GE(board_.chipset->writes(), 1u);
}

}  // namespace
}  // namespace sim
