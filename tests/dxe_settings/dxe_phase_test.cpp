// A whole DXE phase on the board as shipped: the platform protocols present at start, the drivers
// in the scenario's order (hwmon_smm with its SMM second pass), the platform protocols arriving
// after board_dxe started, then ready-to-boot. What board_dxe leaves on the board, and the 12 V
// probe limits that its software SMI 0x88 makes hwmon_smm set.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "common/mailbox.h"
#include "dxe_settings/board_dxe_protocols.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/platform/platform_providers.h"
#include "sim/platform/smbus_hc_protocol.h"
#include "sim/scenario.h"
#include "sim/smm/registrar.h"
#include "sim/smm/smbios_table.h"
#include "sim/smm/smm_core.h"

namespace sim {
namespace {

constexpr uint16_t k12VoltProbeHandle = 19;

class DxePhaseTest : public ::testing::Test {
 protected:
  DxePhaseTest() : scenario_(DefaultScenario()) {}

  // Builds the board and runs the DXE phase the scenario describes, up to the drivers and the
  // protocol arrivals; the boot events are the test's.
  void RunDrivers() {
    board_ = InstallBoard(machine_, scenario_);
    InstallBoardSmbiosTable(machine_);
    dxe_ = std::make_unique<DxeCore>(machine_);
    smm_ = std::make_unique<SmmCore>(machine_, *dxe_);
    smbus_hc_ = std::make_unique<SmbusHcProtocol>(machine_, *board_.bus);
    registrar_a_ =
        std::make_unique<RegistrarProvider>(machine_, *dxe_, RegistrarProvider::Which::kA);
    registrar_b_ =
        std::make_unique<RegistrarProvider>(machine_, *dxe_, RegistrarProvider::Which::kB);
    providers_ = std::make_unique<PlatformProviders>(machine_, *dxe_, scenario_);

    for (const std::string& name : scenario_.dxe.protocols_at_start) Install(name);
    for (const std::string& module : scenario_.dxe.load_order) {
      EFI_HANDLE image = dxe_->LoadImage(module);
      EXPECT_EQ(dxe_->StartImage(image), EFI_SUCCESS) << module;
    }
    for (const std::string& name : scenario_.dxe.protocol_arrivals) Install(name);
  }

  void Install(const std::string& name) {
    if (PlatformProviders::Provides(name)) {
      providers_->Install(name);
    } else if (name == kProtocolRegistrarA) {
      registrar_a_->Install();
    } else if (name == kProtocolRegistrarB) {
      registrar_b_->Install();
    } else if (name == kProtocolSmbusHc) {
      dxe_->InstallProtocol(gEfiSmbusHcProtocolGuid, smbus_hc_->interface());
    } else {
      ASSERT_TRUE(smm_->InstallProtocol(name)) << name;
    }
  }

  uint8_t Mailbox(uint64_t address) const {
    return static_cast<uint8_t>(machine_.PeekMem(address, 1));
  }

  // Hardware accesses board_dxe made that no device claimed.
  size_t BoardDxeStrays() const {
    size_t count = 0;
    for (const TraceEntry& entry : machine_.trace().Strays()) {
      if (machine_.trace().ImageName(entry.image) == "board_dxe") ++count;
    }
    return count;
  }

  // Codec-3 configuration values sent, by node.
  static std::map<uint8_t, uint32_t> RowValues(const CodecTableSent& table) {
    std::map<uint8_t, uint32_t> values;
    for (size_t i = 0; i + 3 < table.verbs.size(); i += 4) {
      uint32_t value = 0;
      for (size_t k = 0; k < 4; ++k) value |= uint32_t{table.verbs[i + k].payload} << (8 * k);
      values[table.verbs[i].node] = value;
    }
    return values;
  }

  // Ready-to-boot: the SMBus byte, software SMI 0x88, and the 12 V limits hwmon_smm sets in SMM.
  void ExpectReadyToBootSetsTheLimits() {
    std::optional<SmbiosProbe> before = ReadSmbiosProbe(machine_, k12VoltProbeHandle);
    ASSERT_TRUE(before.has_value());
    EXPECT_NE(before->maximum, 12600);
    dxe_->SignalReadyToBoot();
    EXPECT_EQ(board_.device_4f->Get(0xDB), 0x96);
    EXPECT_EQ(board_.apm->control(), 0x88);
    std::optional<SmbiosProbe> after = ReadSmbiosProbe(machine_, k12VoltProbeHandle);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->maximum, 12600);
    EXPECT_EQ(after->minimum, 11400);
    // The limits were written by hwmon_smm in SMM, within board_dxe's write of port 0xB2: after
    // that write is recorded and before board_dxe's handler closes its event.
    const auto& entries = machine_.trace().entries();
    auto by = [this](const TraceEntry& e, const char* image) {
      return machine_.trace().ImageName(e.image) == image;
    };
    size_t smi_write = entries.size();
    size_t close = entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      const TraceEntry& e = entries[i];
      if (e.kind == TraceKind::kPortWrite && e.address == 0xB2 && e.value == 0x88 &&
          by(e, "board_dxe")) {
        smi_write = i;
      }
      if (e.kind == TraceKind::kService && e.name == "CloseEvent" && by(e, "board_dxe")) close = i;
    }
    ASSERT_LT(smi_write, close);
    ASSERT_LT(close, entries.size());
    const uint64_t maximum_field = after->address + 0x06;
    bool written_in_smm = false;
    for (size_t i = smi_write; i < close; ++i) {
      const TraceEntry& e = entries[i];
      if (e.kind == TraceKind::kMemWrite && e.address == maximum_field && e.in_smm &&
          by(e, "hwmon_smm")) {
        written_in_smm = true;
      }
    }
    EXPECT_TRUE(written_in_smm);
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  Scenario scenario_;
  BoardDevices board_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<SmbusHcProtocol> smbus_hc_;
  std::unique_ptr<RegistrarProvider> registrar_a_;
  std::unique_ptr<RegistrarProvider> registrar_b_;
  std::unique_ptr<PlatformProviders> providers_;
};

TEST_F(DxePhaseTest, BoardAsShipped) {
  scenario_.mailbox.bytes[MAILBOX_ALARM_SETTING] = 0x3C;
  RunDrivers();

  // The shipped "Setup" asks for nothing: flags off, inversions on, alarm untouched.
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 0);
  EXPECT_EQ(Mailbox(MAILBOX_PM1_EDIT), 0);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FE), 1);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FF), 1);
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), 0x3C);
  EXPECT_TRUE(machine_.trace().PortAccesses(0x70).empty());
  EXPECT_EQ(board_.chipset->value(), ChipsetRegister::kResetValue | 0x3CFF);
  EXPECT_EQ(providers_->config_item().calls().size(), 3u);
  EXPECT_TRUE(providers_->config_item().Writes().empty());
  EXPECT_TRUE(providers_->setup_action().calls().empty());

  // The query reports the codec-3 table wanted and no jacks: both tables, codec 3 first.
  const auto& tables = providers_->codec_verb().tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].vendor_device_id, 0x80862805u);
  EXPECT_EQ(tables[1].vendor_device_id, 0x10EC0662u);
  EXPECT_EQ(tables[0].verbs.size(), 16u);
  EXPECT_EQ(tables[1].verbs.size(), 40u);
  EXPECT_EQ(RowValues(tables[0])[0x05], 0x58560010u);

  const uint16_t pm1 = board_.pm->pm1_enable();
  ExpectReadyToBootSetsTheLimits();
  EXPECT_EQ(board_.pm->pm1_enable(), pm1);  // 0x4F6 is 0
  EXPECT_EQ(BoardDxeStrays(), 0u);
}

TEST_F(DxePhaseTest, UserSettingsOnTheShippedBoard) {
  scenario_.setup.bytes = {
      {28, 1},  {30, 6},     {31, 30},    {32, 15},            // wake alarm 06:30:15
      {208, 1}, {77, 1},     {79, 0},                          // mailbox flags
      {80, 1},  {163, 2},    {81, 1},                          // PM1 edit at boot
      {201, 2}, {203, 1},    {204, 1},    {207, 3},            // items 0x01010001, 0x08010002
      {170, 1}, {171, 0x44}, {172, 0x55}, {173, 1}, {179, 1},  // items 0x09010001, 0x09010101
      {219, 1}};                                               // setup action
  scenario_.codec.query_flags = 0x28;                          // codec-3 table, jack on node 0x06
  RunDrivers();

  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4F2), 1);
  EXPECT_EQ(Mailbox(MAILBOX_PM1_EDIT), 1);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FE), 1);
  EXPECT_EQ(Mailbox(MAILBOX_SETUP_FLAG_4FF), 0);
  EXPECT_EQ(Mailbox(MAILBOX_ALARM_SETTING), 1);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_HOURS_ALARM), 0x06);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_MINUTES_ALARM), 0x30);
  EXPECT_EQ(board_.cmos->Get(RTC_REG_SECONDS_ALARM), 0x15);
  EXPECT_EQ(board_.chipset->value(), ChipsetRegister::kResetValue | 0x3CFF);
  ASSERT_EQ(providers_->setup_action().calls().size(), 1u);
  EXPECT_EQ(providers_->setup_action().calls()[0].value, 2);

  // Config items: each write as the store now holds it.
  auto writes = providers_->config_item().Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].item, CONFIG_ITEM_01010001);
  EXPECT_EQ(writes[0].bytes[8], 0x16);  // 0x18: bit 3 cleared, bits 1 and 2 set
  EXPECT_EQ(writes[1].item, CONFIG_ITEM_08010002);
  EXPECT_EQ(writes[1].bytes[0], 0xB3);  // bit 7 kept, bits 0 and 1, bits 6:4 = 3
  EXPECT_EQ(writes[2].item, CONFIG_ITEM_09010001);
  EXPECT_EQ(std::vector<uint8_t>(writes[2].bytes.begin(), writes[2].bytes.begin() + 3),
            std::vector<uint8_t>({0xE1, 0x44, 0x55}));
  EXPECT_EQ(writes[3].item, CONFIG_ITEM_09010101);
  EXPECT_EQ(writes[3].bytes, std::vector<uint8_t>({1, 0x32}));

  const auto& tables = providers_->codec_verb().tables();
  ASSERT_EQ(tables.size(), 2u);
  std::map<uint8_t, uint32_t> codec3 = RowValues(tables[0]);
  EXPECT_EQ(codec3[0x05], 0x58560010u);
  EXPECT_EQ(codec3[0x06], 0x18560020u);
  EXPECT_EQ(codec3[0x07], 0x58560030u);

  board_.pm->set_pm1_enable(0x0521);
  ExpectReadyToBootSetsTheLimits();
  EXPECT_EQ(board_.pm->pm1_enable(), 0x0401);
  EXPECT_EQ(BoardDxeStrays(), 0u);
}

}  // namespace
}  // namespace sim
