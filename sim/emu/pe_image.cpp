/*
 * Reads a PE image of the expected machine, checks it and lays it out for the emulator. Parse
 * validates the headers, directories and section table up front and throws PeError prefixed with
 * the path. After that, LoadAt, RebaseFileAt and MemoryLayout index the kept file bytes without
 * further checks. LoadAt copies headers and sections to their RVAs in a zeroed buffer of the
 * image's size. RebaseFileAt keeps the file bytes as they are, for images whose sections already
 * sit at their file offsets. Both then call Relocate, which applies the base-relocation blocks for
 * the difference between the requested base and the preferred one.
 */
#include "sim/emu/pe_image.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "sim/core/input_file.h"
#include "sim/emu/linker_map.h"

namespace sim::emu {
namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint16_t kRelocsStripped = 0x0001;
constexpr uint32_t kImportDirectory = 1;
constexpr uint32_t kRelocDirectory = 5;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelDir64 = 10;
// This bounds both the file read and SizeOfImage, so the zeroed buffer LoadAt allocates is at most
// 16 MiB.
constexpr size_t kMaxImageSize = 16 * 1024 * 1024;  // far above any module; bounds a damaged header
constexpr uint32_t kPage = 4096;

// Zero is refused, which also keeps the alignment divisions in Parse and MemoryLayout from
// dividing by zero.
bool PowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

const char* SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 1:
      return "native";
    case 2:
      return "Windows GUI";
    case 3:
      return "Windows console";
    case 10:
      return "EFI application";
    case kSubsystemBootServiceDriver:
      return "EFI boot-service driver";
    case kSubsystemRuntimeDriver:
      return "EFI run-time driver";
    case 13:
      return "EFI ROM";
    default:
      return "unknown";
  }
}

const char* MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C:
      return "IA32";
    case 0x8664:
      return "X64";
    case 0x01C4:
      return "ARM";
    case 0xAA64:
      return "AArch64";
    default:
      return "unknown";
  }
}

// No bounds check: callers must have checked offset + sizeof(T) against the size first. memcpy
// avoids unaligned access.
template <typename T>
T Get(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

void PeImage::Fail(const std::string& what) const { throw PeError(path_ + ": " + what); }

PeImage PeImage::Read(const std::string& path, PeMachine machine) {
  std::string bytes;
  try {
    // File errors are rethrown as PeError, so callers catch a single type for any problem with an
    // image.
    bytes = ReadInputFile(path, {kMaxImageSize, "image"});
  } catch (const InputFileError& error) {
    throw PeError(error.what());
  }
  return Parse(std::vector<uint8_t>(bytes.begin(), bytes.end()), path, machine);
}

PeImage PeImage::Parse(std::vector<uint8_t> file, const std::string& path, PeMachine machine) {
  PeImage image;
  image.path_ = path;
  image.machine_ = machine;
  image.file_ = std::move(file);
  const auto& f = image.file_;
  // The end is compared in 64 bits, so offsets read from the file cannot wrap around the size
  // check.
  auto need = [&](uint64_t end, const char* what) {
    if (end > f.size()) image.Fail(std::string("truncated file (") + what + " ends past the file)");
  };

  need(0x40, "DOS header");
  if (f[0] != 'M' || f[1] != 'Z') image.Fail("not a PE image (no MZ signature)");
  // The 32-bit field at 0x3C gives the PE signature's offset; the 24 bytes cover the signature and
  // the 20-byte COFF header.
  const uint32_t pe = Get<uint32_t>(f, 0x3C);
  need(uint64_t{pe} + 24, "PE header");
  if (std::memcmp(f.data() + pe, "PE\0\0", 4) != 0) image.Fail("not a PE image (no PE signature)");
  const size_t coff = pe + 4;
  const uint16_t file_machine = Get<uint16_t>(f, coff);
  if (file_machine != static_cast<uint16_t>(machine)) {
    image.Fail(std::string("machine type ") + MachineName(file_machine) + " (" +
               HexText(file_machine) + "), expected " +
               MachineName(static_cast<uint16_t>(machine)));
  }
  const uint16_t section_count = Get<uint16_t>(f, coff + 2);
  const uint16_t optional_size = Get<uint16_t>(f, coff + 16);
  image.relocs_stripped_ = (Get<uint16_t>(f, coff + 18) & kRelocsStripped) != 0;

  const size_t opt = coff + 20;
  // The optional header is checked against the file before its magic and fields are read.
  need(uint64_t{opt} + optional_size, "optional header");
  if (optional_size < 2) image.Fail("no optional header");
  const uint16_t magic = Get<uint16_t>(f, opt);
  // PE32+ is required exactly for X64; an IA32 image must be PE32.
  const bool plus = machine == PeMachine::kX64;
  if (magic != (plus ? kPe32PlusMagic : kPe32Magic)) {
    image.Fail("optional header magic " + HexText(magic) + ", expected " +
               HexText(plus ? kPe32PlusMagic : kPe32Magic));
  }
  // The data directories start at 112 in PE32+ and 96 in PE32; their count is the 32-bit field
  // just before them.
  const size_t dir_offset = plus ? 112 : 96;
  if (optional_size < dir_offset) image.Fail("optional header too short");
  image.entry_rva_ = Get<uint32_t>(f, opt + 16);
  // PE32 holds a 32-bit ImageBase at offset 28; PE32+ holds a 64-bit one at 24.
  image.image_base_ = plus ? Get<uint64_t>(f, opt + 24) : Get<uint32_t>(f, opt + 28);
  image.section_alignment_ = Get<uint32_t>(f, opt + 32);
  image.file_alignment_ = Get<uint32_t>(f, opt + 36);
  image.size_of_image_ = Get<uint32_t>(f, opt + 56);
  image.size_of_headers_ = Get<uint32_t>(f, opt + 60);
  image.subsystem_ = Get<uint16_t>(f, opt + 68);
  const uint32_t dir_count = Get<uint32_t>(f, opt + dir_offset - 4);
  // For example, PE32+ with 16 directories needs 112 + 16 * 8 = 240 bytes of optional header.
  if (dir_offset + uint64_t{dir_count} * 8 > optional_size) {
    image.Fail("data directories run past the optional header");
  }
  // An index at or past the count reads as an absent directory, with RVA and size 0.
  auto directory = [&](uint32_t index, uint32_t* rva, uint32_t* size) {
    *rva = *size = 0;
    if (index < dir_count) {
      *rva = Get<uint32_t>(f, opt + dir_offset + index * 8);
      *size = Get<uint32_t>(f, opt + dir_offset + index * 8 + 4);
    }
  };
  if (image.size_of_image_ == 0 || image.size_of_image_ > kMaxImageSize) {
    image.Fail("size of image " + HexText(image.size_of_image_) + " out of range");
  }
  // The headers must fit in both the image and the file, because LoadAt copies them straight from
  // file_ into the image buffer.
  if (image.size_of_headers_ > image.size_of_image_ || image.size_of_headers_ > f.size()) {
    image.Fail("size of headers " + HexText(image.size_of_headers_) + " out of range");
  }
  // RVA 0 is refused, as is anything at or past the end of the image.
  if (image.entry_rva_ == 0 || image.entry_rva_ >= image.size_of_image_) {
    image.Fail("entry point " + HexText(image.entry_rva_) + " outside the image");
  }
  // The slots this loader fills are drivers: the IA32 PEIM and the X64 DXE and SMM drivers are
  // linked as boot-service drivers; an X64 driver may also be a run-time driver.
  const bool driver = image.subsystem_ == kSubsystemBootServiceDriver ||
                      (plus && image.subsystem_ == kSubsystemRuntimeDriver);
  if (!driver) {
    image.Fail("subsystem " + std::to_string(image.subsystem_) + " (" +
               SubsystemName(image.subsystem_) + "), expected an EFI boot-service driver (11)" +
               (plus ? " or run-time driver (12)" : ""));
  }
  if (!PowerOfTwo(image.file_alignment_)) {
    image.Fail("file alignment " + HexText(image.file_alignment_) + " is not a power of two");
  }
  if (!PowerOfTwo(image.section_alignment_) ||
      image.section_alignment_ < image.file_alignment_) {
    image.Fail("section alignment " + HexText(image.section_alignment_) +
               " is not a power of two at least the file alignment " +
               HexText(image.file_alignment_));
  }
  // X64 images are loaded into memory and each section gets its own page permissions.
  if (plus && image.section_alignment_ < kPage) {
    image.Fail("section alignment " + HexText(image.section_alignment_) +
               " is smaller than a page: its sections cannot be mapped each with its permissions");
  }

  uint32_t import_rva, import_size;
  directory(kImportDirectory, &import_rva, &import_size);
  if (import_rva != 0 && import_size != 0) {
    image.Fail("has an import table; images must link against nothing");
  }
  directory(kRelocDirectory, &image.reloc_rva_, &image.reloc_size_);

  const size_t table = opt + optional_size;
  // Each section header is 40 bytes; its 8-byte name need not end in NUL, hence strnlen.
  need(table + uint64_t{section_count} * 40, "section table");
  // Sections follow the headers in address order, each at the section alignment, none overlapping
  // the one before once rounded to it.
  uint64_t next_free = image.size_of_headers_;
  for (uint16_t i = 0; i < section_count; i++) {
    const size_t s = table + i * 40;
    PeSection section;
    const char* name = reinterpret_cast<const char*>(f.data() + s);
    section.name.assign(name, strnlen(name, 8));
    section.virtual_size = Get<uint32_t>(f, s + 8);
    section.virtual_address = Get<uint32_t>(f, s + 12);
    section.raw_size = Get<uint32_t>(f, s + 16);
    section.raw_offset = Get<uint32_t>(f, s + 20);
    section.characteristics = Get<uint32_t>(f, s + 36);
    // A section with no raw data has no file range to check.
    if (section.raw_size != 0)
      need(uint64_t{section.raw_offset} + section.raw_size, section.name.c_str());
    // The larger of the two sizes must fit, so whatever LoadAt copies stays inside the buffer.
    const uint64_t extent = std::max(section.virtual_size, section.raw_size);
    if (uint64_t{section.virtual_address} + extent > image.size_of_image_) {
      image.Fail("section " + section.name + " lies outside the image");
    }
    if (section.virtual_address % image.section_alignment_ != 0) {
      image.Fail("section " + section.name + " at RVA " + HexText(section.virtual_address) +
                 " is not aligned to the section alignment " +
                 HexText(image.section_alignment_));
    }
    if (section.virtual_address < next_free) {
      image.Fail("section " + section.name + " at RVA " + HexText(section.virtual_address) +
                 " overlaps the headers or the section before it");
    }
    // The next section may start no lower than this section's end rounded up to the alignment. For
    // example, alignment 0x1000 and a section at 0x1000 with a memory size of 0x1234 give 0x3000.
    next_free = (uint64_t{section.virtual_address} + section.memory_size() +
                 image.section_alignment_ - 1) /
                image.section_alignment_ * image.section_alignment_;
    if (section.writable() && section.executable()) {
      image.Fail("section " + section.name + " is both writable and executable");
    }
    image.sections_.push_back(section);
  }
  // Relocate reads the relocation directory at RVAs inside size_of_image_, so it must lie within
  // them.
  if (image.reloc_size_ != 0 &&
      uint64_t{image.reloc_rva_} + image.reloc_size_ > image.size_of_image_) {
    image.Fail("relocation directory lies outside the image");
  }
  return image;
}

// The file bytes themselves become memory, so every section's file offset must equal its RVA. No
// section may need a zero-filled tail beyond its raw data.
bool PeImage::executes_in_place() const {
  for (const auto& section : sections_) {
    if (section.raw_size != 0 && section.raw_offset != section.virtual_address) return false;
    if (section.virtual_size > section.raw_size) return false;  // would need zeroed memory
  }
  return true;
}

void PeImage::Relocate(std::vector<uint8_t>& bytes, uint64_t base, uint32_t rva_bias) const {
  // A lower base makes the delta wrap, but adding it modulo 2^64 (or 2^32 for HIGHLOW) still moves
  // each value by base minus the preferred base.
  const uint64_t delta = base - image_base_;
  if (delta == 0) return;
  if (relocs_stripped_) {
    Fail("cannot move the image from " + HexText(image_base_) + " to " + HexText(base) +
         ": its relocations were stripped, so it loads only at its preferred base");
  }
  // An IA32 image must end at or below 4 GiB.
  if (machine_ == PeMachine::kIa32 && base + size_of_image_ > 0x100000000ull) {
    Fail("an IA32 image cannot lie at " + HexText(base));
  }
  // No relocation directory in an image not marked stripped: nothing to fix up.
  if (reloc_size_ == 0) return;
  // Every RVA in 64 bits: a relocation block's page near 4 GiB must not wrap to the headers.
  auto at = [&](uint64_t rva, size_t width) -> uint8_t* {
    // rva_bias is the RVA at which `bytes` starts; both callers here pass 0. Each access is
    // checked against both the image size and the buffer.
    if (rva < rva_bias || rva + width > size_of_image_ || rva - rva_bias + width > bytes.size()) {
      Fail("relocation at RVA " + HexText(rva) + " lies outside the image");
    }
    return bytes.data() + (rva - rva_bias);
  };
  uint64_t offset = 0;
  // Each block has an 8-byte header, the page RVA and the block size including that header,
  // followed by 2-byte entries.
  while (offset + 8 <= reloc_size_) {
    const uint64_t block = uint64_t{reloc_rva_} + offset;
    uint32_t page, block_size;
    std::memcpy(&page, at(block, 4), 4);
    std::memcpy(&block_size, at(block + 4, 4), 4);
    // A block under 8 bytes would step back into its own header; one running past the directory
    // would read outside it.
    if (block_size < 8 || offset + block_size > reloc_size_) {
      Fail("damaged relocation block at RVA " + HexText(block));
    }
    for (uint32_t e = 8; e + 2 <= block_size; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, at(block + e, 2), 2);
      // The top 4 bits give the type and the low 12 the offset in the page. Entry 0xA123 in page
      // 0x2000 is a DIR64 at RVA 0x2123.
      const uint16_t type = entry >> 12;
      const uint64_t rva = uint64_t{page} + (entry & 0xFFF);
      // ABSOLUTE entries only pad a block and change nothing.
      if (type == kRelAbsolute) continue;
      if (type == kRelHighLow) {
        uint32_t value;
        std::memcpy(&value, at(rva, 4), 4);
        // HIGHLOW fixes a 32-bit value, so only the low 32 bits of the delta are added.
        value += static_cast<uint32_t>(delta);
        std::memcpy(at(rva, 4), &value, 4);
      } else if (type == kRelDir64) {
        uint64_t value;
        std::memcpy(&value, at(rva, 8), 8);
        value += delta;
        std::memcpy(at(rva, 8), &value, 8);
      } else {
        Fail("relocation type " + std::to_string(type) + " at RVA " + HexText(rva) +
             " not supported");
      }
    }
    offset += block_size;
  }
}

std::vector<uint8_t> PeImage::LoadAt(uint64_t base) const {
  std::vector<uint8_t> memory(size_of_image_, 0);
  std::memcpy(memory.data(), file_.data(), size_of_headers_);
  for (const auto& section : sections_) {
    // Raw data beyond the virtual size is file alignment padding.
    const uint32_t copy = section.virtual_size == 0
                              ? section.raw_size
                              : std::min(section.raw_size, section.virtual_size);
    if (copy != 0) {
      std::memcpy(memory.data() + section.virtual_address, file_.data() + section.raw_offset, copy);
    }
  }
  // The buffer starts at RVA 0, so the bias is 0.
  Relocate(memory, base, 0);
  return memory;
}

std::vector<PeRegion> PeImage::MemoryLayout(uint64_t size) const {
  std::vector<PeRegion> regions;
  // Empty spans are dropped, and a span that adjoins the previous one with the same permissions
  // extends it.
  auto add = [&](uint64_t first, uint64_t end, bool write, bool execute) {
    if (end <= first) return;
    if (!regions.empty() && regions.back().write == write && regions.back().execute == execute &&
        regions.back().rva + regions.back().size == first) {
      regions.back().size += static_cast<uint32_t>(end - first);
    } else {
      regions.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(end - first), write,
                         execute});
    }
  };
  const uint64_t alignment = section_alignment_;
  auto round_up = [&](uint64_t value) { return (value + alignment - 1) / alignment * alignment; };
  uint64_t next = 0;
  for (const PeSection& section : sections_) {
    // The space before each section, whether headers or a gap, is neither writable nor executable.
    add(next, section.virtual_address, false, false);  // headers, or a gap
    // A section's region runs to the next alignment boundary, clipped to `size`, so its padding
    // shares its permissions.
    const uint64_t end = std::min<uint64_t>(round_up(uint64_t{section.virtual_address} +
                                                     section.memory_size()),
                                            size);
    add(section.virtual_address, end, section.writable(), section.executable());
    next = std::max<uint64_t>(next, end);
  }
  // Whatever lies past the last section, up to `size`, is neither writable nor executable.
  add(next, size, false, false);
  return regions;
}

std::vector<uint8_t> PeImage::RebaseFileAt(uint64_t base) const {
  if (!executes_in_place()) {
    Fail("cannot run in place: its sections do not lie at their file offsets");
  }
  // A copy of the whole file is relocated; its sections already sit at their RVAs, so bias 0
  // applies.
  std::vector<uint8_t> bytes = file_;
  Relocate(bytes, base, 0);
  return bytes;
}

}  // namespace sim::emu
