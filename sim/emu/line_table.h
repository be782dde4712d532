// The source lines of an image's code, read from its debug companion (<module>.debug: the image's
// code linked again with its DWARF, at the image's addresses): the sections of the PE file, and
// the line-number programs of its .debug_line (DWARF versions 2 to 5, 32- and 64-bit units).
//
// The reader is bounded and checked: every read stays inside its section, a unit inside the
// section, a program inside its unit; file and directory indices must exist; the rows are limited
// in number. A table it cannot read to the end is refused with LineTableError naming the file and
// what is wrong, never read in part.
#ifndef BOARD_SIM_EMU_LINE_TABLE_H_
#define BOARD_SIM_EMU_LINE_TABLE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::emu {

class LineTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Addresses [first, end) of code that the line table gives to one source line.
struct LineRange {
  uint64_t first = 0;
  uint64_t end = 0;
  uint32_t file = 0;  // index into LineTable::files
  uint32_t line = 0;  // from 1
  bool operator==(const LineRange&) const = default;
};

struct LineTable {
  // Source paths as the table records them: the file's directory joined with its name, made
  // normal ("a/./b" -> "a/b"). Absolute where the compiler recorded an absolute directory;
  // relative to the compilation directory otherwise.
  std::vector<std::string> files;
  // In the order of the programs, each row up to the next row of its sequence. Rows of line 0
  // (code the compiler made, of no line) and rows that cover no byte are left out.
  std::vector<LineRange> ranges;
};

// The limit of rows of one file (a table past it is refused as damaged).
inline constexpr size_t kMaxLineRows = 1 << 20;

// The line table of a .debug_line section (and .debug_line_str, .debug_str for version 5 names).
// `name` names the file in errors.
LineTable ParseLineTable(std::span<const uint8_t> debug_line, std::span<const uint8_t> line_str,
                         std::span<const uint8_t> str, const std::string& name);

// A PE file's sections by their full names (long names like ".debug_line" sit in the file's COFF
// string table; the loader never reads them).
struct PeFileSection {
  std::string name;
  uint64_t address = 0;            // image base + RVA
  bool code = false;               // executable
  std::span<const uint8_t> bytes;  // the raw data in the file, cut to the size in memory
};
struct PeFileLayout {
  uint64_t image_base = 0;
  std::vector<PeFileSection> sections;
};
// Throws LineTableError naming `name` for a file that is not a PE image or whose tables lie
// outside it.
PeFileLayout ReadPeLayout(std::span<const uint8_t> file, const std::string& name);

// The line table of a PE file's DWARF (`name` names the file in errors). Throws LineTableError
// when it has no .debug_line or the table is malformed.
LineTable CompanionLines(const PeFileLayout& layout, const std::string& name);

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_LINE_TABLE_H_
