// A PE32/PE32+ image as the firmware build links it: headers, sections and base relocations, read
// from the file and checked before anything runs, as a firmware core's loader checks them. Anything
// the loader cannot place faithfully is refused with the file named and the reason: a truncated or
// damaged file, a machine type other than the one asked for, a subsystem that is not a driver's
// (boot-service driver 11, or run-time driver 12 for X64), a section alignment that is not a power
// of two at least the file alignment (and a page for X64 images, whose sections are mapped each
// with its own permissions), sections out of order, overlapping, misaligned or both writable and
// executable, an import table (images link against nothing), or a relocation whose target lies
// outside the image (computed without wrapping).
//
// Relocations: an image marked IMAGE_FILE_RELOCS_STRIPPED loads only at its preferred base. An
// image that is not so marked but has no relocation directory holds no absolute address to fix up:
// it loads anywhere unchanged, as a real core loads it.
#ifndef BOARD_SIM_EMU_PE_IMAGE_H_
#define BOARD_SIM_EMU_PE_IMAGE_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim::emu {

enum class PeMachine : uint16_t { kIa32 = 0x014C, kX64 = 0x8664 };

class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;
  bool writable() const { return (characteristics & 0x80000000u) != 0; }
  bool executable() const { return (characteristics & 0x20000000u) != 0; }
  // Bytes of memory the section takes once loaded (before rounding to the section alignment).
  uint32_t memory_size() const { return virtual_size != 0 ? virtual_size : raw_size; }
};

// A range of a loaded image with one set of page permissions (always readable).
struct PeRegion {
  uint32_t rva = 0;
  uint32_t size = 0;
  bool write = false;
  bool execute = false;
  bool operator==(const PeRegion&) const = default;
};

// PE subsystems a firmware core loads as drivers.
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

class PeImage {
 public:
  // Reads and checks the file; throws PeError naming it.
  static PeImage Read(const std::string& path, PeMachine machine);
  // The same from bytes already read (path names them in errors).
  static PeImage Parse(std::vector<uint8_t> file, const std::string& path, PeMachine machine);

  const std::string& path() const { return path_; }
  PeMachine machine() const { return machine_; }
  uint64_t preferred_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t entry_rva() const { return entry_rva_; }
  uint32_t size_of_headers() const { return size_of_headers_; }
  uint32_t section_alignment() const { return section_alignment_; }
  uint16_t subsystem() const { return subsystem_; }
  bool relocs_stripped() const { return relocs_stripped_; }
  bool has_relocations() const { return reloc_size_ != 0; }
  const std::vector<PeSection>& sections() const { return sections_; }
  const std::vector<uint8_t>& file() const { return file_; }
  // True when every section sits at its file offset (the image can run in place from flash).
  bool executes_in_place() const;

  // The image as it lies in memory at `base`: sections copied to their addresses, the rest zero,
  // every base relocation applied. Throws PeError when the move needs relocations the file stripped
  // or a relocation is damaged.
  std::vector<uint8_t> LoadAt(uint64_t base) const;
  // The image's memory from its base to `size` (a multiple of the section alignment, at least the
  // size of the image) as ranges of permissions, in address order: the headers read-only, each
  // section as its characteristics say (code read+execute, data read+write, the rest read-only;
  // never write+execute), any gap and the tail read-only.
  std::vector<PeRegion> MemoryLayout(uint64_t size) const;
  // The file itself rebased to `base` (for an image that runs in place from flash, where the file
  // is the memory image).
  std::vector<uint8_t> RebaseFileAt(uint64_t base) const;

 private:
  // Applies the relocation blocks to an image whose byte at RVA r is at bytes[r - rva_bias].
  void Relocate(std::vector<uint8_t>& bytes, uint64_t base, uint32_t rva_bias) const;
  [[noreturn]] void Fail(const std::string& what) const;

  std::string path_;
  PeMachine machine_ = PeMachine::kX64;
  std::vector<uint8_t> file_;
  uint64_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t entry_rva_ = 0;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  uint16_t subsystem_ = 0;
  uint32_t reloc_rva_ = 0;
  uint32_t reloc_size_ = 0;
  bool relocs_stripped_ = false;
  std::vector<PeSection> sections_;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_PE_IMAGE_H_
