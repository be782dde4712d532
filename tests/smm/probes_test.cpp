// The SMBIOS probe refresh (software SMI 0x77) and the 12 V limits (0x88) as the platform sees
// them: probe fields and status bytes in the table, the mailbox temperature byte, the registers
// read, and tables whose handles are duplicated, missing or behind an end-of-table structure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "hwmon_fixture.h"

namespace sim {
namespace {

constexpr uint16_t kProbeHandles[] = {13, 16, 19, 22, 28, 34, 25, 31};

class ProbesTest : public HwmonSmmTest {
 protected:
  void SetUp() override { ASSERT_EQ(LoadHwmon(), EFI_SUCCESS); }

  SmbiosProbe Probe(uint16_t handle) {
    auto probe = ReadSmbiosProbe(machine_, handle);
    EXPECT_TRUE(probe.has_value()) << "handle " << handle;
    return probe.value_or(SmbiosProbe{});
  }

  // Replaces the table (same address) and returns its bytes.
  std::vector<uint8_t> UseTable(const std::vector<SmbiosStructure>& structures) {
    std::vector<uint8_t> bytes = EncodeSmbiosTable(structures);
    table_ = InstallSmbiosTable(machine_, bytes);
    return bytes;
  }

  // Offsets within the table whose bytes differ from `before`.
  std::set<size_t> ChangedOffsets(const std::vector<uint8_t>& before) const {
    std::vector<uint8_t> after = machine_.PeekBytes(table_.address, before.size());
    std::set<size_t> changed;
    for (size_t i = 0; i < before.size(); i++) {
      if (before[i] != after[i]) changed.insert(i);
    }
    return changed;
  }
};

TEST_F(ProbesTest, SoftwareSmi77PublishesTheBoardsSensorsInSmbiosUnits) {
  size_t from = board_.bus->log().size();
  size_t trace_from = machine_.trace().size();
  RaiseSmi(0x77);

  // Mailbox byte first, then the 14 reads of the refresh in their fixed order.
  EXPECT_EQ(HwmonRegistersRead(from),
            (std::vector<uint8_t>{0x06, 0x0A, 0x0F, 0x09, 0x0F, 0x0D, 0x0F, 0x0E, 0x0F, 0x10, 0x13,
                                  0x11, 0x13, 0x06, 0x01}));
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 45u);

  // The default board: 1.2 V core, 3.3 V, 12 V, 1.5 V memory rail, fans at 2400 and 1800 rpm, 45
  // and 38 degrees, each within the resolution its channel allows.
  struct Expected {
    uint16_t handle;
    int value;
    int tolerance;
    uint8_t status;
  };
  const Expected kExpected[] = {
      {13, 1200, 2, 0x63}, {16, 3300, 8, 0x67},  {19, 12000, 64, 0x67}, {22, 1500, 12, 0x67},
      {28, 2400, 5, 0x63}, {34, 1800, 40, 0x63}, {25, 450, 0, 0x63},    {31, 380, 0, 0x67},
  };
  for (const Expected& expected : kExpected) {
    SmbiosProbe probe = Probe(expected.handle);
    EXPECT_NEAR(probe.value, expected.value, expected.tolerance) << "handle " << expected.handle;
    EXPECT_EQ(probe.status, expected.status) << "handle " << expected.handle;
  }

  // All of it done by the SMRAM copy, in SMM, before the port write returned.
  bool smi_seen = false;
  for (size_t i = trace_from; i < machine_.trace().size(); i++) {
    const TraceEntry& entry = machine_.trace().entries()[i];
    if (entry.kind == TraceKind::kEvent && entry.name == "SoftwareSmi") smi_seen = true;
    if (entry.kind == TraceKind::kMemWrite) {
      EXPECT_TRUE(entry.in_smm);
      EXPECT_EQ(machine_.trace().ImageName(entry.image), "hwmon_smm");
    }
  }
  EXPECT_TRUE(smi_seen);
  EXPECT_TRUE(machine_.trace().Strays().empty());

  // The limits leave the values alone.
  RaiseSmi(0x88);
  SmbiosProbe twelve = Probe(19);
  EXPECT_EQ(twelve.maximum, 12600);
  EXPECT_EQ(twelve.minimum, 11400);
  EXPECT_NEAR(twelve.value, 12000, 64);

  // Exactly the values of the worked register cases: the 10-bit maximum 1023 on the core
  // and 12 V channels, and a fan count of 8132 (0xFE high, 0x04 low), the slowest speed that is
  // still a reading.
  SetHwmonRegister(0x0A, 0xFF);
  SetHwmonRegister(0x0D, 0xFF);
  SetHwmonRegister(0x0F, 0xC0);
  SetHwmonRegister(0x10, 0xFE);
  SetHwmonRegister(0x13, 0x04 << 3);
  RaiseSmi(0x77);
  EXPECT_EQ(Probe(13).value, 2046);
  EXPECT_EQ(Probe(19).value, 32736);
  EXPECT_EQ(Probe(28).value, 166);
  EXPECT_EQ(Probe(28).status, 0x63);
}

TEST_F(ProbesTest, OnlyTheProbeFieldsChange) {
  std::vector<uint8_t> before = machine_.PeekBytes(table_.address, table_.length);
  RaiseSmi(0x77);
  RaiseSmi(0x88);
  std::set<size_t> allowed;
  for (uint16_t handle : kProbeHandles) {
    SmbiosProbe probe = Probe(handle);
    size_t at = probe.address - table_.address;
    bool cooling = probe.type == kSmbiosTypeCoolingDevice;
    for (size_t offset :
         cooling ? std::vector<size_t>{0x06, 0x0C, 0x0D} : std::vector<size_t>{0x05, 0x14, 0x15}) {
      allowed.insert(at + offset);
    }
    if (handle == 19) {
      for (size_t offset = 0x06; offset < 0x0A; offset++) allowed.insert(at + offset);
    }
  }
  for (size_t offset : ChangedOffsets(before)) {
    EXPECT_TRUE(allowed.count(offset)) << "byte " << offset << " of the table changed";
  }
}

TEST_F(ProbesTest, LimitsBeforeAnyRefreshLeaveTheProducersValue) {
  RaiseSmi(0x88);
  RaiseSmi(0x88);
  SmbiosProbe twelve = Probe(19);
  EXPECT_EQ(twelve.maximum, 12600);
  EXPECT_EQ(twelve.minimum, 11400);
  EXPECT_EQ(twelve.value, kSmbiosValueUnknown);
  EXPECT_EQ(twelve.status, 0x47);  // the producer's Unknown, motherboard
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 0u);
  EXPECT_TRUE(HwmonRegistersRead().empty()) << "0x88 costs no SMBus traffic";
}

struct MailboxCase {
  uint8_t reg;
  uint8_t mailbox;
  uint16_t tenths;
  uint8_t status;
};

class MailboxTemperatureTest : public ProbesTest,
                               public ::testing::WithParamInterface<MailboxCase> {};

TEST_P(MailboxTemperatureTest, WholeDegreesOrFiftyForBit7) {
  SetHwmonRegister(0x06, GetParam().reg);
  RaiseSmi(0x77);
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), GetParam().mailbox);
  EXPECT_EQ(Probe(25).value, GetParam().tenths);
  EXPECT_EQ(Probe(25).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, MailboxTemperatureTest,
    ::testing::Values(MailboxCase{0x2D, 45, 450, 0x63}, MailboxCase{0x00, 0, 0, 0x63},
                      MailboxCase{0x59, 89, 890, 0x63}, MailboxCase{0x5A, 90, 900, 0xA3},
                      MailboxCase{0x7F, 127, 1270, 0xA3}, MailboxCase{0x80, 50, 1280, 0xA3},
                      MailboxCase{0xFF, 50, 2550, 0xA3}));

TEST_F(ProbesTest, FailedFanAndHotBoardShowInTheStatusBytesAndClearAgain) {
  SetHwmonRegister(0x13, 0xF8);
  SetHwmonRegister(0x10, 0xFF);  // fan 1 stalled
  SetHwmonRegister(0x11, 20);    // fan 2 at 2011 rpm
  SetHwmonRegister(0x01, 95);    // board at 95 degrees
  RaiseSmi(0x77);
  EXPECT_EQ(Probe(28).value, 0x8000);
  EXPECT_EQ(Probe(28).status, 0x43);
  EXPECT_EQ(Probe(34).value, 2011);
  EXPECT_EQ(Probe(34).status, 0x63);
  EXPECT_EQ(Probe(31).value, 950);
  EXPECT_EQ(Probe(31).status, 0xA7);
  SetHwmonRegister(0x10, 20);
  SetHwmonRegister(0x01, 60);
  RaiseSmi(0x77);
  EXPECT_EQ(Probe(28).status, 0x63);
  EXPECT_EQ(Probe(28).value, 2011);
  EXPECT_EQ(Probe(31).status, 0x67);
}

// Tables that differ from the board's: which probes still receive their fields.
struct TableCase {
  const char* name;
  std::function<void(std::vector<SmbiosStructure>&)> edit;
  std::set<uint16_t> untouched;  // probe handles whose structure receives nothing
};

void PrintTo(const TableCase& c, std::ostream* out) { *out << c.name; }

size_t IndexOf(const std::vector<SmbiosStructure>& table, uint16_t handle) {
  for (size_t i = 0; i < table.size(); i++) {
    if (table[i].handle() == handle) return i;
  }
  return table.size();
}

const TableCase kTableCases[] = {
    {"Board", [](auto&) {}, {}},
    {"MissingHandleLeavesOnlyItsProbe",
     [](auto& table) { table.erase(table.begin() + IndexOf(table, 16)); },
     {16}},
    {"EndOfTableBeforeAListedHandleDoesNotStopTheWalk",
     [](auto& table) { table.insert(table.begin() + IndexOf(table, 22), EndOfTable(0x0050)); },
     {}},
    {"AllProbesMissing",
     [](auto& table) {
       for (uint16_t handle : kProbeHandles) table.erase(table.begin() + IndexOf(table, handle));
     },
     {}},
};

class TableVariantTest : public ProbesTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TableVariantTest, EveryPresentProbeIsRefreshed) {
  std::vector<SmbiosStructure> structures = BoardSmbiosStructures();
  GetParam().edit(structures);
  UseTable(structures);
  size_t from = board_.bus->log().size();
  RaiseSmi(0x77);
  EXPECT_EQ(HwmonRegistersRead(from).size(), 15u) << "every reading is taken";
  for (uint16_t handle : kProbeHandles) {
    auto probe = ReadSmbiosProbe(machine_, handle);
    if (IndexOf(structures, handle) == structures.size()) {
      EXPECT_FALSE(probe.has_value());
      continue;
    }
    ASSERT_TRUE(probe.has_value());
    bool refreshed = probe->value != kSmbiosValueUnknown;
    EXPECT_EQ(refreshed, !GetParam().untouched.count(handle)) << "handle " << handle;
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, TableVariantTest, ::testing::ValuesIn(kTableCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbesTest, FirstOfTwoStructuresWithOneHandleTakesRefreshAndLimits) {
  std::vector<SmbiosStructure> structures = BoardSmbiosStructures();
  size_t first = IndexOf(structures, 19);
  structures.insert(structures.begin() + first + 1, VoltageProbe(19, "Second +12V", 7));
  std::vector<uint8_t> bytes = UseTable(structures);
  RaiseSmi(0x77);
  RaiseSmi(0x88);
  SmbiosProbe probe = Probe(19);
  EXPECT_EQ(probe.description, "+12V");
  EXPECT_NE(probe.value, kSmbiosValueUnknown);
  EXPECT_EQ(probe.maximum, 12600);
  // The second one is byte for byte as the producer left it.
  size_t second = 0;
  std::vector<uint8_t> encoded_before = EncodeSmbiosTable(
      std::vector<SmbiosStructure>(structures.begin(), structures.begin() + first + 1));
  second = encoded_before.size();
  std::vector<uint8_t> second_bytes = EncodeSmbiosTable({structures[first + 1]});
  EXPECT_EQ(machine_.PeekBytes(table_.address + second, second_bytes.size()), second_bytes);
}

TEST_F(ProbesTest, AnotherTypeAtAListedHandleStillGetsTheFields) {
  std::vector<SmbiosStructure> structures = BoardSmbiosStructures();
  SmbiosStructure oem;
  oem.formatted.assign(0x16, 0);
  oem.formatted[0] = 0xC0;  // an OEM type
  oem.SetWord(2, 13);
  structures[IndexOf(structures, 13)] = oem;
  UseTable(structures);
  RaiseSmi(0x77);
  auto probe = ReadSmbiosProbe(machine_, 13);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->type, 0xC0);
  EXPECT_EQ(probe->status, 0x63);
  EXPECT_NEAR(probe->value, 1200, 2);
}

TEST_F(ProbesTest, StructureSizeCountsTheFormattedAreaAndTheStringSet) {
  struct SizeCase {
    std::vector<uint8_t> bytes;
    uint32_t size;  // 0: does not end inside the bytes
  };
  const SizeCase kCases[] = {
      {{0x7F, 4, 0, 0, 0, 0}, 6},                        // no strings: L + 2
      {{1, 6, 0, 0, 9, 9, 'a', 'b', 0, 'c', 0, 0}, 12},  // two strings
      {{1, 6, 0, 0, 9, 9, 'a', 'b', 0, 'c', 0}, 0},      // string set cut off
      {{1, 8, 0, 0, 0, 0}, 0},                           // formatted area past the end
      {{1, 2, 0, 0, 0, 0}, 0},                           // shorter than its own header
      {{1, 4, 0}, 0},                                    // header past the end
  };
  uint64_t address = 0x200000;
  for (const SizeCase& c : kCases) {
    machine_.PokeBytes(address, c.bytes);
    machine_.PokeBytes(address + c.bytes.size(), std::vector<uint8_t>(8, 0));  // zeros beyond
    EXPECT_EQ((CallInSmm<UINT32 (*)(UINT64, UINT64)>("SmbiosStructureSize", address,
                                                     address + c.bytes.size())),
              c.size);
  }
}

// Deliberate choice: a structure whose formatted length is below the 4 bytes of its own header is
// corrupt, and the walk ends there with nothing found, although a string set closes 6 bytes in and
// the next structure could be reached. The same bytes with a formatted length of 4 are walked
// through, so only the length decides.
TEST_F(ProbesTest, AFormattedLengthBelowTheHeaderEndsTheWalk) {
  for (uint8_t formatted_length : {2, 3, 4}) {
    SCOPED_TRACE("formatted length " + std::to_string(formatted_length));
    std::vector<uint8_t> bytes = {0x80, formatted_length, 0x55, 0x55, 0x00, 0x00};
    const std::vector<uint8_t> board = EncodeSmbiosTable(BoardSmbiosStructures());
    bytes.insert(bytes.end(), board.begin(), board.end());
    table_ = InstallSmbiosTable(machine_, bytes);
    RaiseSmi(0x77);
    const bool walked_through = formatted_length >= 4;
    EXPECT_EQ(ChangedOffsets(bytes).empty(), !walked_through);
    // The board's structures, read from where they start.
    const SmbiosTableLocation behind{table_.address + 6, static_cast<uint32_t>(board.size())};
    auto probe = ReadSmbiosProbe(machine_, behind, 13);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->status == 0x63, walked_through);
  }
}

// An operating-system driver owns the SMBus controller (it took the in-use flag and started its own
// transaction) when software SMI 0x77 arrives. The handler leaves the controller alone: the
// driver's transaction and flag survive, and the probes and the mailbox byte keep the last
// refresh's values. Once the driver hands the controller back, the next SMI refreshes again.
TEST_F(ProbesTest, AnSmiWhileAnotherOwnerHoldsTheControllerLeavesItAndTheReadings) {
  constexpr uint16_t kStatus = SMBUS_BASE + 0x00, kControl = SMBUS_BASE + 0x02,
                     kCommand = SMBUS_BASE + 0x03, kAddress = SMBUS_BASE + 0x04,
                     kData0 = SMBUS_BASE + 0x05;
  RaiseSmi(0x77);
  const std::vector<uint8_t> refreshed = machine_.PeekBytes(table_.address, table_.length);
  ASSERT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 45u);
  const UINT8 flags = SmmGlobal<UINT8>("ReadingFlags");

  // New sensor values that a refresh would publish.
  SetHwmonRegister(0x06, 60);
  SetHwmonRegister(0x0A, 0x20);
  SetHwmonRegister(0x10, 0xFF);  // fan 1 stalls
  board_.device_4f->Set(0x10, 0x3C);
  {
    Machine::Context os(machine_, "os", false);
    ASSERT_EQ(PortRead8(kStatus) & 0x40, 0) << "free before the driver takes it";
    PortWrite8(kStatus, 0xBF);
    PortWrite8(kCommand, 0x10);
    PortWrite8(kAddress, 0x9F);  // read of device 0x4F
    PortWrite8(kControl, 0x48);
  }
  const size_t bus_before = board_.bus->log().size();
  RaiseSmi(0x77);
  EXPECT_EQ(machine_.PeekBytes(table_.address, table_.length), refreshed);
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 45u);
  EXPECT_EQ(SmmGlobal<UINT8>("ReadingFlags"), flags);
  EXPECT_EQ(board_.bus->log().size(), bus_before) << "no transaction of the handler";
  EXPECT_NE(board_.smbus_host->status() & 0x40, 0) << "the driver still holds the controller";

  // The driver finishes its own transaction undisturbed and hands the controller back.
  {
    Machine::Context os(machine_, "os", false);
    uint8_t status = 0;
    for (int i = 0; i < 100000 && (status & 0x1E) == 0; i++) status = PortRead8(kStatus);
    EXPECT_EQ(status & 0x1E, 0x02) << "completed";
    EXPECT_EQ(PortRead8(kCommand), 0x10);
    EXPECT_EQ(PortRead8(kAddress), 0x9F);
    EXPECT_EQ(PortRead8(kData0), 0x3C);
    PortWrite8(kStatus, 0xBF);
    PortWrite8(kStatus, 0x40);
  }
  RaiseSmi(0x77);
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 60u);
  EXPECT_EQ(Probe(25).value, 600);
  EXPECT_EQ(Probe(28).value, 0x8000);
  EXPECT_EQ(Probe(28).status, 0x43);
  EXPECT_EQ(board_.smbus_host->status() & 0x40, 0) << "released after the handler's reads";
}

TEST_F(ProbesTest, DmidecodeReadsTheRefreshedTable) {
  if (std::system("command -v dmidecode >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dmidecode";
  RaiseSmi(0x77);
  RaiseSmi(0x88);
  std::string path = ::testing::TempDir() + "smbios_dump.bin";
  std::vector<uint8_t> dump = SmbiosDump(machine_);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
  std::string command = "dmidecode --from-dump " + path + " -t 26,27,28 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  pclose(pipe);
  for (const char* line :
       {"Description: +12V", "Maximum Value: 12.600 V", "Minimum Value: 11.400 V",
        "Location: Motherboard", "Status: OK", "Description: CPU Fan", "Type: Fan",
        "Description: CPU Temperature", "Location: Processor", "Nominal Value: 45.0 deg C"}) {
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }
}

}  // namespace
}  // namespace sim
