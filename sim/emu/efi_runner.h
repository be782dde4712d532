// Runs the X64 EFI images (board_dxe, smbus_sync_dxe, hwmon_smm) on the simulated board, in this
// process, under CPU emulation.
//
// Guest memory: one arena of host memory, mapped into the guest at its own host address, holds the
// images and everything the firmware core hands them (its tables, pool, protocol records: the
// runner is the guest heap while it lives), so the DXE and SMM cores keep their native pointers.
// The image part is executable, the data part (stack, heap) is not. hwmon_smm's second copy lies in
// the board's SMRAM, in a region that is host memory at the same address too, which code outside
// SMM may not touch unless it is the copy's own (its DXE event notify runs while SMRAM is open).
// Every other address of the board's memory map is shadow memory whose reads and writes go to the
// Machine with their own address, width and order; I/O instructions go to its ports and `rdmsr` to
// its MSRs. Anything else is unmapped: touching it is a reported fault.
//
// Services: the core's tables hold its own EFIAPI functions. The host code segments are mapped into
// the guest as trap pages: when an image calls a function there, the runner calls it natively with
// the arguments of the Microsoft x64 convention and returns its result to the image. Calls the
// other way (entry points, notify functions, handlers, callbacks) come through ImageCode as nested
// runs.
#ifndef BOARD_SIM_EMU_EFI_RUNNER_H_
#define BOARD_SIM_EMU_EFI_RUNNER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/guest_heap.h"
#include "sim/core/image.h"
#include "sim/core/image_code.h"
#include "sim/core/machine.h"
#include "sim/emu/board_bus.h"
#include "sim/emu/cpu.h"
#include "sim/emu/linker_map.h"
#include "sim/emu/pe_image.h"

namespace sim::emu {

// Fixed guest and host addresses: outputs stay the same from run to run.
inline constexpr uint64_t kArenaBase = 0x200000000000;  // above the sanitizers' shadow memory
inline constexpr uint64_t kArenaCodeSize = 8 << 20;
inline constexpr uint64_t kArenaSize = 64 << 20;
inline constexpr uint64_t kStackSize = 1 << 20;
inline constexpr uint64_t kSmramImageBase = 0x7F800000;  // the start of the board's TSEG
inline constexpr uint64_t kSmramImageSize = 1 << 20;

// Which file was loaded, where, and its digest (the report names the file that ran).
struct LoadedEfiImage {
  std::string module;
  std::string path;
  std::string sha256;
  uint64_t base = 0;
  uint64_t size = 0;
  bool in_smram = false;
};

// One runner at a time per process (its addresses are fixed). Boots take it through
// Reused<EfiRunner>, which keeps it, with its translated code, for the next boot.
class EfiRunner final : public CodeRunner, public GuestHeap, public ImageLoader {
 public:
  // `directory` holds <module>.efi (and <module>.map, the linker's map, for symbols).
  EfiRunner(Machine& machine, const std::string& directory);
  ~EfiRunner() override;
  EfiRunner(const EfiRunner&) = delete;
  EfiRunner& operator=(const EfiRunner&) = delete;

  const std::string& directory() const { return directory_; }

  // Reuse between boots (see reuse.h). Detach forgets the boot: heap, stack and the loaded images'
  // bookkeeping; the images' pages stay, and a load of the same bytes at the same place keeps their
  // translated code. Until reloaded, they cannot be executed.
  bool Fits(const Machine& machine) const;
  void Attach(Machine& machine, const std::string& directory);
  void Detach();
  bool reusable() const { return reusable_; }

  // CodeRunner
  bool OwnsCode(uint64_t address) const override;
  uint64_t CallCode(uint64_t address, const uint64_t* args, size_t count) override;
  // GuestHeap
  void* Allocate(size_t size, size_t alignment) override;
  void* AllocateSmram(size_t size, size_t alignment) override;
  void Free(void* block) override;
  bool Owns(const void* block) const override;
  // ImageLoader: the X64 modules of the directory.
  std::unique_ptr<Image> Load(const std::string& module, ImagePlacement placement) override;

  Cpu& cpu() { return cpu_; }

 private:
  class EfiImage;
  struct Live {
    uint64_t base;
    uint64_t size;
    std::string module;
    bool in_smram;
    ImageSymbols symbols;
  };

  static PageRanges HostCodeSegments();
  void MapHostCode();
  void Reset();
  void CallHost(uint64_t address);
  void CheckSmramAccess(const char* what, uint64_t address);
  void Unload(uint64_t base);
  std::string Locate(uint64_t address) const;
  const Live* FindLive(uint64_t address) const;
  uint64_t Carve(uint64_t* next, uint64_t limit, uint64_t size, uint64_t alignment,
                 const char* what);

  Machine* machine_ = nullptr;  // null while the runner is kept between boots
  std::string directory_;
  Cpu cpu_;
  BoardBus bus_;
  bool reusable_ = true;
  uint8_t* arena_ = nullptr;
  uint8_t* smram_ = nullptr;
  uint64_t next_code_ = 0;  // bump pointers of the arena's parts
  uint64_t next_data_ = kArenaBase + kArenaCodeSize;
  uint64_t next_smram_ = 0;
  uint64_t code_used_ = kArenaBase + 4096;  // the end of the image part any boot used
  // For each image page loaded: the bytes its translated code was made from.
  std::map<uint64_t, std::vector<uint8_t>> translated_;
  std::map<uint64_t, size_t> blocks_;  // live heap blocks: address -> size
  std::vector<Live> live_;
  PageRanges host_code_;  // mapped host code segments
};

// Where the EFI images are: $BOARDSIM_FIRMWARE_DIR, else "../firmware" beside the running program,
// else the build's image directory.
std::string DefaultFirmwareDirectory();

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_EFI_RUNNER_H_
