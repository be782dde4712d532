#include "sim/vars/variable_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/setup_record.h"
#include "sim/scenario.h"

namespace sim {
namespace {

TEST(VariableStoreTest, RoundTripThroughAnEfivarfsDirectory) {
  auto dir = std::filesystem::temp_directory_path() / "board-vars-test";
  std::filesystem::remove_all(dir);
  VariableStore store;
  store.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, 7, {1, 2, 3});
  store.Set(u"Volatile", gSetupVariableGuid, 6, {9});
  store.SaveDirectory(dir.string());

  std::ifstream in(dir / "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, (std::vector<char>{7, 0, 0, 0, 1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(dir / "Volatile-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"));

  VariableStore loaded;
  loaded.LoadDirectory(dir.string());
  auto setup = loaded.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->attributes, 7u);
  EXPECT_EQ(setup->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(loaded.size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(VariableStoreTest, SetupFromScenario) {
  Scenario scenario = DefaultScenario();
  scenario.setup.size = 200;
  scenario.setup.fill = 0xFF;
  scenario.setup.bytes[5] = 1;
  VariableStore store;
  SeedSetupVariable(store, scenario);
  auto setup = store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->data.size(), 200u);
  EXPECT_EQ(setup->data[5], 1);
  EXPECT_EQ(setup->data[6], 0xFF);

  scenario.setup.bytes[250] = 1;
  EXPECT_THROW(SeedSetupVariable(store, scenario), std::invalid_argument);
  scenario.setup.bytes.clear();
  scenario.setup.size = VariableStore::kMaxVariableSize + 1;
  EXPECT_THROW(SeedSetupVariable(store, scenario), std::invalid_argument);

  scenario.setup.present = false;
  SeedSetupVariable(store, scenario);
  EXPECT_FALSE(store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid).has_value());
}

TEST(VariableStoreTest, GuidTextRoundTrip) {
  auto guid = VariableStore::ParseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
  ASSERT_TRUE(guid.has_value());
  EXPECT_TRUE(CompareGuid(&*guid, &gSetupVariableGuid));
  EXPECT_FALSE(VariableStore::ParseGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DAZ").has_value());
}

}  // namespace
}  // namespace sim
