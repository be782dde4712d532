// A push boot followed by a normal boot. The variable store persists between them through an
// efivarfs directory, and the settings device and the CMOS keep their contents across the reset, as
// the board's standby-powered parts do. The mailbox is plain RAM and is set again for each boot.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sync_boot.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fields(const Variable& setup) {
  return Bytes(setup.data.begin() + SETUP_SETTINGS_REG_04,
               setup.data.begin() + SETUP_SETTINGS_REG_0B + 1);
}

TEST(TwoBootsTest, PushThenNormalRun) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("board-sync-two-boots-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);

  // The setup program changed the eight settings and asked for a push.
  const Bytes user = {1, 2, 1, 0, 1, 0, 0x80, 0x7F};
  Scenario scenario = SyncScenario(/*gpio48_high=*/true);
  scenario.cmos.extended[CMOS_SETUP_PUSH_FLAG] = 1;
  for (size_t i = 0; i < user.size(); i++)
    scenario.setup.bytes[SETUP_SETTINGS_REG_04 + i] = user[i];
  scenario.setup.bytes[100] = 0xAB;  // a byte the driver must carry through both boots
  const uint8_t old_device[] = {0, 0, 0, 1, 0, 1, 0x10, 0x20};
  for (size_t i = 0; i < 8; i++)
    scenario.devices.settings_registers[kMirroredRegisters[i]] = old_device[i];
  scenario.devices.settings_registers[kRegister03] = 3;
  scenario.mailbox.bytes[MAILBOX_BOARD_STATUS] = 5;

  nlohmann::json settings_state, cmos_state;
  {
    SyncBoot push(scenario);
    EXPECT_EQ(push.Run(), EFI_SUCCESS);
    EXPECT_TRUE(push.RegistersRead().empty());
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(push.Register(kMirroredRegisters[i]), user[i]);
    EXPECT_EQ(push.board().settings->WriteCount(kRegister03), 0u);
    EXPECT_EQ(push.PushFlag(), 0);
    push.board().variables->SaveDirectory(dir.string());
    // Something outside the firmware changes one register of the device before the next boot.
    push.board().settings->Set(0x0A, 0x99);
    settings_state = push.board().settings->Save();
    cmos_state = push.board().cmos->Save();
  }

  // The stored record as efivarfs holds it: attributes 7, then the 309 bytes.
  {
    std::ifstream in(dir / VariableStore::FileName(SETUP_VARIABLE_NAME, gSetupVariableGuid),
                     std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(file.size(), 4 + SETUP_RECORD_SIZE);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 4), (Bytes{7, 0, 0, 0}));
    EXPECT_EQ(file[4 + SETUP_BOARD_STATUS], 5);
  }

  Scenario next = SyncScenario(/*gpio48_high=*/false);
  next.setup.present = false;  // "Setup" comes from the directory
  next.mailbox.bytes[MAILBOX_BOARD_STATUS] = 0x01;
  SyncBoot normal(next);
  normal.board().variables->LoadDirectory(dir.string());
  normal.board().settings->Load(settings_state);
  normal.board().cmos->Load(cmos_state);
  EXPECT_EQ(normal.Run(), EFI_SUCCESS);

  EXPECT_EQ(normal.RegistersRead().size(), 9u);
  EXPECT_EQ(normal.PushFlag(), 0);
  auto setup = normal.Setup();
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(Fields(*setup), (Bytes{1, 2, 1, 0, 1, 0, 0x99, 0x7F}));
  EXPECT_EQ(setup->data[SETUP_BOARD_STATUS], 16);
  EXPECT_EQ(setup->data[100], 0xAB);
  EXPECT_EQ(normal.Register(0x0A), 0x99);
  EXPECT_EQ(normal.Register(kRegister03), 3);
  EXPECT_EQ(normal.board().settings->WriteCount(kRegister03), 1u);  // R3 of 3 is written back
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
