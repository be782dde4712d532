// The SMBIOS table location in the mailbox is written by code outside SMM. Probed the way chipsec's
// SMM pointer checks probe a real machine: fill memory around and inside SMRAM with a pattern,
// point the mailbox at it (inside SMRAM, across either edge, with length 0, cut short, wrapping
// past 4 GiB), raise software SMIs 0x77 and 0x88 through port 0xB2, and compare memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "hwmon_fixture.h"

namespace sim {
namespace {

struct Region {
  uint64_t base;
  uint64_t size;
};

// Patterned regions: low memory (the wrap target), 64 KiB on both sides of each SMRAM edge, and the
// 64 KiB before those, where tables longer than 64 KiB start.
const Region kWatched[] = {
    {0x0, 0x4C0},
    {kSmramBase - 0x20000, 0x30000},
    {kSmramBase + kSmramSize - 0x10000, 0x10000},
};

uint8_t Pattern(uint64_t address) {
  return static_cast<uint8_t>(address * 37 + (address >> 8) + 11);
}

struct BoundaryCase {
  const char* name;
  uint64_t address;
  uint32_t length;
  bool table_usable;  // the range lies wholly outside SMRAM and below 4 GiB
  bool place_table;   // a well-formed table of the eight probes at the address
};

void PrintTo(const BoundaryCase& c, std::ostream* out) { *out << c.name; }

const BoundaryCase kCases[] = {
    {"InsideSmram", kSmramBase + 0x1000, 0x400, false, true},
    {"AtSmramStart", kSmramBase, 0x400, false, true},
    {"AcrossSmramStart", kSmramBase - 0x200, 0x400, false, true},
    {"EndsOneByteIntoSmram", kSmramBase - 0x3FF, 0x400, false, true},
    {"AcrossSmramEnd", kSmramBase + kSmramSize - 0x200, 0x400, false, false},
    {"CoversAllOfSmram", kSmramBase - 0x8000, 0x800000 + 0x10000, false, false},
    // Longer than the walk: the first 64 KiB lie outside SMRAM, but the whole claimed range is
    // checked, and it reaches one byte into SMRAM.
    {"LongTableReachingIntoSmram", kSmramBase - 0x20000, 0x20001, false, true},
    {"WrapsPast4GiB", 0xFFFFFF00, 0x200, false, false},
    {"HugeLengthFromLowMemory", 0x100000, 0xFFFFFFFF, false, false},
    {"LengthZero", kSmramBase - 0x8000, 0, false, true},
    // Controls: just below SMRAM the table is used, and only inside its range.
    {"EndsRightBelowSmram", kSmramBase - 0x400, 0x400, true, true},
    {"CutShortInsideTheProbes", kSmramBase - 0x8000, 0x120, true, true},
    {"Exactly64KiBEndingRightBelowSmram", kSmramBase - 0x10000, 0x10000, true, true},
    {"LongTableEndingRightBelowSmram", kSmramBase - 0x20000, 0x20000, true, true},
};

class SmramBoundaryTest : public HwmonSmmTest, public ::testing::WithParamInterface<BoundaryCase> {
 protected:
  void SetUp() override { ASSERT_EQ(LoadHwmon(), EFI_SUCCESS); }
};

TEST_P(SmramBoundaryTest, NothingOutsideTheRangeAndNothingInSmramChanges) {
  const BoundaryCase& c = GetParam();
  for (const Region& region : kWatched) {
    for (uint64_t a = region.base; a < region.base + region.size; a++) {
      machine_.PokeMem(a, 1, Pattern(a));
    }
  }
  std::vector<uint8_t> table = EncodeSmbiosTable(BoardSmbiosStructures());
  if (c.place_table) machine_.PokeBytes(c.address, table);
  machine_.PokeMem(MAILBOX_SMBIOS_TABLE_ADDRESS, 4, c.address);
  machine_.PokeMem(MAILBOX_SMBIOS_TABLE_LENGTH, 4, c.length);
  std::vector<std::vector<uint8_t>> before;
  for (const Region& region : kWatched)
    before.push_back(machine_.PeekBytes(region.base, region.size));
  size_t trace_from = machine_.trace().size();

  RaiseSmi(0x77);
  RaiseSmi(0x88);
  RaiseSmi(0x77);

  uint64_t range_end = c.address + c.length;
  auto in_range = [&](uint64_t a) { return c.table_usable && a >= c.address && a < range_end; };
  size_t changed = 0;
  for (size_t r = 0; r < std::size(kWatched); r++) {
    std::vector<uint8_t> after = machine_.PeekBytes(kWatched[r].base, kWatched[r].size);
    for (size_t i = 0; i < after.size(); i++) {
      if (after[i] == before[r][i]) continue;
      uint64_t a = kWatched[r].base + i;
      changed++;
      EXPECT_TRUE(in_range(a)) << "byte at 0x" << std::hex << a << " changed";
      EXPECT_FALSE(a >= kSmramBase && a < kSmramBase + kSmramSize)
          << "SMRAM written at 0x" << std::hex << a;
    }
  }
  // Every table access of the handlers stayed in the range, and only a usable range was touched.
  for (size_t i = trace_from; i < machine_.trace().size(); i++) {
    const TraceEntry& entry = machine_.trace().entries()[i];
    if (entry.kind != TraceKind::kMemRead && entry.kind != TraceKind::kMemWrite) continue;
    uint64_t a = entry.address;
    bool mailbox = a >= 0x4C0 && a + entry.width <= 0x500;
    bool inside = in_range(a) && a + entry.width <= range_end;
    EXPECT_TRUE(mailbox || inside) << machine_.trace().EntryToJson(entry).dump();
  }
  if (c.table_usable) {
    EXPECT_GT(changed, 0u) << "the control case must refresh something";
  } else {
    EXPECT_EQ(changed, 0u);
  }
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 45u) << "written whatever the table";
}

INSTANTIATE_TEST_SUITE_P(Placements, SmramBoundaryTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the SMM access protocol the driver cannot know where SMRAM is: it never uses the table.
class UnknownSmramTest : public HwmonSmmTest {};

TEST_F(UnknownSmramTest, WithoutTheSmramMapTheTableIsNeverUsed) {
  ASSERT_EQ(LoadHwmon({kProtocolSmmBase, kProtocolSmmSwDispatch, kProtocolSmmSxDispatch}),
            EFI_SUCCESS);
  EXPECT_FALSE(SmmGlobal<BOOLEAN>("SmramRangesKnown"));
  std::vector<uint8_t> before = machine_.PeekBytes(table_.address, table_.length);
  RaiseSmi(0x77);
  RaiseSmi(0x88);
  EXPECT_EQ(machine_.PeekBytes(table_.address, table_.length), before);
  EXPECT_EQ(machine_.PeekMem(MAILBOX_CPU_TEMPERATURE, 1), 45u);
}

// An SMM access protocol whose map is not the whole truth: SMRAM (the machine's TSEG) stays where
// it is and protected, but the map the driver is given names no usable range. A descriptor of size
// 0 makes the map unusable, as an empty map does: the table is never used, even inside SMRAM.
struct FakeMap {
  size_t reported_descriptors;  // the size GetCapabilities claims, in descriptors
  std::vector<EFI_SMRAM_DESCRIPTOR> written;
};
FakeMap* g_fake_map = nullptr;

EFI_STATUS EFIAPI FakeGetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR* SmramMap) {
  UINTN needed = g_fake_map->reported_descriptors * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < needed) {
    *SmramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < g_fake_map->written.size(); i++) SmramMap[i] = g_fake_map->written[i];
  *SmramMapSize = needed;
  return EFI_SUCCESS;
}

constexpr EFI_SMRAM_DESCRIPTOR kTseg = {kSmramBase, kSmramBase, kSmramSize, EFI_SMRAM_CLOSED};
constexpr EFI_SMRAM_DESCRIPTOR kEmpty = {kSmramBase, kSmramBase, 0, EFI_SMRAM_CLOSED};

struct MapCase {
  const char* name;
  FakeMap map;
  bool known;
};

void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

const MapCase kMapCases[] = {
    {"OneDescriptorOfSize0", {1, {kEmpty}}, false},
    {"ThreeClaimedNoneWritten", {3, {}}, false},
    {"TwoClaimedOneWritten", {2, {kTseg}}, false},
    {"TsegAndARangeOfSize0", {2, {kTseg, kEmpty}}, false},
    {"TsegAlone", {1, {kTseg}}, true},  // control
};

class SmramMapTest : public HwmonSmmTest, public ::testing::WithParamInterface<MapCase> {
 protected:
  void TearDown() override { g_fake_map = nullptr; }
  FakeMap map_ = GetParam().map;
  EFI_SMM_ACCESS_PROTOCOL access_ = {nullptr, nullptr, nullptr, FakeGetCapabilities, FALSE, TRUE};
};

TEST_P(SmramMapTest, AMapWithAnEmptyRangeIsRefusedWhole) {
  g_fake_map = &map_;
  dxe_->InstallProtocol(gEfiSmmAccessProtocolGuid, &access_);
  ASSERT_EQ(LoadHwmon({kProtocolSmmBase, kProtocolSmmSwDispatch, kProtocolSmmSxDispatch}),
            EFI_SUCCESS);
  EXPECT_EQ(SmmGlobal<BOOLEAN>("SmramRangesKnown"), GetParam().known ? TRUE : FALSE);

  // The board's table placed inside SMRAM: the refresh and the limits leave it alone.
  std::vector<uint8_t> table = EncodeSmbiosTable(BoardSmbiosStructures());
  const uint32_t inside = kSmramBase + 0x1000;
  InstallSmbiosTable(machine_, table, inside);
  std::vector<uint8_t> before = machine_.PeekBytes(inside, table.size());
  RaiseSmi(0x77);
  RaiseSmi(0x88);
  EXPECT_EQ(machine_.PeekBytes(inside, table.size()), before);
}

INSTANTIATE_TEST_SUITE_P(Maps, SmramMapTest, ::testing::ValuesIn(kMapCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The processor may see SMRAM at another address than the memory controller (CpuStart differs from
// PhysicalStart). A table that overlaps only the processor's view of a range is refused like one
// inside the physical range; the same table clear of both views is used.
constexpr uint64_t kProcessorView = 0x10000000;  // ordinary memory on this board

struct ViewCase {
  const char* name;
  uint64_t address;
  uint32_t length;
  bool used;
};

class ProcessorViewTest : public HwmonSmmTest {
 protected:
  void TearDown() override { g_fake_map = nullptr; }
  FakeMap map_{1, {{kSmramBase, kProcessorView, kSmramSize, EFI_SMRAM_CLOSED}}};
  EFI_SMM_ACCESS_PROTOCOL access_ = {nullptr, nullptr, nullptr, FakeGetCapabilities, FALSE, TRUE};
};

TEST_F(ProcessorViewTest, ATableOverlappingOnlyTheProcessorViewIsNeverUsed) {
  g_fake_map = &map_;
  dxe_->InstallProtocol(gEfiSmmAccessProtocolGuid, &access_);
  ASSERT_EQ(LoadHwmon({kProtocolSmmBase, kProtocolSmmSwDispatch, kProtocolSmmSxDispatch}),
            EFI_SUCCESS);
  ASSERT_TRUE(SmmGlobal<BOOLEAN>("SmramRangesKnown"));
  const std::vector<uint8_t> table = EncodeSmbiosTable(BoardSmbiosStructures());
  const uint32_t size = static_cast<uint32_t>(table.size());
  const ViewCase cases[] = {
      {"inside the processor view", kProcessorView + 0x1000, size, false},
      {"ending one byte into the processor view", kProcessorView - size + 1, size, false},
      {"starting at the last byte of the processor view", kProcessorView + kSmramSize - 1, 0x400,
       false},
      {"ending right below the processor view", kProcessorView - size, size, true},
      {"starting right above the processor view", kProcessorView + kSmramSize, size, true},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = table;
    bytes.resize(c.length, 0);
    InstallSmbiosTable(machine_, bytes, static_cast<uint32_t>(c.address));
    RaiseSmi(0x77);
    RaiseSmi(0x88);
    EXPECT_EQ(machine_.PeekBytes(c.address, bytes.size()) != bytes, c.used);
  }
}

// A table longer than 64 KiB: lookups walk only its first 64 KiB, so the time spent in SMM stays
// bounded, and the probes, which lie at the start, keep being refreshed.
struct LongTableCase {
  const char* name;
  size_t filler_string;  // bytes of the string of a structure placed before the board's structures
  bool probes_found;
};

void PrintTo(const LongTableCase& c, std::ostream* out) { *out << c.name; }

class LongTableTest : public HwmonSmmTest, public ::testing::WithParamInterface<LongTableCase> {
 protected:
  void SetUp() override { ASSERT_EQ(LoadHwmon(), EFI_SUCCESS); }
};

TEST_P(LongTableTest, WalksOnlyTheFirst64KiB) {
  const LongTableCase& c = GetParam();
  SmbiosStructure filler;
  filler.formatted = {0x80, 4, 0x00, 0x01};  // an OEM structure, handle 0x100
  filler.strings = {std::string(c.filler_string, 'x')};
  std::vector<SmbiosStructure> structures = {filler};
  for (const SmbiosStructure& s : BoardSmbiosStructures()) structures.push_back(s);
  std::vector<uint8_t> table = EncodeSmbiosTable(structures);
  const uint32_t length = 0x30000;
  ASSERT_LT(table.size(), length);
  const uint32_t address = kSmbiosTableAddress - 0x20000;  // ends right below SMRAM
  ASSERT_EQ(uint64_t{address} + length, kSmramBase);
  machine_.PokeBytes(address, table);
  machine_.PokeMem(MAILBOX_SMBIOS_TABLE_ADDRESS, 4, address);
  machine_.PokeMem(MAILBOX_SMBIOS_TABLE_LENGTH, 4, length);
  size_t trace_from = machine_.trace().size();

  RaiseSmi(0x77);
  RaiseSmi(0x88);

  SmbiosTableLocation location{address, length};
  auto probe = ReadSmbiosProbe(machine_, location, 19);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->maximum == 12600, c.probes_found);
  EXPECT_EQ(probe->status == 0x67, c.probes_found);
  uint64_t highest = 0;
  for (size_t i = trace_from; i < machine_.trace().size(); i++) {
    const TraceEntry& entry = machine_.trace().entries()[i];
    if (entry.kind != TraceKind::kMemRead && entry.kind != TraceKind::kMemWrite) continue;
    if (entry.address >= 0x500) highest = std::max(highest, entry.address + entry.width);
  }
  EXPECT_GT(highest, uint64_t{address});
  EXPECT_LE(highest, uint64_t{address} + 0x10000);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LongTableTest,
    ::testing::Values(LongTableCase{"ProbesInsideTheFirst64KiB", 0xE000, true},
                      // The filler's string set ends past 64 KiB: the walk stops there.
                      LongTableCase{"ProbesBehindTheFirst64KiB", 0x10000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The report's probe reader goes past the module's 64 KiB, but not past its own limit, whatever the
// mailbox announces: probes behind a structure that ends past the limit are not found, and a table
// announced where nothing decodes (all-ones: a string that never ends) over 2 GiB is given up at
// the limit instead of being read whole, once per probe.
TEST_F(HwmonSmmTest, TheProbeReaderStopsAtItsWalkLimit) {
  struct ReaderCase {
    size_t filler_string;
    bool found;
  };
  for (const ReaderCase& c : {ReaderCase{kSmbiosProbeWalkLimit - 0x1000, true},
                              ReaderCase{kSmbiosProbeWalkLimit, false}}) {
    SCOPED_TRACE("filler string of " + std::to_string(c.filler_string) + " bytes");
    SmbiosStructure filler;
    filler.formatted = {0x80, 4, 0x00, 0x01};
    filler.strings = {std::string(c.filler_string, 'x')};
    std::vector<SmbiosStructure> structures = {filler};
    for (const SmbiosStructure& s : BoardSmbiosStructures()) structures.push_back(s);
    std::vector<uint8_t> table = EncodeSmbiosTable(structures);
    const uint32_t address = static_cast<uint32_t>(kSmramBase - 0x200000);
    machine_.PokeBytes(address, table);
    auto probe =
        ReadSmbiosProbe(machine_, {address, static_cast<uint32_t>(table.size())}, 19);
    EXPECT_EQ(probe.has_value(), c.found);
  }
  const uint64_t undecoded = kSmramBase + kSmramSize + 0x945;
  ASSERT_EQ(machine_.PeekMem(undecoded, 8), ~uint64_t{0});
  for (uint16_t handle : {13, 19, 34}) {
    EXPECT_FALSE(ReadSmbiosProbe(machine_, {static_cast<uint32_t>(undecoded), 0x776D0072}, handle)
                     .has_value());
  }
}

TEST_F(UnknownSmramTest, AFailingGetCapabilitiesCountsAsUnknown) {
  machine_.faults().FailAlways("SmmAccess.GetCapabilities", (uint64_t{1} << 63) | 7);
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  EXPECT_FALSE(SmmGlobal<BOOLEAN>("SmramRangesKnown"));
  std::vector<uint8_t> before = machine_.PeekBytes(table_.address, table_.length);
  RaiseSmi(0x77);
  EXPECT_EQ(machine_.PeekBytes(table_.address, table_.length), before);
}

// A short structure at the end of the range: its status byte lies inside and is written, its value
// field would lie past the end and is not.
TEST_F(UnknownSmramTest, AFieldIsWrittenOnlyWhenAllOfItLiesInTheRange) {
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  SmbiosStructure short_probe;
  short_probe.formatted = {26, 4, 13, 0};
  std::vector<uint8_t> bytes = EncodeSmbiosTable({short_probe});  // 6 bytes: header and 00 00
  uint64_t address = kSmramBase - 0x100;
  for (uint64_t a = address; a < address + 0x40; a++) machine_.PokeMem(a, 1, 0xEE);
  machine_.PokeBytes(address, bytes);
  InstallSmbiosTable(machine_, bytes, static_cast<uint32_t>(address));
  RaiseSmi(0x77);
  std::vector<uint8_t> after = machine_.PeekBytes(address, 0x40);
  EXPECT_EQ(after[5], 0x63) << "status byte, inside the range";
  EXPECT_EQ(after[0x14], 0xEE) << "value field, past the range";
  EXPECT_EQ(after[0x15], 0xEE);
  for (size_t i = 6; i < after.size(); i++) EXPECT_EQ(after[i], 0xEE) << i;
}

// A field is written only when its last byte lies inside the range: a 16-bit field whose second
// byte is the first byte past the end is left alone, and an 8-bit field is written when it is the
// last byte inside and not when it is the first byte past.
TEST_F(UnknownSmramTest, AFieldEndingOneBytePastTheRangeIsNotWritten) {
  ASSERT_EQ(LoadHwmon(), EFI_SUCCESS);
  struct FieldCase {
    const char* name;
    uint8_t type;
    uint16_t handle;
    uint8_t formatted_length;  // followed by the two zeros of an empty string set: the range's end
    uint8_t offset;
    int width;
    bool written;
  };
  const FieldCase cases[] = {
      {"16-bit value, second byte first past the end", 26, 13, 0x13, 0x14, 2, false},
      {"16-bit value, second byte last inside", 26, 13, 0x14, 0x14, 2, true},
      {"8-bit status, last byte inside", 26, 13, 4, 0x05, 1, true},
      {"8-bit status, first byte past the end", 27, 28, 4, 0x06, 1, false},
  };
  const uint64_t address = kSmramBase - 0x100;
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmbiosStructure structure;
    structure.formatted.assign(c.formatted_length, 0);
    structure.formatted[0] = c.type;
    structure.formatted[1] = c.formatted_length;
    structure.SetWord(2, c.handle);
    const std::vector<uint8_t> bytes = EncodeSmbiosTable({structure});
    ASSERT_EQ(bytes.size(), c.formatted_length + 2u);
    for (uint64_t a = address; a < address + 0x40; a++) machine_.PokeMem(a, 1, 0xEE);
    machine_.PokeBytes(address, bytes);
    InstallSmbiosTable(machine_, bytes, static_cast<uint32_t>(address));
    std::vector<uint8_t> before = machine_.PeekBytes(address, 0x40);
    RaiseSmi(0x77);
    std::vector<uint8_t> after = machine_.PeekBytes(address, 0x40);
    // Nothing past the range changes; the field changes exactly when it is written.
    for (size_t i = bytes.size(); i < after.size(); i++) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
    auto field = [&](const std::vector<uint8_t>& memory) {
      return std::vector<uint8_t>(memory.begin() + c.offset, memory.begin() + c.offset + c.width);
    };
    EXPECT_EQ(field(after) != field(before), c.written);
  }
}

}  // namespace
}  // namespace sim
