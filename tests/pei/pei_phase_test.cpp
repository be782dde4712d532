// The PEI phase in firmware order on the test board: board_pei's entry, the SMBus PPI's arrival and
// the chipset module's call of the GPIO callback, and the handoff record for the DXE phase.
#include "sim/pei/pei_phase.h"

#include <cstring>

#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

class PeiPhaseTest : public BoardPeiTest {
 protected:
  PeiPhaseOptions Options() {
    PeiPhaseOptions options;
    options.smbus_backend = [this](uint8_t address, uint8_t command, int operation, size_t* length,
                                   uint8_t* buffer, const std::string&) {
      return smbus_.Execute(address, command, operation, length, buffer);
    };
    return options;
  }
};

TEST_F(PeiPhaseTest, RunsTheModuleThenTheSmbusPpiThenTheChipsetModule) {
  PeiPhase phase(machine_, Options());
  phase.Run();
  // Every service counted in the fault plan is one a rule may name (CopyMem and SetMem are
  // counted, but return nothing and cannot fail).
  for (const auto& [service, calls] : machine_.faults().calls()) {
    if (service == "CopyMem" || service == "SetMem") continue;
    EXPECT_TRUE(IsFaultableService(service)) << service;
  }
  EXPECT_EQ(phase.entry_status(), EFI_SUCCESS);
  ASSERT_TRUE(phase.chipset_status().has_value());
  EXPECT_EQ(*phase.chipset_status(), EFI_SUCCESS);
  EXPECT_EQ(phase.BoardInfoPpi(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(smbus_.log.size(), 92u);
  EXPECT_EQ(gpio_.registers.at(0x480), 0x410000FDu);

  // Who did what, in order: the GPIO registers were written by board_pei code after the SMBus work.
  const auto& trace = machine_.trace();
  size_t last_smbus = 0, first_gpio_write = 0;
  for (size_t i = 0; i < trace.entries().size(); i++) {
    const TraceEntry& e = trace.entries()[i];
    if (e.kind == TraceKind::kService && e.name == "SmbusExecute") last_smbus = i;
    if (e.kind == TraceKind::kPortWrite && e.address == 0x480 && first_gpio_write == 0) {
      first_gpio_write = i;
      EXPECT_EQ(trace.ImageName(e.image), "board_pei");
    }
  }
  EXPECT_GT(first_gpio_write, last_smbus);
}

// board_pei's entry receives its FileHandle: the header of its firmware file in PEIM memory, a
// valid PEIM file whose size covers the header, one PE32 section header and the image.
TEST_F(PeiPhaseTest, TheModuleGetsItsFirmwareFileAsFileHandle) {
  PeiPhase phase(machine_, Options());
  phase.Run();
  ASSERT_NE(phase.file_handle(), 0u);
  uint8_t header[24] = {};
  phase.core().memory().Read(phase.file_handle(), header, sizeof(header));
  EFI_GUID name;
  std::memcpy(&name, header, sizeof(name));
  EXPECT_TRUE(CompareGuid(&name, &kBoardPeiFileGuid));
  EXPECT_EQ(header[18], 0x06) << "type PEIM";
  EXPECT_EQ(header[23], 0x07) << "state: header and data valid";
  EXPECT_EQ(header[17], 0xAA) << "no file checksum";
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof(header); i++) {
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + header[i]);
  }
  EXPECT_EQ(sum, 0) << "header checksum";
  const uint32_t size = header[20] | header[21] << 8 | header[22] << 16;
  ASSERT_NE(phase.image(), nullptr);
  EXPECT_EQ(size, 24u + 4u + phase.image()->size());
  EXPECT_GT(phase.image()->size(), 0u);
}

TEST_F(PeiPhaseTest, ChipsetModuleFindsNoHobOnAnotherBoard) {
  SetPlatformId(3);
  PeiPhase phase(machine_, Options());
  phase.Run();
  EXPECT_FALSE(phase.chipset_status().has_value());
  EXPECT_FALSE(phase.BoardInfoPpi().has_value());
  EXPECT_TRUE(smbus_.log.empty());
  EXPECT_EQ(gpio_.registers.at(0x480), 0u);
  EXPECT_TRUE(phase.ToHandoffJson()["board_info_ppi"].is_null());
}

TEST_F(PeiPhaseTest, HandoffCarriesTheHobListAndTheRecord) {
  PeiPhase phase(machine_, Options());
  phase.Run();
  auto handoff = phase.ToHandoffJson();
  EXPECT_EQ(ParseHexBytes(handoff.at("hob_list").get<std::string>()), phase.HobList());
  EXPECT_EQ(handoff.at("board_info_ppi").get<std::string>(), "000000000001000000000000");
  EXPECT_TRUE(handoff.at("machine").contains("devices"));
  // The record lives in a pool HOB of the list, so it reaches DXE with it.
  auto hob_list = phase.HobList();
  auto record = *phase.BoardInfoPpi();
  EXPECT_NE(std::search(hob_list.begin(), hob_list.end(), record.begin(), record.end()),
            hob_list.end());
  EXPECT_THROW(ParseHexBytes("0g"), std::invalid_argument);
}

}  // namespace
}  // namespace sim::testing
