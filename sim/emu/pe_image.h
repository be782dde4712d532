// A PE32/PE32+ image as the firmware build links it: headers, sections and base relocations, read
// from the file and checked before anything runs. Anything the loader cannot place faithfully is
// refused with the file named: a truncated or damaged file, a machine type other than the one
// asked for, an import table (images link against nothing), or relocations that a move needs but
// the file stripped.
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
};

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
  const std::vector<PeSection>& sections() const { return sections_; }
  const std::vector<uint8_t>& file() const { return file_; }
  // True when every section sits at its file offset (the image can run in place from flash).
  bool executes_in_place() const;

  // The image as it lies in memory at `base`: sections copied to their addresses, the rest zero,
  // every base relocation applied. Throws PeError when the move needs relocations the file lacks.
  std::vector<uint8_t> LoadAt(uint64_t base) const;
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
  uint32_t reloc_rva_ = 0;
  uint32_t reloc_size_ = 0;
  bool relocs_stripped_ = false;
  std::vector<PeSection> sections_;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_PE_IMAGE_H_
