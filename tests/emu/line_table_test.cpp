// The line-table reader behind line coverage: small line-number programs built byte by byte (the
// rows they must give are known), the damaged tables it must refuse with the file named, and the
// companions the firmware build writes.
#include "sim/emu/line_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sim::emu {
namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, uint64_t value, int width) {
  for (int i = 0; i < width; i++) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void PutString(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}

// The program used by every table below: at 0x1000 line 10 of file 1, at 0x1004 line 12, at
// 0x1006 line 0 (compiler-made), at 0x1008 line 11 of file 2, sequence ends at 0x1010.
Bytes Program() {
  Bytes p;
  p.push_back(0);  // set_address
  p.push_back(9);
  p.push_back(2);
  Put(p, 0x1000, 8);
  p.push_back(3);  // advance_line +9 -> 10
  p.push_back(9);
  p.push_back(1);                    // copy
  p.push_back(13 + 2 + 4 * 14 + 5);  // special: address +4, line +2 (line_base -5, range 14)
  p.push_back(2);                    // advance_pc 2
  p.push_back(2);
  p.push_back(3);  // advance_line -12 -> 0
  p.push_back(0x74);
  p.push_back(1);
  p.push_back(4);  // set_file 2
  p.push_back(2);
  p.push_back(9);  // fixed_advance_pc 2
  Put(p, 2, 2);
  p.push_back(3);  // advance_line +11
  p.push_back(11);
  p.push_back(1);
  p.push_back(2);  // advance_pc 8
  p.push_back(8);
  p.push_back(0);  // end_sequence
  p.push_back(1);
  p.push_back(1);
  return p;
}

// The header fields every version shares, after header_length: min_inst 1, (max_ops 1), is_stmt,
// line_base -5, line_range 14, opcode_base 13 and the standard opcodes' argument counts.
void PutCommon(Bytes& h, int version) {
  h.push_back(1);
  if (version >= 4) h.push_back(1);
  h.push_back(1);
  h.push_back(static_cast<uint8_t>(-5));
  h.push_back(14);
  h.push_back(13);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}) h.push_back(n);
}

Bytes Unit(int version, const Bytes& program = Program()) {
  Bytes header;
  PutCommon(header, version);
  if (version < 5) {
    PutString(header, "/src");
    PutString(header, "");
    PutString(header, "a.cpp");  // in /src
    header.insert(header.end(), {1, 0, 0});
    PutString(header, "/abs/b.h");  // absolute, in the compilation directory's slot
    header.insert(header.end(), {0, 0, 0});
    PutString(header, "");
  } else {
    // directories: format (path, string); 2 entries. files: (path, string) (directory, udata).
    header.insert(header.end(), {1, 1, 0x08, 2});
    PutString(header, "/comp");
    PutString(header, "/src");
    header.insert(header.end(), {2, 1, 0x08, 2, 0x0f, 3});
    PutString(header, "zero.cpp");
    header.push_back(0);
    PutString(header, "a.cpp");
    header.push_back(1);
    PutString(header, "/abs/./b.h");
    header.push_back(0);
  }
  Bytes unit;
  Put(unit, version, 2);
  if (version >= 5) unit.insert(unit.end(), {8, 0});
  Put(unit, header.size(), 4);
  unit.insert(unit.end(), header.begin(), header.end());
  unit.insert(unit.end(), program.begin(), program.end());
  // The unit behind its length, byte by byte: GCC 12 misreports a range insert here as an
  // over-read at -O3.
  Bytes out;
  Put(out, unit.size(), 4);
  for (uint8_t byte : unit) out.push_back(byte);
  return out;
}

LineTable Parse(const Bytes& line) { return ParseLineTable(line, {}, {}, "fw/x.debug"); }

TEST(LineTable, ReadsTheRowsOfEachVersion) {
  for (int version : {2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    const LineTable table = Parse(Unit(version));
    ASSERT_EQ(table.files.size(), version == 5 ? 3u : 2u);
    const uint32_t a = version == 5 ? 1 : 0, b = a + 1;
    EXPECT_EQ(table.files[a], "/src/a.cpp");
    EXPECT_EQ(table.files[b], "/abs/b.h");
    // Line 0 is left out; each row reaches to the next row's address.
    const std::vector<LineRange> want = {
        {0x1000, 0x1004, a, 10}, {0x1004, 0x1006, a, 12}, {0x1008, 0x1010, b, 11}};
    EXPECT_EQ(table.ranges, want);
  }
}

TEST(LineTable, TwoUnitsShareTheirFiles) {
  Bytes two = Unit(4);
  const Bytes second = Unit(5);
  two.insert(two.end(), second.begin(), second.end());
  const LineTable table = Parse(two);
  EXPECT_EQ(table.files, (std::vector<std::string>{"/src/a.cpp", "/abs/b.h", "/comp/zero.cpp"}));
  EXPECT_EQ(table.ranges.size(), 6u);
  EXPECT_EQ(table.ranges[3].file, 0u);
}

TEST(LineTable, RefusesADamagedTableNamingTheFile) {
  struct Case {
    const char* what;
    Bytes table;
    const char* error;
  };
  Bytes bad_version = Unit(4);
  bad_version[4] = 9;
  Bytes long_unit = Unit(4);
  long_unit[0] += 1;
  Bytes zero_range = Unit(4);
  zero_range[4 + 2 + 4 + 4] = 0;  // length, version, header_length, min/max/is_stmt/line_base
  Bytes no_end = Program();
  no_end.resize(no_end.size() - 3);
  Bytes wild_file = Program();
  wild_file[wild_file.size() - 13 + 0] = 4;  // set_file 7 in place of set_file 2
  wild_file[wild_file.size() - 13 + 1] = 7;
  // The last advance_pc by 2^64 - 16 in place of 8: the address wraps below the row before.
  Bytes backwards = Program();
  backwards.erase(backwards.end() - 4);
  backwards.insert(backwards.end() - 3,
                   {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const std::vector<Case> cases = {
      {"version", bad_version, "version 9"},
      {"unit past the section", long_unit, "ends too early"},
      {"line range 0", zero_range, "line range of 0"},
      {"no end_sequence", Unit(4, no_end), "sequence without its end"},
      {"file index", Unit(4, wild_file), "file 7"},
      {"addresses backwards", Unit(4, backwards), "backwards"},
      {"a lone byte", Bytes{1}, "ends too early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Parse(c.table);
      ADD_FAILURE() << "accepted";
    } catch (const LineTableError& error) {
      const std::string text = error.what();
      EXPECT_EQ(text.rfind("fw/x.debug: malformed .debug_line", 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

// The companions the build made: each row of code lies in the image's code, and the modules' own
// sources are named.
TEST(LineTable, ReadsTheFirmwareCompanions) {
  const std::string dir = BOARD_TEST_FIRMWARE_DIR;
  const std::vector<std::pair<std::string, std::string>> modules = {
      {"board_pei", "pei/board_pei.cpp"},
      {"board_dxe", "dxe_settings/board_dxe.cpp"},
      {"smbus_sync_dxe", "dxe_sync/smbus_sync_dxe.cpp"},
      {"hwmon_smm", "smm/smi_handlers.cpp"}};
  for (const auto& [module, source] : modules) {
    SCOPED_TRACE(module);
    std::ifstream in(dir + "/" + module + ".debug", std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const PeFileLayout layout = ReadPeLayout(file, module + ".debug");
    const PeFileSection* text = nullptr;
    for (const PeFileSection& section : layout.sections) {
      if (section.name == ".text") text = &section;
    }
    ASSERT_NE(text, nullptr);
    const LineTable table = CompanionLines(layout, module + ".debug");
    ASSERT_FALSE(table.ranges.empty());
    for (const LineRange& range : table.ranges) {
      ASSERT_GE(range.first, text->address);
      ASSERT_LE(range.end, text->address + text->bytes.size());
      ASSERT_LT(range.file, table.files.size());
    }
    bool named = false;
    for (const std::string& file_name : table.files) {
      named |= file_name.size() > source.size() &&
               file_name.compare(file_name.size() - source.size() - 1, std::string::npos,
                                 "/" + source) == 0;
    }
    EXPECT_TRUE(named) << source;
  }
}

}  // namespace
}  // namespace sim::emu
