/*
 * Reads the DWARF line tables (versions 2 to 5) out of a PE file and turns them into a LineTable
 * of address ranges, each tied to a file index and a line number. Reader is a bounds-checked
 * cursor over a span, and every malformed read throws LineTableError naming the file and the
 * section offset. StringAt, ReadForm and ReadEntries decode the version 5 name entries on top of
 * Reader. ParseLineTable walks each unit's header, then its directory and file names, then its
 * line-number program, and turns each finished sequence's rows into ranges. ReadPeLayout and
 * CompanionLines find the .debug_line, .debug_line_str and .debug_str sections and feed them to
 * ParseLineTable.
 */
#include "sim/emu/line_table.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace sim::emu {
namespace {

// Reads little-endian fields and LEB128 numbers from a span; any read past its end throws,
// naming the file and what was being read.
class Reader {
 public:
  // `base`: where the bytes start in their section (errors give the section's offsets).
  Reader(std::span<const uint8_t> bytes, const std::string& name, const char* what, size_t base = 0)
      : bytes_(bytes), name_(name), what_(what), base_(base) {}

  // Offsets here are relative to the span; base_ is added only in error messages.
  size_t offset() const { return at_; }
  size_t size() const { return bytes_.size(); }
  bool done() const { return at_ >= bytes_.size(); }
  void Seek(size_t offset) {
    if (offset > bytes_.size()) Fail("an offset past its end");
    at_ = offset;
  }

  // Little-endian of up to 8 bytes, checked before any byte is read: bytes 34 12 with width 2 give
  // 0x1234.
  uint64_t Fixed(size_t width) {
    Need(width);
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value |= uint64_t{bytes_[at_ + i]} << (8 * i);
    at_ += width;
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Fixed(1)); }
  // Seven bits per byte, low bits first; 0xE5 0x8E 0x26 gives 0x65 + (0x0E << 7) + (0x26 << 14) =
  // 624485. At shift 63 only bit 0 still fits, so a tenth byte with any of bits 1 to 6 set fails,
  // and an eleventh byte always fails.
  uint64_t Uleb() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t byte = U8();
      if (shift >= 64 || (shift == 63 && (byte & 0x7E) != 0)) Fail("a number too large");
      value |= uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) return value;
    }
  }
  // Sign-extends from bit 6 of the last byte: the single byte 0x7F leaves shift at 7 and gives -1.
  int64_t Sleb() {
    uint64_t value = 0;
    int shift = 0;
    uint8_t byte = 0;
    do {
      byte = U8();
      if (shift >= 64) Fail("a number too large");
      value |= uint64_t{byte & 0x7Fu} << shift;
      shift += 7;
    } while ((byte & 0x80) != 0);
    if (shift < 64 && (byte & 0x40) != 0) value |= ~uint64_t{0} << shift;
    return static_cast<int64_t>(value);
  }
  // A NUL-terminated string.
  std::string String() {
    const uint8_t* begin = bytes_.data() + at_;
    // With the cursor at the end, no bytes are searched and the read fails.
    const void* nul = at_ < bytes_.size() ? std::memchr(begin, 0, bytes_.size() - at_) : nullptr;
    if (nul == nullptr) Fail("a string that runs past its end");
    const size_t length = static_cast<const uint8_t*>(nul) - begin;
    // The NUL is consumed too, so the next read starts after it.
    at_ += length + 1;
    return std::string(reinterpret_cast<const char*>(begin), length);
  }
  void Skip(uint64_t count) {
    Need(count);
    at_ += count;
  }
  std::span<const uint8_t> Take(uint64_t count) {
    Need(count);
    auto part = bytes_.subspan(at_, count);
    at_ += count;
    return part;
  }
  [[noreturn]] void Fail(const std::string& what) const {
    throw LineTableError(name_ + ": malformed " + what_ + " at offset 0x" + Hex(base_ + at_) +
                         ": " + what);
  }

 private:
  static std::string Hex(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
  }
  void Need(uint64_t count) const {
    // Written as a subtraction, so a huge count cannot overflow at_; at_ never passes the span's
    // size.
    if (count > bytes_.size() - at_) Fail("it ends too early");
  }
  std::span<const uint8_t> bytes_;
  // Held by reference, so a Reader must not outlive the name it was given.
  const std::string& name_;
  const char* what_;
  size_t base_;
  size_t at_ = 0;
};

// A string at `offset` of a string section (.debug_str, .debug_line_str).
std::string StringAt(std::span<const uint8_t> section, uint64_t offset, const std::string& name,
                     const char* section_name) {
  // Also catches a string section that is absent (an empty span) for any offset.
  if (offset >= section.size()) {
    throw LineTableError(name + ": malformed .debug_line: a name at offset " +
                         std::to_string(offset) + " past the end of " + section_name);
  }
  Reader strings(section, name, section_name);
  strings.Seek(offset);
  return strings.String();
}

// The DWARF form codes a version 5 line table header may use for its names and numbers.
enum Form : uint64_t {
  kFormBlock2 = 0x03,
  kFormBlock4 = 0x04,
  kFormData2 = 0x05,
  kFormData4 = 0x06,
  kFormData8 = 0x07,
  kFormString = 0x08,
  kFormBlock = 0x09,
  kFormBlock1 = 0x0a,
  kFormData1 = 0x0b,
  kFormSdata = 0x0d,
  kFormStrp = 0x0e,
  kFormUdata = 0x0f,
  kFormData16 = 0x1e,
  kFormLineStrp = 0x1f,
};
// The DW_LNCT codes this reader uses; any other content is read and dropped.
enum Content : uint64_t { kContentPath = 1, kContentDirectoryIndex = 2 };

struct Entry {
  std::string path;
  uint64_t directory = 0;
};

// One value of a version 5 entry: a name for DW_LNCT_path, a number for the directory index, the
// rest read past.
void ReadForm(Reader& r, uint64_t form, size_t offset_size, Content content, Entry& entry,
              std::span<const uint8_t> line_str, std::span<const uint8_t> str,
              const std::string& name) {
  uint64_t number = 0;
  switch (form) {
    case kFormString:
      entry.path = r.String();
      return;
    case kFormLineStrp:
      entry.path = StringAt(line_str, r.Fixed(offset_size), name, ".debug_line_str");
      return;
    case kFormStrp:
      entry.path = StringAt(str, r.Fixed(offset_size), name, ".debug_str");
      return;
    case kFormData1:
      number = r.Fixed(1);
      break;
    case kFormData2:
      number = r.Fixed(2);
      break;
    case kFormData4:
      number = r.Fixed(4);
      break;
    case kFormData8:
      number = r.Fixed(8);
      break;
    case kFormData16:
      r.Skip(16);
      break;
    case kFormUdata:
      number = r.Uleb();
      break;
    case kFormSdata:
      r.Sleb();
      break;
    case kFormBlock1:
      r.Skip(r.Fixed(1));
      break;
    case kFormBlock2:
      r.Skip(r.Fixed(2));
      break;
    case kFormBlock4:
      r.Skip(r.Fixed(4));
      break;
    case kFormBlock:
      r.Skip(r.Uleb());
      break;
    default:
      r.Fail("an entry of form " + std::to_string(form) + ", which this reader does not know");
  }
  // Only a path or a directory index is kept; a path given as a number is rejected.
  if (content == kContentPath) r.Fail("a path given as a number");
  if (content == kContentDirectoryIndex) entry.directory = number;
}

// Version 5 directory or file entries: a format, then the entries.
std::vector<Entry> ReadEntries(Reader& r, size_t offset_size, std::span<const uint8_t> line_str,
                               std::span<const uint8_t> str, const std::string& name) {
  // The format count is a single byte, so a table has at most 255 fields per entry.
  const uint8_t format_count = r.U8();
  std::vector<std::pair<uint64_t, uint64_t>> format;
  for (uint8_t i = 0; i < format_count; i++) {
    const uint64_t content = r.Uleb();
    format.emplace_back(content, r.Uleb());
  }
  const uint64_t count = r.Uleb();
  // Each entry takes at least a byte per field: a count beyond what is left is damage.
  if (count > r.size() - r.offset()) r.Fail("more entries than bytes");
  std::vector<Entry> entries(count);
  for (Entry& entry : entries) {
    for (const auto& [content, form] : format) {
      ReadForm(r, form, offset_size, static_cast<Content>(content), entry, line_str, str, name);
    }
  }
  return entries;
}

// Relative names go under their directory and are normalised, so "src" with "../inc/x.h" gives
// "inc/x.h", and "a/./b.c" and "a/b.c" share one entry; absolute names are kept as they are.
std::string Joined(const std::string& directory, const std::string& file) {
  std::filesystem::path path(file);
  if (!path.is_absolute() && !directory.empty()) path = std::filesystem::path(directory) / path;
  return path.lexically_normal().string();
}

}  // namespace

LineTable ParseLineTable(std::span<const uint8_t> debug_line, std::span<const uint8_t> line_str,
                         std::span<const uint8_t> str, const std::string& name) {
  LineTable table;
  // Shared by every unit, so a header file named by many units gets a single index.
  std::map<std::string, uint32_t> file_index;  // path -> index into table.files
  // Counts rows over all units, so kMaxLineRows bounds the whole section.
  size_t rows = 0;
  Reader section(debug_line, name, ".debug_line");
  while (!section.done()) {
    // --- the unit's header ---
    uint64_t length = section.Fixed(4);
    size_t offset_size = 4;
    // 0xFFFFFFFF marks 64-bit DWARF: an 8-byte length follows, and header offsets widen to 8
    // bytes; 0xFFFFFFF0 to 0xFFFFFFFE are reserved.
    if (length == 0xFFFFFFFF) {
      length = section.Fixed(8);
      offset_size = 8;
    } else if (length >= 0xFFFFFFF0) {
      section.Fail("a reserved unit length");
    }
    const size_t unit_start = section.offset();
    // Take confines the unit's reader to its declared length; unit_start makes its error offsets
    // section-relative.
    Reader r(section.Take(length), name, ".debug_line", unit_start);
    const uint16_t version = static_cast<uint16_t>(r.Fixed(2));
    if (version < 2 || version > 5)
      r.Fail("version " + std::to_string(version) + " (2 to 5 are read)");
    size_t address_size = 0;
    // Only version 5 states an address size; elsewhere it stays 0, and set_address then accepts 4
    // or 8 bytes.
    if (version >= 5) {
      address_size = r.U8();
      if (r.U8() != 0) r.Fail("segment selectors");
    }
    const uint64_t header_length = r.Fixed(offset_size);
    if (header_length > r.size() - r.offset()) r.Fail("a header longer than its unit");
    // The header length counts from just after its own field, which is where the line-number
    // program begins.
    const size_t program = r.offset() + header_length;
    const uint8_t min_length = r.U8();
    // Versions 4 and up add maximum_operations_per_instruction; only 1 is accepted, so addresses
    // never need an operation index.
    if (version >= 4 && r.U8() != 1) r.Fail("more than one operation per instruction");
    const bool default_is_stmt = r.U8() != 0;
    (void)default_is_stmt;  // every row counts, statement or not
    const int8_t line_base = static_cast<int8_t>(r.U8());
    const uint8_t line_range = r.U8();
    // Special opcodes divide by the line range, and an opcode base of 0 would leave no standard
    // opcodes at all.
    if (line_range == 0) r.Fail("a line range of 0");
    const uint8_t opcode_base = r.U8();
    if (opcode_base == 0) r.Fail("an opcode base of 0");
    // Indexed by opcode; entry 0 (extended) stays 0 and is never read as a count.
    std::vector<uint8_t> argument_counts(opcode_base, 0);
    for (uint8_t op = 1; op < opcode_base; op++) argument_counts[op] = r.U8();

    // --- directories and files: indices into table.files, by the unit's own numbering ---
    std::vector<std::string> directories;
    std::vector<uint32_t> files;
    // Maps the unit's next file number to its global index; directory indices are checked against
    // the directories read so far.
    auto add_file = [&](const std::string& path, uint64_t directory) {
      if (directory >= directories.size()) {
        r.Fail("a file in directory " + std::to_string(directory) + " of " +
               std::to_string(directories.size()));
      }
      const std::string joined = Joined(directories[directory], path);
      auto [it, added] = file_index.emplace(joined, static_cast<uint32_t>(table.files.size()));
      if (added) table.files.push_back(joined);
      files.push_back(it->second);
    };
    if (version >= 5) {
      for (Entry& d : ReadEntries(r, offset_size, line_str, str, name))
        directories.push_back(d.path);
      for (Entry& f : ReadEntries(r, offset_size, line_str, str, name))
        add_file(f.path, f.directory);
    } else {
      // Versions 2 to 4 number files from 1, so files[0] is a placeholder that keeps the unit's
      // numbering aligned; version 5 numbers them from 0.
      directories.push_back("");  // 0: the compilation directory, which this table does not name
      for (std::string d = r.String(); !d.empty(); d = r.String()) directories.push_back(d);
      files.push_back(0);  // numbered from 1: index 0 is never a file
      bool none = true;
      for (std::string f = r.String(); !f.empty(); f = r.String()) {
        const uint64_t directory = r.Uleb();
        r.Uleb();  // modification time
        r.Uleb();  // length
        add_file(f, directory);
        none = false;
      }
      // With no files, the placeholder goes too, so any row fails its file check unless
      // define_file adds one.
      if (none) files.clear();
    }
    // Names that ran into the program start mean the header length was wrong.
    if (r.offset() > program) r.Fail("names that run past the header's length");
    r.Seek(program);

    // --- the line-number program ---
    struct Row {
      uint64_t address = 0;
      uint64_t file = 1;
      uint64_t line = 1;
    } state;
    std::vector<Row> sequence;
    auto emit = [&] {
      if (++rows > kMaxLineRows) r.Fail("more than " + std::to_string(kMaxLineRows) + " rows");
      // In versions before 5, file 0 is only the placeholder and never a real file.
      if (state.file >= files.size() || (version < 5 && state.file == 0)) {
        r.Fail("a row of file " + std::to_string(state.file) + ", which the header lacks");
      }
      // A line driven below 0 wraps to a huge value and is caught here too.
      if (state.line > UINT32_MAX) r.Fail("a line number past 2^32");
      sequence.push_back(state);
    };
    auto end_sequence = [&] {
      // Each row holds its line from its address up to the next row's.
      for (size_t i = 0; i + 1 < sequence.size(); i++) {
        const Row& row = sequence[i];
        const uint64_t end = sequence[i + 1].address;
        if (end < row.address) r.Fail("a sequence whose addresses go backwards");
        if (row.line == 0 || end == row.address) continue;
        table.ranges.push_back(
            {row.address, end, files[row.file], static_cast<uint32_t>(row.line)});
      }
      sequence.clear();
      // Registers return to their initial values for the next sequence.
      state = Row{};
    };
    auto advance = [&](uint64_t operations) { state.address += operations * min_length; };
    while (!r.done()) {
      const uint8_t op = r.U8();
      // With opcode base 13, line base -5 and line range 14, opcode 75 has adjusted 62: the
      // address moves 62 / 14 = 4 units of min_length, and the line moves -5 + 62 % 14 = +1.
      if (op >= opcode_base) {
        const uint8_t adjusted = op - opcode_base;
        advance(adjusted / line_range);
        // The line is unsigned, so negative steps work by wrapping modulo 2^64.
        state.line += static_cast<int64_t>(line_base) + adjusted % line_range;
        emit();
        continue;
      }
      switch (op) {
        case 0: {  // extended
          const uint64_t size = r.Uleb();
          // The size counts the sub-opcode byte, so 0 is invalid; next lets any sub-opcode be
          // skipped whole.
          if (size == 0 || size > r.size() - r.offset()) r.Fail("an extended opcode's length");
          const size_t next = r.offset() + size;
          const uint8_t sub = r.U8();
          if (sub == 1) {  // end_sequence
            emit();
            end_sequence();
          } else if (sub == 2) {  // set_address
            const size_t width = size - 1;
            if (width != 4 && width != 8)
              r.Fail("an address of " + std::to_string(width) + " bytes");
            if (address_size != 0 && width != address_size) r.Fail("an address of another size");
            state.address = r.Fixed(width);
          } else if (sub == 3 && version < 5) {  // define_file
            const std::string f = r.String();
            const uint64_t directory = r.Uleb();
            r.Uleb();
            r.Uleb();
            // Restores the placeholder when the header named no files, so numbering from 1 still
            // holds.
            if (files.empty()) files.push_back(0);
            add_file(f, directory);
          }
          r.Seek(next);  // set_discriminator and others: read past
          break;
        }
        case 1:
          emit();
          break;  // copy
        case 2:
          advance(r.Uleb());
          break;  // advance_pc
        case 3:
          state.line += static_cast<uint64_t>(r.Sleb());
          break;  // advance_line
        case 4:
          state.file = r.Uleb();
          break;  // set_file
        case 8:
          // Advances as special opcode 255 would, without emitting a row: with base 13 and range
          // 14, that is 242 / 14 = 17 units.
          advance((255 - opcode_base) / line_range);
          break;  // const_add_pc
        case 9:
          // A 2-byte operand, added without scaling by min_length.
          state.address += r.Fixed(2);
          break;  // fixed_advance_pc
        default:  // the rest carry only LEB128 arguments, as many as the header says
          // Indexing is in range because op is below opcode_base here; each unknown opcode's
          // argument count comes from the header.
          for (uint8_t i = 0; i < argument_counts[op]; i++) r.Uleb();
          break;
      }
    }
    if (!sequence.empty()) r.Fail("a sequence without its end");
  }
  return table;
}

PeFileLayout ReadPeLayout(std::span<const uint8_t> file, const std::string& name) {
  Reader r(file, name, "PE file");
  // The DOS header is 0x40 bytes, and its offset of the PE header sits at 0x3C.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') r.Fail("no MZ header");
  r.Seek(0x3C);
  // Seek allows the very end, and the signature read then fails if nothing follows.
  r.Seek(r.Fixed(4));
  if (r.Fixed(4) != 0x00004550) r.Fail("no PE signature");
  r.Fixed(2);  // machine
  const uint16_t section_count = static_cast<uint16_t>(r.Fixed(2));
  r.Fixed(4);  // time stamp
  const uint64_t symbols = r.Fixed(4);
  const uint64_t symbol_count = r.Fixed(4);
  const uint16_t optional_size = static_cast<uint16_t>(r.Fixed(2));
  r.Fixed(2);  // characteristics
  const size_t optional = r.offset();
  const uint16_t magic = static_cast<uint16_t>(r.Fixed(2));
  if (magic != 0x10B && magic != 0x20B) r.Fail("an optional header of neither PE32 nor PE32+");
  // ImageBase sits at offset 24 in PE32+ (8 bytes) and at 28 in PE32 (4 bytes), after BaseOfData.
  r.Seek(optional + (magic == 0x20B ? 24 : 28));
  const uint64_t image_base = r.Fixed(magic == 0x20B ? 8 : 4);
  // Long section names: "/N", N an offset into the string table after the symbols.
  std::span<const uint8_t> strings;
  if (symbols != 0) {
    // Symbols are 18 bytes each; the string table follows them and begins with a 4-byte size, so
    // that much must fit.
    const uint64_t table = symbols + symbol_count * 18;
    if (table > file.size() || file.size() - table < 4) r.Fail("a string table outside the file");
    strings = file.subspan(table);
  }
  // Section headers follow the optional header at its declared size, not at a fixed offset.
  r.Seek(optional + optional_size);
  PeFileLayout layout{image_base, {}};
  for (uint16_t i = 0; i < section_count; i++) {
    const auto raw_name = r.Take(8);
    std::string section_name(reinterpret_cast<const char*>(raw_name.data()),
                             strnlen(reinterpret_cast<const char*>(raw_name.data()), 8));
    const uint64_t virtual_size = r.Fixed(4);
    const uint64_t rva = r.Fixed(4);
    const uint64_t raw_size = r.Fixed(4);
    const uint64_t raw_offset = r.Fixed(4);
    r.Skip(12);  // relocations, line numbers and their counts
    const uint64_t characteristics = r.Fixed(4);
    // A name of "/4" means offset 4 of the string table; with no symbol table the span is empty,
    // so StringAt fails.
    if (section_name.size() > 1 && section_name[0] == '/') {
      uint64_t at = 0;
      for (char c : section_name.substr(1)) {
        if (c < '0' || c > '9') r.Fail("a long section name " + section_name);
        at = at * 10 + (c - '0');
      }
      section_name = StringAt(strings, at, name, "the string table");
    }
    // Compared by subtraction, so a large offset cannot overflow.
    if (raw_offset > file.size() || raw_size > file.size() - raw_offset) {
      r.Fail("section " + section_name + " lies outside the file");
    }
    // The virtual size trims the file alignment padding: virtual 0x120 and raw 0x200 give 0x120
    // bytes. A zero virtual size falls back to the raw size.
    const uint64_t size = virtual_size != 0 ? std::min(virtual_size, raw_size) : raw_size;
    // 0x20000000 is the execute flag; a section's address is image_base plus its RVA.
    layout.sections.push_back({section_name, image_base + rva, (characteristics & 0x20000000) != 0,
                               file.subspan(raw_offset, size)});
  }
  return layout;
}

LineTable CompanionLines(const PeFileLayout& layout, const std::string& name) {
  std::span<const uint8_t> line, line_str, str;
  // Tracked apart from the span because an empty .debug_line is still a line table; absent string
  // sections stay empty, so any reference into them fails.
  bool has_line = false;
  for (const PeFileSection& section : layout.sections) {
    if (section.name == ".debug_line") {
      line = section.bytes;
      has_line = true;
    } else if (section.name == ".debug_line_str") {
      line_str = section.bytes;
    } else if (section.name == ".debug_str") {
      str = section.bytes;
    }
  }
  if (!has_line) throw LineTableError(name + ": no .debug_line section (no line table)");
  return ParseLineTable(line, line_str, str, name);
}

}  // namespace sim::emu
