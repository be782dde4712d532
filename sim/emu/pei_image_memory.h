// board_pei.efi, the IA32 image, run by the PEI core under emulation: the image executes in place
// from a read-only mapping at a flash address (rebased there, as the tool that builds a firmware
// volume does), so a write into it is a reported fault. The core's memory (services table, HOB
// list, PPIs) and the stack lie in a region of PEI memory above the board's RAM; the core's
// services are `ret` stubs whose code hook hands the caller's stack words to the core; calls into
// the image are nested runs.
#ifndef BOARD_SIM_EMU_PEI_IMAGE_MEMORY_H_
#define BOARD_SIM_EMU_PEI_IMAGE_MEMORY_H_

#include <cstdint>
#include <string>

#include "sim/core/image_code.h"
#include "sim/core/input_file.h"
#include "sim/core/machine.h"
#include "sim/emu/board_bus.h"
#include "sim/emu/cpu.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/pe_image.h"
#include "sim/pei/pei_memory.h"

namespace sim::emu {

inline constexpr uint32_t kPeiFlashBase = 0xFFFE0000;  // the image's place in the boot flash
inline constexpr uint32_t kPeiFlashSize = 0x20000;
inline constexpr uint32_t kPeiRamBase = 0x90000000;  // between SMRAM and the PCI Express window
inline constexpr uint32_t kPeiRamSize = 0x200000;
inline constexpr uint32_t kPeiStackSize = 0x40000;                   // at the top of PEI memory
inline constexpr uint32_t kPeiStubBase = kPeiRamBase + kPeiRamSize;  // one page of stubs

// Boots take it through Reused<PeiImageMemory>, which keeps it, with its translated code, for the
// next boot.
class PeiImageMemory final : public PeiMemory, public CodeRunner {
 public:
  // Places the image (the file at `path`) in flash. Throws PeError for a file it cannot run.
  PeiImageMemory(Machine& machine, const std::string& path);
  ~PeiImageMemory() override;
  PeiImageMemory(const PeiImageMemory&) = delete;
  PeiImageMemory& operator=(const PeiImageMemory&) = delete;

  // Reuse between boots (see reuse.h): Attach places the image of `path` in flash (flash that
  // already holds those bytes keeps its translated code) and starts PEI memory afresh.
  bool Fits(const Machine& machine) const { return bus_.Fits(machine); }
  void Attach(Machine& machine, const std::string& path);
  void Detach();
  bool reusable() const { return reusable_; }

  PeiAddress entry() const { return entry_; }
  const LoadedEfiImage& load() const { return load_; }
  Cpu& cpu() { return cpu_; }

  // PeiMemory
  void Read(PeiAddress address, void* out, size_t length) override;
  void Write(PeiAddress address, const void* data, size_t length) override;
  void CheckRange(PeiAddress address, size_t length, bool write) const override;
  PeiAddress Allocate(size_t size, size_t align) override;
  PeiAddress ServiceAddress(PeiService service) override;
  uint32_t Call(PeiAddress function, std::span<const uint32_t> args) override;
  // CodeRunner: code in the image.
  bool OwnsCode(uint64_t address) const override;
  uint64_t CallCode(uint64_t address, const uint64_t* args, size_t count) override;

 private:
  void OnStub(uint64_t address);
  // `count` 32-bit words from the guest stack at `address`; false when some are not in memory.
  bool StackWords(uint32_t address, uint32_t* words, size_t count);
  std::string Locate(uint64_t address) const;

  uint8_t* Ram(PeiAddress address) { return ram_ + (address - kPeiRamBase); }

  Cpu cpu_;
  BoardBus bus_;
  bool reusable_ = true;
  uint8_t* ram_ = nullptr;  // PEI memory, host memory mapped into the guest
  LoadedEfiImage load_;
  ImageSymbols symbols_;
  // The image file and map whose bytes flash holds now, and what was read from them: a later boot
  // of the same files finds everything in place.
  FileIdentity flashed_;
  FileIdentity flashed_map_;
  std::string flashed_path_;
  PeiAddress entry_ = 0;
  bool attached_ = false;
  uint32_t next_ = kPeiRamBase;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_PEI_IMAGE_MEMORY_H_
