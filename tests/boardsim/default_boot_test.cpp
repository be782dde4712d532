// The board as shipped, booted once: the report against what the board's firmware is meant to do
// with this board (platform id 1, host bridge 0x0100, an all-zero 309-byte "Setup", temperature
// target 100), worked out here from the board's tables rather than taken from a run.
#include <map>
#include <set>

#include "boardsim_test_util.h"
#include "sim/scenario.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

class DefaultBoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { report_ = new json(BootReport()); }
  static void TearDownTestSuite() { delete report_; }
  const json& r() { return *report_; }
  static json* report_;
};
json* DefaultBoot::report_ = nullptr;

TEST_F(DefaultBoot, EverythingRanAndNothingStrayed) {
  EXPECT_EQ(r()["missing"], json::array());
  EXPECT_EQ(r()["strays"], 0);
  EXPECT_EQ(r()["pool_blocks_outstanding"], 0);
  for (const auto& driver : r()["dxe_drivers"]) EXPECT_EQ(driver["status"], "EFI_SUCCESS");
}

TEST_F(DefaultBoot, BoardClaimedByPeiAndDxeButNotBySmm) {
  EXPECT_EQ(r()["detected"]["board_pei"]["claimed"], true);
  EXPECT_EQ(r()["detected"]["board_pei"]["hook"], 0);
  EXPECT_EQ(r()["detected"]["board_dxe"]["claimed"], true);
  EXPECT_EQ(r()["detected"]["hwmon_smm"]["claimed"], false);
  // HookIndex 0, Flags SmbusInitRequested, Setup bytes 209 and 210 (both 0), two zero bytes.
  EXPECT_EQ(r()["board_info_ppi"], "000000000001000000000000");
}

TEST_F(DefaultBoot, PolicyHobsCarrySetupDerivedValues) {
  // Platform policy, Setup read and all zero: only the header, the 1024 and byte 11's fixed bits.
  std::vector<uint8_t> platform = Bytes(r()["hobs"]["platform_policy"]);
  ASSERT_GE(platform.size(), 151u);
  std::vector<uint8_t> expected_platform(151, 0);
  expected_platform[0] = 0x09, expected_platform[1] = 0x01, expected_platform[2] = 0x03;
  expected_platform[9] = 0x04;  // 0x0400 at offset 8
  expected_platform[11] = 0x05;
  EXPECT_EQ(std::vector<uint8_t>(platform.begin(), platform.begin() + 151), expected_platform);

  // Chipset policy: header with "Setup applied", constants, the LPC bridge identity of the
  // scenario, the six port bytes, the constants written only with Setup, and the callback address.
  std::vector<uint8_t> chipset = Bytes(r()["hobs"]["chipset_policy"]);
  ASSERT_GE(chipset.size(), 122u);
  const sim::Scenario defaults = sim::DefaultScenario();
  std::vector<uint8_t> expected_chipset(122, 0);
  expected_chipset[0] = 0x0B, expected_chipset[1] = 0x01, expected_chipset[2] = 0x03;
  expected_chipset[4] = 1;
  expected_chipset[9] = 0xC0;
  expected_chipset[12] = defaults.pci.lpc_device_id & 0xFF;
  expected_chipset[13] = defaults.pci.lpc_device_id >> 8;
  expected_chipset[14] = defaults.pci.lpc_revision_id;
  for (int k = 21; k <= 26; k++) expected_chipset[k] = 0x01;
  expected_chipset[27] = 0x45, expected_chipset[29] = 0x45;
  expected_chipset[31] = 1, expected_chipset[35] = 1;
  // Bytes 118-121 hold the callback's load address, which differs per run: the report zeroes them
  // and says only that they were set.
  EXPECT_EQ(std::vector<uint8_t>(chipset.begin(), chipset.begin() + 122), expected_chipset);
  const json& callback = r()["hob_fields"]["chipset_policy"].back();
  EXPECT_EQ(callback["offset"], 118);
  EXPECT_EQ(callback["set"], true);

  // Tagged policy over zeroed HOB memory, Setup read and all zero.
  std::vector<uint8_t> tagged = Bytes(r()["hobs"]["tagged_policy"]);
  ASSERT_GE(tagged.size(), 26u);
  std::vector<uint8_t> expected_tagged(26, 0);
  expected_tagged[0] = 0x5F, expected_tagged[1] = 0x45, expected_tagged[2] = 0x4D,
  expected_tagged[3] = 0x5F;
  EXPECT_EQ(std::vector<uint8_t>(tagged.begin(), tagged.begin() + 26), expected_tagged);
}

// The decoded rows under each HOB read their bytes little-endian, as firmware does: the platform
// policy header 0x00030109, the constant 1024, the chipset flags word with bits 15:14 set and the
// LPC bridge's device id. Every other multi-byte row agrees with the bytes above it the same way.
TEST_F(DefaultBoot, HobFieldValuesAreLittleEndian) {
  auto value_at = [&](const char* hob, int offset) -> json {
    for (const json& field : r()["hob_fields"][hob]) {
      if (field["offset"] == offset) return field.value("value", json());
    }
    return json();
  };
  const sim::Scenario defaults = sim::DefaultScenario();
  EXPECT_EQ(value_at("platform_policy", 0), 0x00030109u);
  EXPECT_EQ(value_at("platform_policy", 8), 1024u);
  EXPECT_EQ(value_at("chipset_policy", 0), 0x0003010Bu);
  EXPECT_EQ(value_at("chipset_policy", 8), 0x0000C000u);
  EXPECT_EQ(value_at("chipset_policy", 12), defaults.pci.lpc_device_id);
  EXPECT_EQ(value_at("tagged_policy", 0), 0x5F4D455Fu);
  for (const char* hob : {"platform_policy", "chipset_policy", "tagged_policy"}) {
    const std::vector<uint8_t> bytes = Bytes(r()["hobs"][hob]);
    for (const json& field : r()["hob_fields"][hob]) {
      if (!field.contains("value") || field["value"].is_null()) continue;
      const size_t offset = field["offset"], size = field["size"];
      ASSERT_LE(offset + size, bytes.size());
      uint32_t expected = 0;
      for (size_t b = 0; b < size; b++) expected |= uint32_t{bytes[offset + b]} << (8 * b);
      EXPECT_EQ(field["value"], expected) << hob << " offset " << offset;
    }
  }
}

// Each HOB's data is as long as board_pei asked for (175, 146 and 50 bytes with the 24-byte
// header); the core's rounding up to 8 bytes is reported apart, as zero padding.
TEST_F(DefaultBoot, HobDataIsWhatTheModuleAskedForAndPaddingIsApart) {
  const struct {
    const char* key;
    size_t data;
    size_t padding;
  } cases[] = {{"platform_policy", 151, 1}, {"chipset_policy", 122, 6}, {"tagged_policy", 26, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Bytes(r()["hobs"][c.key]).size(), c.data);
    ASSERT_FALSE(r()["hob_padding"][c.key].is_null());
    EXPECT_EQ(Bytes(r()["hob_padding"][c.key]), std::vector<uint8_t>(c.padding, 0));
  }
}

TEST_F(DefaultBoot, GpioTableAppliedToZeroedRegisters) {
  const std::map<std::string, uint32_t> expected = {
      {"0x480", 0x410000FD}, {"0x484", 0x000000C0}, {"0x48C", 0x41000000}, {"0x4AC", 0x00000000},
      {"0x4B0", 0x020100CF}, {"0x4B4", 0x000100CC}, {"0x4B8", 0x02000003}, {"0x4C0", 0x000001F0},
      {"0x4C4", 0x00000180}, {"0x4C8", 0x000000F0}, {"0x4E0", 0x00000000}, {"0x4E4", 0x00000000},
      {"0x4E8", 0x00000000}};
  for (const auto& [port, value] : expected) {
    EXPECT_EQ(r()["gpio_before"][port], 0u) << port;
    EXPECT_EQ(r()["gpio"][port], value) << port;
  }
}

// The hardware monitor's initialisation records (bank, register, value) for T = 100, X = 0, M = 0,
// V = 0: e = 99, step 5, m = e + 0; level set 35, 60, 85, 102.
std::vector<std::array<uint8_t, 3>> HwMonitorRecords() {
  const uint8_t e = 99, s = 5, m = 99, t = 100;
  const uint8_t l1 = 35, l2 = 60, l3 = 85, l4 = 102;
  return {{0, 0xFC, 0x80},
          {0, 0x70, 0x0C},
          {0, 0x60, 0x0C},
          {0, 0x61, 0x0C},
          {0, 0x68, 0x44},
          {0, 0x64, 0x21},
          {0, 0x22, 0x7D},
          {0, 0x23, 0x03},
          {0, 0x24, 0x03},
          {0, 0x25, 0x03},
          {0, 0x80, e},
          {0, 0x81, uint8_t(e + s)},
          {0, 0x82, uint8_t(e + 2 * s)},
          {0, 0x83, m},
          {0, 0x84, 0x78},
          {0, 0x85, l1},
          {0, 0x86, l2},
          {0, 0x87, l3},
          {0, 0x88, l4},
          {0, 0x90, e},
          {0, 0x91, uint8_t(e + s)},
          {0, 0x92, uint8_t(e + 2 * s)},
          {0, 0x93, m},
          {0, 0x94, 0x78},
          {0, 0x95, l1},
          {0, 0x96, l2},
          {0, 0x97, l3},
          {0, 0x98, l4},
          {0, 0x74, 0x00},
          {0, 0x75, 0x00},
          {0, 0x77, 0x01},
          {0, 0x63, 0x6F},
          {0, 0x6D, 0x08},
          {0, 0x6E, 0x05},
          {0, 0x6F, 0x05},
          {1, 0x01, 0x91},
          {1, 0x02, 0x02},
          {1, 0x03, 0x30},
          {1, 0x04, 0x01},
          {1, 0x09, t},
          {1, 0x0A, t},
          {1, 0x00, 0x81},
          {0, 0x00, 0x00}};
}

TEST_F(DefaultBoot, PeiProgramsTheSmbusDevicesInOrder) {
  struct Write {
    int address, command, operation;
    std::string data;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> expected = {{0x69, 0x00, 9, "3583fffffc0000260325fd560d"}};
  char byte[3];
  for (const auto& [bank, reg, value] : HwMonitorRecords()) {
    std::snprintf(byte, sizeof(byte), "%02x", bank);
    expected.push_back({0x28, 0x00, 5, byte});
    std::snprintf(byte, sizeof(byte), "%02x", value);
    expected.push_back({0x28, reg, 5, byte});
  }
  for (auto [reg, value] :
       {std::pair{0x7F, 0x3A}, {0x7F, 0xC4}, {0x64, 0x20}, {0x64, 0x00}, {0x7F, 0xED}}) {
    std::snprintf(byte, sizeof(byte), "%02x", value);
    expected.push_back({0x21, reg, 5, byte});
  }
  std::vector<Write> seen;
  for (const auto& t : r()["smbus_transactions"]) {
    if (t["phase"] != "pei") continue;
    EXPECT_EQ(t["via"], "ppi");
    std::string data = t["data"];
    for (auto& c : data) c = static_cast<char>(std::tolower(c));
    seen.push_back({t["address"], t["command"], t["operation"], data});
  }
  EXPECT_EQ(seen.size(), 92u);
  EXPECT_TRUE(seen == expected);

  // The monitor keeps what was written; bank 0 is selected at the end.
  for (const auto& [bank, reg, value] : HwMonitorRecords()) {
    if (reg == 0x00) continue;
    char key[8];
    std::snprintf(key, sizeof(key), "0x%02X", reg);
    EXPECT_EQ(r()["hwmon_registers"][std::to_string(bank)][key], value) << int(bank) << " " << key;
  }
  EXPECT_EQ(r()["hwmon_bank_select"], 0);

  // A 10 ms pulse: 35800 PM-timer ticks at 3.579545 MHz, plus the bus time of the write that ends
  // it.
  double pulse = r()["aux_pulse_us"];
  EXPECT_GE(pulse, 35800 / 3.579545);
  EXPECT_LT(pulse, 35800 / 3.579545 + 500);
}

// Four verbs per 32-bit setting: (codec << 28) | (node << 20) | ((verb + k) << 8) | byte k.
std::vector<uint32_t> Expand(uint32_t codec,
                             std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> rows) {
  std::vector<uint32_t> verbs;
  for (auto [node, verb, value] : rows) {
    for (uint32_t k = 0; k < 4; k++) {
      verbs.push_back(codec << 28 | node << 20 | (verb + k) << 8 | ((value >> (8 * k)) & 0xFF));
    }
  }
  return verbs;
}

TEST_F(DefaultBoot, BoardDxeAppliesSetupAndSendsBothCodecTables) {
  // Setup bytes 208, 80, 79, 77 are 0: 0x4F2 = 0, 0x4F6 = 0, 0x4FE = 1, 0x4FF = 1; byte 28 = 0:
  // no RTC alarm and no 0x4E0.
  json mailbox = json::array();
  for (auto [address, value] : {std::pair{0x4F2, 0}, {0x4F6, 0}, {0x4FE, 1}, {0x4FF, 1}}) {
    mailbox.push_back({{"address", address}, {"value", value}});
  }
  EXPECT_EQ(r()["board_dxe"]["mailbox_writes"], mailbox);
  EXPECT_EQ(r()["board_dxe"]["rtc_writes"], json::array());
  EXPECT_EQ(r()["chipset_register"], r()["chipset_register_before"].get<int>() | 0x3CFF);
  EXPECT_EQ(r()["config_item_writes"], json::array());  // bytes 201, 24, 203, 170 are 0

  // The query answers bit 3 only: codec 3's table goes first, its pins still unconnected.
  const uint32_t kConfig = 0x71C, kSubsystem = 0x720;
  auto codec3 = Expand(3, {{0x01, kSubsystem, 0x80862805},
                           {0x05, kConfig, 0x58560010},
                           {0x06, kConfig, 0x58560020},
                           {0x07, kConfig, 0x58560030}});
  auto codec0 = Expand(0, {{0x14, kConfig, 0x01014110},
                           {0x15, kConfig, 0x411111F0},
                           {0x16, kConfig, 0x411111F0},
                           {0x18, kConfig, 0x01A19930},
                           {0x19, kConfig, 0x411111F0},
                           {0x1A, kConfig, 0x0181313F},
                           {0x1B, kConfig, 0x411111F0},
                           {0x1C, kConfig, 0x411111F0},
                           {0x1D, kConfig, 0x40120601},
                           {0x1E, kConfig, 0x99430120}});
  const json& tables = r()["codec_tables_sent"];
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["vendor_device_id"], 0x80862805u);
  EXPECT_EQ(tables[0]["rows"], 4);
  EXPECT_EQ(tables[0]["verbs"].get<std::vector<uint32_t>>(), codec3);
  EXPECT_EQ(tables[1]["vendor_device_id"], 0x10EC0662u);
  EXPECT_EQ(tables[1]["rows"], 10);
  EXPECT_EQ(tables[1]["verbs"].get<std::vector<uint32_t>>(), codec0);
  EXPECT_EQ(codec0.front(), 0x01471C10u);
  EXPECT_EQ(codec0.back(), 0x01E71F99u);
}

TEST_F(DefaultBoot, SyncIsANormalRunThatStoresSetup) {
  const json& sync = r()["smbus_sync"];
  EXPECT_EQ(sync["run"], "normal");
  // The device's registers are 0, so the fields copy 0 and go back; register 0x03 (0) is not
  // written.
  json writes = json::array();
  for (int reg : {0x04, 0x05, 0x06, 0x07, 0x08, 0x0D, 0x0A, 0x0B}) {
    writes.push_back({{"register", reg}, {"value", 0}});
  }
  EXPECT_EQ(sync["register_writes"], writes);
  EXPECT_EQ(sync["setup_changed"], json::object());
  // GPIO 48 reads 0 and mailbox 0x4FC has bit 0 clear: byte 238 unchanged.
  EXPECT_EQ(sync["byte_238"]["after"], 0);
  EXPECT_EQ(Bytes(r()["setup_stored"]).size(), 309u);
}

TEST_F(DefaultBoot, BootEventAndProbeRefreshSmis) {
  const json& smis = r()["smis"];
  ASSERT_EQ(smis.size(), 2u);
  EXPECT_EQ(smis[0]["command"], 0x88);
  EXPECT_EQ(smis[0]["raised_by"], "board_dxe");
  EXPECT_EQ(smis[0]["phase"], "ready_to_boot");
  EXPECT_EQ(smis[1]["command"], 0x77);
  EXPECT_EQ(smis[1]["phase"], "runtime");
  for (const auto& smi : smis) EXPECT_EQ(smi["handlers"], json::array({"hwmon_smm"}));

  // Ready-to-boot: mailbox 0x4F6 is 0, so PM1 enable is left alone; one byte to device 0x4F.
  EXPECT_EQ(r()["pm1_enable"], r()["pm1_enable_before"]);
  int device_4f_writes = 0;
  std::vector<int> runtime_reads;
  for (const auto& t : r()["smbus_transactions"]) {
    if (t["address"] == 0x4F) {
      device_4f_writes++;
      EXPECT_EQ(t["command"], 0xDB);
      EXPECT_EQ(t["data"], "96");
    }
    if (t["phase"] == "runtime") {
      EXPECT_EQ(t["address"], 0x28);
      EXPECT_EQ(t["via"], "host");
      EXPECT_EQ(t["smm"], true);
      runtime_reads.push_back(t["command"]);
    }
  }
  EXPECT_EQ(device_4f_writes, 1);
  // The temperature for the mailbox, then the eight readings.
  EXPECT_EQ(runtime_reads, (std::vector<int>{0x06, 0x0A, 0x0F, 0x09, 0x0F, 0x0D, 0x0F, 0x0E, 0x0F,
                                             0x10, 0x13, 0x11, 0x13, 0x06, 0x01}));
}

TEST_F(DefaultBoot, ProbesHoldTheMonitorReadings) {
  const json& bank0 = r()["hwmon_registers"]["0"];
  auto reg = [&](const char* key) { return bank0[key].get<uint32_t>(); };
  uint32_t low = reg("0x0F") >> 6;
  uint32_t fan_low = reg("0x13") >> 3;
  const std::map<int, std::pair<uint32_t, int>> expected = {
      {13, {(reg("0x0A") * 4 + low) * 2, 0x63}},
      {16, {(reg("0x09") * 4 + low) * 4, 0x67}},
      {19, {(reg("0x0D") * 4 + low) * 32, 0x67}},
      {22, {(reg("0x0E") * 4 + low) * 4, 0x67}},
      {28, {1350000 / (reg("0x10") * 32 + fan_low), 0x63}},
      {34, {1350000 / (reg("0x11") * 32 + fan_low), 0x63}},
      {25, {reg("0x06") * 10, 0x63}},
      {31, {reg("0x01") * 10, 0x67}}};
  for (const auto& [handle, value_status] : expected) {
    const json& probe = r()["smbios_probes"][std::to_string(handle)];
    ASSERT_FALSE(probe.is_null()) << handle;
    EXPECT_EQ(probe["value"], value_status.first) << handle;
    EXPECT_EQ(probe["status"], value_status.second) << handle;
    EXPECT_EQ(probe["dmidecode"]["Status"], "OK") << handle;
  }
  // Software SMI 0x88 at ready-to-boot set the 12 V limits.
  EXPECT_EQ(r()["smbios_probes"]["19"]["maximum"], 12600);
  EXPECT_EQ(r()["smbios_probes"]["19"]["minimum"], 11400);
  EXPECT_EQ(r()["smbios_probes"]["19"]["dmidecode"]["Maximum Value"], "12.600 V");
  // The processor temperature byte: register 0x06, bit 7 clear.
  EXPECT_EQ(Bytes(r()["mailbox"])[0x4F4 - 0x4C0], reg("0x06"));
  // The physical values of the scenario came through the monitor's registers.
  const sim::Scenario defaults = sim::DefaultScenario();
  EXPECT_EQ(r()["smbios_probes"]["25"]["value"], defaults.hwmon.cpu_temp_c * 10);
  EXPECT_EQ(r()["smbios_probes"]["13"]["value"], defaults.hwmon.vcore_mv);
}

TEST_F(DefaultBoot, TimeIsAccountedPerPhase) {
  const json& t = r()["virtual_time_us"];
  double sum = 0;
  for (const char* phase : {"pei", "dxe", "ready_to_boot", "runtime"}) {
    ASSERT_TRUE(t.contains(phase)) << phase;
    EXPECT_GT(t[phase].get<double>(), 0) << phase;
    sum += t[phase].get<double>();
  }
  EXPECT_DOUBLE_EQ(t["total"].get<double>(), sum);
  // PEI holds the 10 ms pulse and 92 SMBus transactions of at least 29 bit times at 100 kHz.
  EXPECT_GT(t["pei"].get<double>(), 10001.0 + 92 * 290.0);
}

}  // namespace
}  // namespace boardsim::testing
