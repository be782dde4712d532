// The PEI phase on the board as shipped (the default scenario, with its all-zero "Setup"): the
// board-info PPI, the three policy HOBs and the GPIO registers byte for byte, the three SMBus
// devices as they hold their values afterwards, and the handoff restored onto a freshly built
// board.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pei/board_pei.h"
#include "sim/devices/board.h"
#include "sim/pei/pei_phase.h"
#include "sim/scenario.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Data(size_t length, std::map<size_t, uint8_t> bytes) {
  Bytes data(length, 0);
  for (auto [offset, value] : bytes) data.at(offset) = value;
  return data;
}

class DefaultBoardTest : public ::testing::Test {
 protected:
  DefaultBoardTest() : board_(InstallBoard(machine_, DefaultScenario())), phase_(machine_) {}

  Bytes HobData(const EFI_GUID& guid, size_t length) {
    auto hobs = phase_.core().FindGuidHobs(guid);
    EXPECT_EQ(hobs.size(), 1u);
    if (hobs.size() != 1 || hobs[0].data_length < length) return {};
    return Bytes(hobs[0].data, hobs[0].data + length);
  }

  Machine machine_;
  BoardDevices board_;
  PeiPhase phase_;
};

TEST_F(DefaultBoardTest, LeavesTheRecordTheHobsAndTheGpios) {
  const uint16_t gpio_ports[] = {0x480, 0x484, 0x48C, 0x4AC, 0x4B0, 0x4B4, 0x4B8,
                                 0x4C0, 0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8};
  for (uint16_t port : gpio_ports) ASSERT_EQ(board_.gpio->Get(port), 0u) << port;

  phase_.Run();
  EXPECT_EQ(phase_.entry_status(), EFI_SUCCESS);
  ASSERT_EQ(phase_.chipset_status(), std::optional<EFI_STATUS>(EFI_SUCCESS));

  EXPECT_EQ(phase_.BoardInfoPpi(), (Bytes{0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(HobData(gPlatformPolicyHobGuid, 151),
            Data(151, {{0, 0x09}, {1, 0x01}, {2, 0x03}, {9, 0x04}, {11, 0x05}}));

  uint32_t callback = static_cast<uint32_t>(
      reinterpret_cast<uintptr_t>(phase_.image()->Symbol("GpioPolicyCallback")));
  std::map<size_t, uint8_t> chipset = {{0, 0x0B},
                                       {1, 0x01},
                                       {2, 0x03},
                                       {4, 0x01},
                                       {9, 0xC0},
                                       {12, 0x10},
                                       {13, 0x5A},
                                       {14, 0x05},
                                       {27, 0x45},
                                       {29, 0x45},
                                       {31, 0x01},
                                       {35, 0x01},
                                       {118, uint8_t(callback)},
                                       {119, uint8_t(callback >> 8)},
                                       {120, uint8_t(callback >> 16)},
                                       {121, uint8_t(callback >> 24)}};
  for (size_t k = 21; k <= 26; k++) chipset[k] = 0x01;
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid, 122), Data(122, chipset));

  EXPECT_EQ(HobData(gTaggedPolicyHobGuid, 26),
            Data(26, {{0, 0x5F}, {1, 0x45}, {2, 0x4D}, {3, 0x5F}}));

  const std::map<uint16_t, uint32_t> gpio_after = {
      {0x480, 0x410000FD}, {0x484, 0x000000C0}, {0x48C, 0x41000000}, {0x4AC, 0x00000000},
      {0x4B0, 0x020100CF}, {0x4B4, 0x000100CC}, {0x4B8, 0x02000003}, {0x4C0, 0x000001F0},
      {0x4C4, 0x00000180}, {0x4C8, 0x000000F0}, {0x4E0, 0x00000000}, {0x4E4, 0x00000000},
      {0x4E8, 0x00000000}};
  for (auto [port, value] : gpio_after) EXPECT_EQ(board_.gpio->Get(port), value) << port;
}

TEST_F(DefaultBoardTest, SmbusArrivalProgramsTheThreeDevices) {
  phase_.Run();
  EXPECT_EQ(board_.clock_generator->last_block(),
            (Bytes{0x35, 0x83, 0xFF, 0xFF, 0xFC, 0x00, 0x00, 0x26, 0x03, 0x25, 0xFD, 0x56, 0x0D}));
  EXPECT_EQ(board_.clock_generator->block_writes(), 1u);

  // Target 100, offset 0, margin 0, level set 0.
  const std::map<uint8_t, uint8_t> bank0 = {
      {0x80, 99}, {0x81, 104}, {0x82, 109}, {0x83, 99},  {0x84, 0x78}, {0x85, 35},   {0x86, 60},
      {0x87, 85}, {0x88, 102}, {0x90, 99},  {0x91, 104}, {0x92, 109},  {0x93, 99},   {0x94, 0x78},
      {0x95, 35}, {0x96, 60},  {0x97, 85},  {0x98, 102}, {0xFC, 0x80}, {0x70, 0x0C}, {0x6F, 0x05}};
  for (auto [reg, value] : bank0) EXPECT_EQ(board_.hwmon->Get(0, reg), value) << int(reg);
  EXPECT_EQ(board_.hwmon->Get(1, 0x09), 100);
  EXPECT_EQ(board_.hwmon->Get(1, 0x0A), 100);
  EXPECT_EQ(board_.hwmon->Get(1, 0x01), 0x91);
  EXPECT_EQ(board_.hwmon->bank_select(), 0x00);

  ASSERT_TRUE(board_.aux->PulseWidth().has_value());
  EXPECT_GE(*board_.aux->PulseWidth(), Time{10'000'000});
  EXPECT_EQ(board_.aux->Get(0x7F), 0xED);
  EXPECT_EQ(board_.bus->log().size(), 92u);
  for (const auto& transaction : board_.bus->log()) {
    EXPECT_EQ(transaction.via, "ppi");
    EXPECT_TRUE(transaction.answered);
  }
}

TEST_F(DefaultBoardTest, HandoffRestoresOntoAFreshBoard) {
  phase_.Run();
  nlohmann::json handoff = nlohmann::json::parse(phase_.ToHandoffJson().dump());

  Machine dxe_side;
  BoardDevices restored = InstallBoard(dxe_side, DefaultScenario());
  dxe_side.Load(handoff.at("machine"));
  EXPECT_EQ(restored.gpio->Get(0x4B4), 0x000100CCu);
  EXPECT_EQ(restored.hwmon->Get(0, 0x83), 99);
  EXPECT_EQ(restored.clock_generator->last_block().size(), 13u);
  EXPECT_EQ(ParseHexBytes(handoff.at("hob_list").get<std::string>()), phase_.HobList());
  EXPECT_EQ(handoff.at("board_info_ppi"), "000000000001000000000000");
}

}  // namespace
}  // namespace sim
