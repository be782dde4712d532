// Runs the X64 EFI images (board_dxe, smbus_sync_dxe, hwmon_smm) on the simulated board, in this
// process, under CPU emulation.
//
// Guest memory: one arena of host memory, mapped into the guest at its own host address, holds the
// images and what the firmware cores hand them (tables, pool, protocol interfaces: the runner is the
// guest heap while it lives); the cores' own objects stay in host memory, which the guest cannot
// address. The image part is executable, the data part (stack, heap) is not. hwmon_smm's second
// copy, the SMM core's SMST, pool and dispatch contexts lie in the board's SMRAM, in a region that
// is host memory at the same address too. While SMRAM is not visible (outside SMM, closed) its
// bytes are set aside: the guest reads all-ones there and its writes are dropped, traced as blocked,
// as the chipset does; code there cannot run, and SMM code cannot run outside it. Every other
// address below 4 GiB is shadow memory whose reads and writes go to the Machine with their own
// address, width and order (all-ones where nothing decodes); I/O instructions go to its ports and
// `rdmsr` to its MSRs. Anything else (the null page, host memory) is unmapped: touching it is a
// reported fault.
//
// Services: the cores fill every slot an image can call with ServiceEntry(function), which here is
// an entry on the stub page. A call to an entry runs the host function with the arguments of the
// Microsoft x64 convention and returns its result to the image; any other address on the page, or
// any address that is neither image code nor an entry, is a fault. The cores read guest pointers
// only through the checked accessor, whose map this runner is. Calls the other way (entry points,
// notify functions, handlers, callbacks) come through ImageCode as nested runs.
#ifndef BOARD_SIM_EMU_EFI_RUNNER_H_
#define BOARD_SIM_EMU_EFI_RUNNER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/core/guest_heap.h"
#include "sim/core/guest_memory.h"
#include "sim/core/image.h"
#include "sim/core/image_code.h"
#include "sim/core/input_file.h"
#include "sim/core/machine.h"
#include "sim/core/service_entry.h"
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
class EfiRunner final : public CodeRunner,
                        public GuestHeap,
                        public ImageLoader,
                        public GuestMemoryMap,
                        public TrapTable {
 public:
  // `directory` holds <module>.efi (and <module>.map, the linker's map, for symbols).
  EfiRunner(Machine& machine, const std::string& directory);
  ~EfiRunner() override;
  EfiRunner(const EfiRunner&) = delete;
  EfiRunner& operator=(const EfiRunner&) = delete;

  const std::string& directory() const { return directory_; }

  // Reuse between boots (see reuse.h). Detach forgets the boot and leaves the memory and registers
  // as a fresh runner has them (Reset); the code translated from the images' pages stays, and a
  // load of the same bytes at the same place keeps it.
  bool Fits(const Machine& machine) const;
  void Attach(Machine& machine, const std::string& directory);
  void Detach();
  bool reusable() const { return reusable_; }

  // Code its owner mapped into the guest itself (hand-assembled code in tests): the runner runs it
  // as an image's, until Detach; faults there are named by address only.
  void AdoptCode(uint64_t base, uint64_t size);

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
  // GuestMemoryMap
  uint8_t* Resolve(uint64_t address, uint64_t size, GuestAccess access, const char** why) override;
  // TrapTable
  uint64_t EntryFor(const void* service) override;

  Cpu& cpu() { return cpu_; }
  // The images loaded now, in load order (code adopted by tests left out), and a count that moves
  // with every load and unload (a debugger tells gdb the list changed).
  std::vector<LoadedEfiImage> LoadedImages() const;
  uint64_t image_changes() const { return image_changes_; }

 private:
  class EfiImage;
  struct Live {
    uint64_t base;
    uint64_t size;
    std::string module;
    bool in_smram;
    std::shared_ptr<const ImageSymbols> symbols;  // null for adopted code
    std::vector<std::pair<uint64_t, uint64_t>> writable_ranges;  // data sections, [first, end)
    std::vector<std::pair<uint64_t, uint64_t>> code_ranges;  // executable sections, [first, end)
    uint16_t trace_image = 0;  // the module's name in the machine's trace
    bool writable(uint64_t first, uint64_t end) const;
    bool runs(uint64_t address) const;
  };

  void Reset();
  void CallService(uint64_t address);
  // Sets SMRAM's bytes aside while it is not visible, and puts them back.
  void ShowSmram(bool visible);
  uint64_t SmramUsedEnd() const;
  void Unload(uint64_t base);
  std::string Locate(uint64_t address) const;
  const Live* FindLive(uint64_t address) const;
  // Code may run at `address` now: a code page of an image loaded in this boot, in SMRAM only
  // while SMRAM is visible, and in SMRAM only while in SMM. Faults the run otherwise.
  void CheckFetch(uint64_t address);
  // The trace image whose code is at `address` (the image running now when no image's is).
  uint16_t ImageAt(uint64_t address) const;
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
  // An image file as this runner read it: parsed once, relocated once for each base it went to
  // (hwmon_smm has two: its boot-service copy and its SMRAM copy), and reused while neither it nor
  // its map changes (boots place the same images at the same bases).
  struct Relocated {
    uint64_t tag = 0;  // names these bytes in pages_
    std::vector<uint8_t> memory;  // the loaded image, whole pages
  };
  struct CachedImage {
    FileIdentity file;
    FileIdentity map;
    PeImage pe;
    std::vector<PeRegion> layout;
    std::map<uint64_t, Relocated> at;  // by base
    std::shared_ptr<const ImageSymbols> symbols;  // read with the first load
    std::string sha256;  // of the file
    uint64_t checked_in_boot = 0;  // the boot (boot_) that last looked at the files
  };
  CachedImage& Parsed(const std::string& path, const std::string& map_path);
  // Each page of the image part and of SMRAM that an image used: the bytes its translated code was
  // made from (tag, page) and the permissions it is mapped with. Both stay from boot to boot while
  // the bytes are cleared, so a boot that loads the same image at the same place writes them back
  // and the emulator keeps the code it translated from them; a fetch is checked against the images
  // loaded now, a store against the pages loaded in this boot (StaleWrite).
  struct PageState {
    uint64_t tag = 0;
    uint32_t permissions = 0;
    bool cleared = false;  // zeroed by Reset since its tag's bytes were written
    uint64_t boot = 0;     // the boot (boot_) that last loaded an image there
  };
  PageState& Page(uint64_t address);
  void SetPermissions(uint64_t first, const std::vector<uint32_t>& permissions);
  // Pool carved in SMRAM over pages an image of an earlier boot held: made data again.
  void ClaimSmram(uint64_t first, uint64_t end);
  // Pages of the image part that an image of an earlier boot could write, not loaded again in
  // this boot: read-only in a fresh runner, so a store there faults as it would there.
  void CountStaleWritable();
  void StaleWrite(uint64_t address, int size);
  size_t stale_writable_ = 0;
  std::map<std::string, CachedImage> images_;  // by path
  std::map<uint64_t, PageState> pages_;
  uint64_t next_tag_ = 1;
  size_t aside_used_ = 0;  // bytes of smram_aside_ that may be nonzero
  size_t hidden_used_ = 0;  // the bytes set aside when SMRAM was last hidden
  std::map<uint64_t, size_t> blocks_;  // live heap blocks: address -> size
  std::vector<Live> live_;
  uint64_t image_changes_ = 0;
  uint64_t live_generation_ = 0;  // moves whenever live_ changes
  uint64_t boot_ = 1;  // counts Reset()s: the boots this runner served
  // What the block checks read changed: the images live now (after LiveChanged), whether SMRAM is
  // shown, or SMM.
  void CodeChecksChanged();
  void LiveChanged();
  mutable size_t last_live_ = 0;  // FindLive's last hit
  // ImageAt's last answer for an image's code: the block asked for, under live_generation_.
  mutable uint64_t image_at_block_ = ~uint64_t{0};
  mutable uint64_t image_at_generation_ = ~uint64_t{0};
  mutable uint16_t image_at_ = 0;
  std::vector<const void*> services_;  // stub entry i calls services_[i]
  std::map<const void*, uint64_t> entries_;
  bool smram_shown_ = true;
  std::vector<uint8_t> smram_aside_;  // SMRAM's bytes while hidden
  // The pages of the SMRAM region that code outside SMM loaded from or stored to while it was
  // hidden, one bit each: those past the part set aside are set aside before the first access
  // (a load leaves all-ones in the host page, a store its value).
  uint64_t hidden_touched_[kSmramImageSize / 4096 / 64] = {};
  void SetAsideHidden(uint64_t address, uint64_t size);
};

// Where the EFI images are: $BOARDSIM_FIRMWARE_DIR, else "../firmware" beside the running program,
// else the build's image directory.
std::string DefaultFirmwareDirectory();

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_EFI_RUNNER_H_
