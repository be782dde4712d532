// One scenario per main path of a boot: a board the firmware does not claim, no "Setup", a push of
// Setup to the settings device, legacy boot after ready-to-boot, a platform protocol present before
// the drivers, one Setup byte changed, chained boots.
#include "boardsim_test_util.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

int Count(const json& report, const std::string& key,
          const std::function<bool(const json&)>& match) {
  int n = 0;
  for (const auto& item : report[key]) n += match(item) ? 1 : 0;
  return n;
}

struct IdentityCase {
  const char* name;
  std::vector<std::string> overrides;
  bool pei_claims;
  bool dxe_claims;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class BoardIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(BoardIdentity, DecidesWhatEachModuleDoes) {
  const IdentityCase& c = GetParam();
  json r = BootReport(c.overrides);
  ASSERT_EQ(r["missing"], json::array());
  EXPECT_EQ(r["detected"]["board_pei"]["claimed"], c.pei_claims);
  EXPECT_EQ(r["detected"]["board_dxe"]["claimed"], c.dxe_claims);
  EXPECT_EQ(r["detected"]["hwmon_smm"]["claimed"], false);

  int pei_traffic =
      Count(r, "smbus_transactions", [](const json& t) { return t["phase"] == "pei"; });
  if (c.pei_claims) {
    EXPECT_FALSE(r["board_info_ppi"].is_null());
    EXPECT_FALSE(r["hobs"]["chipset_policy"].is_null());
    EXPECT_EQ(pei_traffic, 92);
    EXPECT_EQ(r["gpio"]["0x480"], 0x410000FD);
  } else {
    // No record, no HOB, so no GPIO callback; the SMBus notification finds nothing to forward.
    EXPECT_TRUE(r["board_info_ppi"].is_null());
    for (const char* hob : {"platform_policy", "chipset_policy", "tagged_policy"}) {
      EXPECT_TRUE(r["hobs"][hob].is_null()) << hob;
    }
    EXPECT_EQ(pei_traffic, 0);
    EXPECT_EQ(r["gpio"], r["gpio_before"]);
  }
  if (c.dxe_claims) {
    EXPECT_EQ(r["codec_tables_sent"].size(), 2u);
    EXPECT_NE(r["chipset_register"], r["chipset_register_before"]);
  } else {
    EXPECT_EQ(r["codec_tables_sent"], json::array());
    EXPECT_EQ(r["chipset_register"], r["chipset_register_before"]);
    EXPECT_EQ(r["board_dxe"]["mailbox_writes"], json::array());
  }
  // The boot events run on every board: one byte to device 0x4F and software SMI 0x88.
  EXPECT_EQ(Count(r, "smis", [](const json& s) { return s["command"] == 0x88; }), 1);
  EXPECT_EQ(Count(r, "smbus_transactions", [](const json& t) { return t["address"] == 0x4F; }), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardIdentity,
    ::testing::Values(
        IdentityCase{"ThisBoard", {}, true, true},
        IdentityCase{"OtherPlatformId", {"cpu.platform_id=2"}, false, false},
        IdentityCase{"OtherHostBridge", {"pci.host_bridge_device_id=0x0104"}, false, false},
        // PEI also accepts a low byte of 0x08; the DXE hook only 0x00.
        IdentityCase{"HostBridgeLowByte08", {"pci.host_bridge_device_id=0x0108"}, true, false}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

TEST(BootPaths, WithoutSetupDefaultsApplyAndNothingIsStored) {
  json r = BootReport({"setup.present=false"});
  ASSERT_EQ(r["missing"], json::array());
  EXPECT_EQ(r["detected"]["board_pei"]["claimed"], true);
  EXPECT_EQ(r["board_info_ppi"], "000000000001000000000000");
  // Defaults of the platform policy for Setup not read.
  std::vector<uint8_t> platform = Bytes(r["hobs"]["platform_policy"]);
  EXPECT_EQ(std::vector<uint8_t>(platform.begin(), platform.begin() + 16),
            (std::vector<uint8_t>{0x09, 0x01, 0x03, 0, 0, 0, 0, 0, 0x00, 0x04, 0x10, 0x05, 0x04, 0,
                                  0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(platform.begin() + 42, platform.begin() + 53),
            (std::vector<uint8_t>{0x0B, 0, 0, 0, 0x01, 0, 0, 0x02, 0, 0, 0}));
  std::vector<uint8_t> chipset = Bytes(r["hobs"]["chipset_policy"]);
  EXPECT_EQ(chipset[2], 0x01);  // Setup not applied
  EXPECT_EQ(chipset[18], 0x01);
  EXPECT_EQ(chipset[27], 0x00);  // written only with Setup
  std::vector<uint8_t> tagged = Bytes(r["hobs"]["tagged_policy"]);
  EXPECT_EQ(std::vector<uint8_t>(tagged.begin(), tagged.begin() + 12),
            (std::vector<uint8_t>{0x5F, 0x45, 0x4D, 0x5F, 0x05, 0, 0, 0, 0x01, 0, 0, 0}));
  // board_dxe: only the chipset register; no mailbox byte.
  EXPECT_EQ(r["detected"]["board_dxe"]["claimed"], true);
  EXPECT_EQ(r["board_dxe"]["mailbox_writes"], json::array());
  EXPECT_EQ(r["chipset_register"], r["chipset_register_before"].get<int>() | 0x3CFF);
  // smbus_sync_dxe never stores a record it did not read.
  EXPECT_TRUE(r["setup_stored"].is_null());
}

TEST(BootPaths, OneSetupByteChangesTheMonitorLevelSet) {
  json r = BootReport({"setup.bytes.209=1", "setup.bytes.210=3"});
  EXPECT_EQ(r["board_info_ppi"], "000000000001000001030000");
  // V != 0 selects the second level set; M = 3 lowers e to 100 - 0 - 3 - 1 = 96.
  const json& bank0 = r["hwmon_registers"]["0"];
  EXPECT_EQ(bank0["0x85"], 0);
  EXPECT_EQ(bank0["0x86"], 35);
  EXPECT_EQ(bank0["0x87"], 72);
  EXPECT_EQ(bank0["0x88"], 102);
  EXPECT_EQ(bank0["0x80"], 96);
}

TEST(BootPaths, PushRunWritesSetupToTheSettingsDevice) {
  json r =
      BootReport({"cmos.extended.0xF6=1", "setup.bytes.228=1", "setup.bytes.229=2",
                  "setup.bytes.233=1", "setup.bytes.234=0x5A", "setup.bytes.235=0xA5",
                  "devices.settings.registers.0x04=0", "devices.settings.registers.0x0A=0x11"});
  ASSERT_EQ(r["missing"], json::array());
  const json& sync = r["smbus_sync"];
  EXPECT_EQ(sync["run"], "push");
  EXPECT_EQ(sync["push_flag_now"], 0);
  // Setup is the source: no register of the device is read.
  EXPECT_EQ(Count(r, "smbus_transactions",
                  [](const json& t) {
                    return t["address"] == 0x4E && t["operation_name"] == "read_byte";
                  }),
            0);
  const json& regs = r["settings_device_registers"];
  EXPECT_EQ(regs["0x04"], 1);
  EXPECT_EQ(regs["0x05"], 2);
  EXPECT_EQ(regs["0x0D"], 1);
  EXPECT_EQ(regs["0x0A"], 0x5A);
  EXPECT_EQ(regs["0x0B"], 0xA5);
  EXPECT_FALSE(sync["setup_changed"].contains("228"));
}

TEST(BootPaths, NormalRunCopiesTheDeviceIntoSetup) {
  json r = BootReport({"devices.settings.registers.0x04=1", "devices.settings.registers.0x05=2",
                       "devices.settings.registers.0x03=4", "mailbox.bytes.0x4FC=3",
                       "gpio.inputs.48=1"});
  const json& sync = r["smbus_sync"];
  EXPECT_EQ(sync["run"], "normal");
  EXPECT_EQ(sync["setup_changed"]["228"], json::array({0, 1}));
  EXPECT_EQ(sync["setup_changed"]["229"], json::array({0, 2}));
  // GPIO 48 high and mailbox 0x4FC = 3: byte 238 becomes 3.
  EXPECT_EQ(sync["setup_changed"]["238"], json::array({0, 3}));
  EXPECT_EQ(Bytes(r["setup_stored"])[238], 3);
  // R3 = 4 lies in 1..8: register 0x03 is written back.
  EXPECT_EQ(sync["register_writes"].back(), json({{"register", 3}, {"value", 4}}));
}

TEST(BootPaths, LegacyBootRunsTheBootEventOnceMore) {
  // Ready-to-boot, legacy boot right after it, and a second legacy-boot signal at run time: each
  // event runs once and closes itself, so the second legacy boot finds nothing to run.
  json r =
      BootReport({"runtime.legacy_boot=true", "runtime.events=[\"legacy_boot\", \"smi:0x77\"]"});
  ASSERT_EQ(r["missing"], json::array());
  EXPECT_EQ(Count(r, "smis", [](const json& s) { return s["command"] == 0x88; }), 2);
  EXPECT_EQ(
      Count(r, "smis",
            [](const json& s) { return s["command"] == 0x88 && s["phase"] != "ready_to_boot"; }),
      0);
  EXPECT_EQ(Count(r, "smbus_transactions", [](const json& t) { return t["address"] == 0x4F; }), 2);
  EXPECT_EQ(r["board_dxe"]["software_smis"], json::array({0x88, 0x88}));
}

// An operating-system driver holds the SMBus controller when software SMI 0x77 comes: the handler
// leaves the controller and the probes alone (they keep the producer's values, status Unknown) and
// the mailbox temperature byte is not written; once the driver hands the controller back, the next
// SMI refreshes them.
TEST(BootPaths, AnSmiWhileTheOperatingSystemHoldsTheSmbusLeavesTheProbes) {
  json held = BootReport({"runtime.events=[\"smbus_take\", \"smi:0x77\"]"});
  json freed = BootReport({"runtime.events=[\"smbus_take\", \"smi:0x77\", \"smbus_release\", "
                           "\"smi:0x77\"]"});
  ASSERT_EQ(held["missing"], json::array());
  EXPECT_EQ(held["smbios_probes"]["25"]["value"], 0x8000);
  EXPECT_EQ(held["smbios_probes"]["25"]["status"], 0x43);
  EXPECT_EQ(Count(held, "smbus_transactions", [](const json& t) { return t["address"] == 0x28 &&
                                                                         t["phase"] == "runtime"; }),
            0);
  EXPECT_EQ(freed["smbios_probes"]["25"]["value"], 450);
  EXPECT_EQ(freed["smbios_probes"]["25"]["status"], 0x63);
  EXPECT_EQ(Count(freed, "smbus_transactions", [](const json& t) { return t["address"] == 0x28 &&
                                                                          t["phase"] == "runtime"; }),
            15);
}

TEST(BootPaths, ProtocolPresentAtStartIsNeverForwarded) {
  // The codec protocol found by the entry: no notification, so its tables are never handed over.
  json r = BootReport(
      {"dxe.protocols_at_start=[smbus_hc, smm_base, smm_sw_dispatch, smm_sx_dispatch, "
       "smm_access, setup_action, codec_verb, arrival_only]",
       "dxe.protocol_arrivals=[registrar_a, registrar_b, config_item, settings_trigger]"});
  ASSERT_EQ(r["missing"], json::array());
  EXPECT_EQ(r["codec_tables_sent"], json::array());
  EXPECT_EQ(r["detected"]["board_dxe"]["claimed"], true);  // the settings trigger still arrived
}

TEST(BootPaths, HwmonSmmCallbacksForwardToNoHook) {
  // Both registrars before the drivers: hwmon_smm's second pass registers with both at once.
  json r = BootReport(
      {"dxe.protocols_at_start=[smbus_hc, smm_base, smm_sw_dispatch, smm_sx_dispatch, "
       "smm_access, setup_action, registrar_a, registrar_b]",
       "dxe.protocol_arrivals=[codec_verb, config_item, settings_trigger, arrival_only]"});
  EXPECT_EQ(r["platform_callbacks"]["registrar_a"], json::array({"0xFFFFFFFF"}));
  EXPECT_EQ(r["platform_callbacks"]["registrar_b"], json::array({"0xFFFFFFFF"}));
  EXPECT_EQ(r["platform_callbacks"]["smm_base"], json::array({"EFI_SUCCESS"}));
}

TEST(BootPaths, ChainedBootsSeeWhatTheFirstLeft) {
  // Boot 1 pushes Setup and clears the push flag; boot 2 is a normal run that reads the device
  // back, and board_pei in boot 2 reads the record boot 1 stored.
  auto reports = BootReports({"cmos.extended.0xF6=1", "setup.bytes.228=1", "setup.bytes.209=1",
                              "mailbox.bytes.0x4FC=5", "gpio.inputs.48=1"},
                             2);
  EXPECT_EQ(reports[0]["smbus_sync"]["run"], "push");
  EXPECT_EQ(reports[1]["smbus_sync"]["run"], "normal");
  EXPECT_EQ(reports[1]["boot"], 2);
  EXPECT_EQ(reports[1]["settings_device_registers"]["0x04"], 1);
  EXPECT_EQ(reports[1]["smbus_sync"]["byte_238"]["before"], 5);  // stored by boot 1
  EXPECT_EQ(reports[1]["board_info_ppi"], "000000000001000001000000");
}

// The "before" GPIO values are what ProgramGpios read: a pin configured as a GPIO input shows its
// level in the level register, whatever the output latch holds.
TEST(BootPaths, GpioBeforeIsWhatProgramGpiosRead) {
  // GPIO 48 (bank 1, bit 16) a GPIO input at level 1; the latch of GP_LVL2 holds 0.
  json r = BootReport({"gpio.registers.0x4B0=0x00010000", "gpio.registers.0x4B4=0x00010000",
                       "gpio.registers.0x4B8=0", "gpio.inputs.48=1"});
  EXPECT_EQ(r["gpio_before"]["0x4B8"], 0x00010000u);
  EXPECT_EQ(r["gpio_before"]["0x4B0"], 0x00010000u);
}

// hwmon_smm cannot tell which pass it runs in when InSmm fails: it loads nothing into SMRAM and
// registers nothing, and the boot goes on without its handlers.
TEST(BootPaths, FailingInSmmLeavesHwmonSmmUnloaded) {
  json r = BootReport({"faults.rules=[{service=\"SmmBase.InSmm\",status=\"EFI_DEVICE_ERROR\"}]"});
  json hwmon;
  for (const json& d : r["dxe_drivers"]) {
    if (d["module"] == "hwmon_smm") hwmon = d;
  }
  ASSERT_FALSE(hwmon.is_null()) << r["dxe_drivers"].dump();
  EXPECT_EQ(hwmon["status"], "EFI_DEVICE_ERROR");
  // Software SMI 0x88 from the boot events finds no handler.
  for (const json& smi : r["smis"]) EXPECT_EQ(smi["handlers"], json::array()) << smi.dump();
}

// Every service whose calls a default boot counts in the fault plan is one a rule may name.
TEST(BootPaths, EveryCountedServiceCanBeNamedInARule) {
  BootOptions options;
  options.pei_runner = kPeiRunner;
  BoardSession session(ScenarioWith({}), options);
  session.Boot();
  ASSERT_FALSE(session.machine().faults().calls().empty());
  for (const auto& [service, calls] : session.machine().faults().calls()) {
    EXPECT_TRUE(sim::IsFaultableService(service)) << service;
  }
}

}  // namespace
}  // namespace boardsim::testing
