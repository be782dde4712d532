#include "sim/emu/efi_runner.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/emu/calling_convention.h"
#include "sim/emu/reuse.h"
#include "sim/emu/sha256.h"
#include "sim/emu/touched_pages.h"

namespace sim::emu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kArenaDataBase = kArenaBase + kArenaCodeSize;
constexpr uint64_t kStackTop = kArenaBase + kArenaSize;
constexpr uint64_t kHeapLimit = kStackTop - kStackSize;
// The lowest page of the stack is a guard: a stack overflow faults there instead of running
// over the core's guest heap below it.
constexpr uint64_t kStackGuard = kHeapLimit;
// Calls from the host into an image return to a page of `ret` bytes at the start of the image part,
// one byte per nesting level, where the run that made the call stops.
constexpr uint64_t kReturnStubs = kArenaBase;
// The next page holds one entry per core service (see EntryFor); images start after it.
constexpr uint64_t kServiceStubs = kArenaBase + 4096;
constexpr uint64_t kStubSize = 16;
constexpr uint64_t kImagesStart = kArenaBase + 2 * 4096;

// The X64 modules this runner provides.
constexpr const char* kX64Modules[] = {"board_dxe", "smbus_sync_dxe", "hwmon_smm"};
// The entry point each module's image is linked with.
constexpr std::pair<const char*, const char*> kModuleEntries[] = {
    {"board_dxe", "BoardDxeEntry"}, {"smbus_sync_dxe", "SmbusSyncEntry"},
    {"hwmon_smm", "HwmonSmmEntry"}};

// An image in another module's slot (board_dxe.efi copied over hwmon_smm.efi) has the same
// subsystem and machine: its linker map, when there is one, tells by the entry point's name.
void CheckSlot(const std::string& module, const std::string& path, const std::string& map_path,
               uint32_t entry_rva, const ImageSymbols& symbols) {
  if (symbols.empty()) return;  // no map: the report says so
  const char* expected = nullptr;
  for (const auto& [name, entry] : kModuleEntries) {
    if (module == name) expected = entry;
  }
  auto it = symbols.find(expected);
  if (it != symbols.end() && it->second == entry_rva) return;
  std::string at;
  for (const auto& [name, rva] : symbols) {
    if (rva == entry_rva) at = name;
  }
  throw std::runtime_error(
      path + ": not the " + module + " image: its entry point (RVA " + HexText(entry_rva) + ") is " +
      (at.empty() ? "no symbol" : at) + " by " + map_path + ", where " + module + "'s is " +
      expected + (at.empty() ? " (is the map that of another image?)" : ""));
}

uint64_t RoundUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

uint8_t* MapFixed(uint64_t address, uint64_t size, const char* what) {
  void* memory = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED || memory != reinterpret_cast<void*>(address)) {
    const int error = errno;
    if (memory != MAP_FAILED) munmap(memory, size);
    if (memory == MAP_FAILED && error == ENOMEM) {
      throw ReservationError(size, what);
    }
    throw std::runtime_error(std::string("cannot reserve host memory for ") + what + " at " +
                             HexText(address) + " (another runner may hold it)");
  }
  return static_cast<uint8_t*>(memory);
}

// A function the host's code calls with the Microsoft x64 convention: ten integer arguments cover
// every service of the core; a callee ignores the ones it does not take.
using HostService = uint64_t(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                        uint64_t, uint64_t, uint64_t, uint64_t,
                                                        uint64_t, uint64_t);

}  // namespace

// An EFI image placed by the runner; unloading returns its memory.
class EfiRunner::EfiImage final : public Image {
 public:
  EfiImage(EfiRunner& runner, const std::string& module, const std::string& path, uint64_t base,
           uint64_t size, uint64_t entry, std::shared_ptr<const ImageSymbols> symbols,
           std::string sha256)
      : Image(module, path),
        runner_(runner),
        base_(base),
        size_(size),
        entry_(entry),
        symbols_(std::move(symbols)),
        sha256_(std::move(sha256)) {}
  ~EfiImage() override { runner_.Unload(base_); }

  ImageKind kind() const override { return ImageKind::kEfi; }
  uint64_t load_address() const override { return base_; }
  uint64_t size() const override { return size_; }
  std::string sha256() const override { return sha256_; }
  void* FindSymbol(const std::string& name) const override {
    auto it = symbols_->find(name);
    return it == symbols_->end() ? nullptr : reinterpret_cast<void*>(base_ + it->second);
  }
  void* EntryPoint(const std::string&) const override { return reinterpret_cast<void*>(entry_); }

 private:
  EfiRunner& runner_;
  uint64_t base_;
  uint64_t size_;  // SizeOfImage
  uint64_t entry_;
  std::shared_ptr<const ImageSymbols> symbols_;  // the cached image's, shared by its loads
  std::string sha256_;
};

std::string DefaultFirmwareDirectory() {
  if (const char* env = std::getenv("BOARDSIM_FIRMWARE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = exe.parent_path().parent_path() / "firmware";
    if (std::filesystem::exists(beside / "board_dxe.efi", error)) return beside.string();
  }
#ifdef BOARD_DEFAULT_FIRMWARE_DIR
  return BOARD_DEFAULT_FIRMWARE_DIR;
#else
  return "firmware";
#endif
}

EfiRunner::EfiRunner(Machine& machine, const std::string& directory)
    : cpu_(Cpu::Mode::kX64),
      bus_(cpu_, machine, {{kSmramImageBase, kSmramImageBase + kSmramImageSize}},
           /*decode_all=*/true) {
  Reused<EfiRunner>::Discard();
  arena_ = MapFixed(kArenaBase, kArenaSize, "the image arena");
  try {
    smram_ = MapFixed(kSmramImageBase, kSmramImageSize, "the SMRAM image region");
  } catch (...) {
    munmap(arena_, kArenaSize);
    throw;
  }
  std::memset(arena_, 0xC3, kPage);         // return stubs
  std::memset(arena_ + kPage, 0xCC, kPage);  // service stubs: only their entries are called
  cpu_.MapHost(kArenaBase, kArenaCodeSize, arena_, kRead | kWrite | kExecute);
  cpu_.MapHost(kArenaDataBase, kArenaSize - kArenaCodeSize, arena_ + kArenaCodeSize,
               kRead | kWrite);
  cpu_.MapHost(kSmramImageBase, kSmramImageSize, smram_, kRead | kWrite | kExecute);
  cpu_.Protect(kArenaBase, 2 * kPage, kRead | kExecute);
  cpu_.SetReturnStubs(kReturnStubs, kServiceStubs - 1);
  cpu_.Protect(kStackGuard, kPage, 0);
  // Until an image is loaded there, the image part is read-only and SMRAM is data.
  cpu_.Protect(kImagesStart, kArenaBase + kArenaCodeSize - kImagesStart, kRead);
  cpu_.Protect(kSmramImageBase, kSmramImageSize, kRead | kWrite);
  smram_aside_.assign(kSmramImageSize, 0);
  cpu_.OnCode(kServiceStubs, kServiceStubs + kPage - 1,
              [this](uint64_t address) { CallService(address); });
  // While SMRAM is not visible its bytes are set aside (ShowSmram): reads see what the board
  // returns there (all-ones, traced as blocked) and writes go to the board, which drops them.
  const uint64_t smram_last = kSmramImageBase + kSmramImageSize - 1;
  // What the images do is booked to the image whose code does it (see ImageAt).
  bus_.SetBooking([this] { return ImageAt(cpu_.running_block()); });
  cpu_.OnMemRead(kSmramImageBase, smram_last, [this](uint64_t address, int size) {
    if (smram_shown_) return;
    Machine::Booking booking(*machine_, ImageAt(cpu_.running_block()));
    const uint64_t value = machine_->MemRead(address, size);
    // A read that runs past SMRAM's end puts only SMRAM's part here (the host mapping ends there;
    // the rest is the board's shadow, whose own hook fills it).
    const size_t inside = std::min<uint64_t>(size, kSmramImageBase + kSmramImageSize - address);
    SetAsideHidden(address, inside);
    std::memcpy(reinterpret_cast<void*>(address), &value, inside);
  });
  // The store itself still lands in the host page the emulator maps there (a code page, read-only
  // to the emulator, drops it): before it does, a page past the part set aside is set aside too,
  // and put back when SMRAM is shown again.
  cpu_.OnMemWrite(kSmramImageBase, smram_last, [this](uint64_t address, int size, uint64_t value) {
    if (smram_shown_) return;
    {
      Machine::Booking booking(*machine_, ImageAt(cpu_.running_block()));
      machine_->MemWrite(address, size, value);
    }
    SetAsideHidden(address, std::min<uint64_t>(size, kSmramImageBase + kSmramImageSize - address));
  });
  cpu_.DropReadOnlyWrites(kSmramImageBase, smram_last, [this](uint64_t) { return !smram_shown_; });
  cpu_.OnMemWrite(kImagesStart, kArenaBase + kArenaCodeSize - 1,
                  [this](uint64_t address, int size, uint64_t) { StaleWrite(address, size); });
  // Code runs only from images loaded now: the pages of an earlier boot's images (and of an image
  // unloaded in this one) keep their permissions and translated code (see pages_), so a fetch
  // there is refused here, wherever execution enters a page.
  cpu_.OnBlock(kSmramImageBase, smram_last, [this](uint64_t address) { CheckFetch(address); });
  cpu_.OnBlock(kArenaBase + 2 * kPage, kArenaBase + kArenaCodeSize - 1,
               [this](uint64_t address) { CheckFetch(address); });
  cpu_.SetLocator([this](uint64_t address) { return Locate(address); });
  Reset();
  Attach(machine, directory);
}

EfiRunner::~EfiRunner() {
  if (machine_ != nullptr) Detach();
  munmap(smram_, kSmramImageSize);
  munmap(arena_, kArenaSize);
}

bool EfiRunner::Fits(const Machine& machine) const { return bus_.Fits(machine); }

void EfiRunner::Attach(Machine& machine, const std::string& directory) {
  machine_ = &machine;
  directory_ = directory;
  bus_.Attach(machine_);
  machine_->AddHostRam(kSmramImageBase, kSmramImageSize, smram_);
  machine_->SetSmramVisibilityListener([this](bool visible) {
    ShowSmram(visible);
    CodeChecksChanged();
  });
  ShowSmram(machine_->SmramVisible());
  CodeChecksChanged();
  RegisterGuestHeap(this);
  RegisterCodeRunner(this);
  RegisterImageLoader(this);
  RegisterGuestMemory(this);
  RegisterTrapTable(this);
}

void EfiRunner::Detach() {
  UnregisterTrapTable(this);
  UnregisterGuestMemory(this);
  UnregisterImageLoader(this);
  UnregisterCodeRunner(this);
  UnregisterGuestHeap(this);
  ShowSmram(true);
  machine_->SetSmramVisibilityListener(nullptr);
  machine_->RemoveHostRam(kSmramImageBase);
  machine_ = nullptr;
  bus_.Attach(nullptr);
  Reset();
}

void EfiRunner::Reset() {
  // The next boot finds the runner's memory as a fresh runner has it, whatever this boot's images
  // did: heap, stack, SMRAM and the image part zero (only pages a boot touched need clearing).
  // What the emulator translated from the images' pages stays, with the tag of the bytes it was
  // made from (see pages_): a load of the same image at the same place puts those bytes back and
  // keeps it; nothing runs from these pages before. So do their permissions, whose every change
  // between read-only and writable costs the emulator a rebuild of its whole map: a store into a
  // page an image of an earlier boot could write faults as in a fresh runner (StaleWrite).
  std::memset(arena_ + kArenaCodeSize, 0, next_data_ - kArenaDataBase);
  ZeroTouchedPages(reinterpret_cast<uint8_t*>(kHeapLimit), kStackSize);
  ZeroTouchedPages(smram_, kSmramImageSize);
  if (next_code_ > kImagesStart) {
    ZeroTouchedPages(reinterpret_cast<uint8_t*>(kImagesStart), next_code_ - kImagesStart);
  }
  for (auto& [address, page] : pages_) page.cleared = page.tag != 0;
  cpu_.ResetRegisters();
  next_code_ = kImagesStart;
  next_data_ = kArenaDataBase;
  next_smram_ = kSmramImageBase;
  blocks_.clear();
  live_.clear();
  image_changes_++;
  boot_++;
  CountStaleWritable();
  LiveChanged();
}

void EfiRunner::CountStaleWritable() {
  stale_writable_ = 0;
  for (auto it = pages_.lower_bound(kImagesStart);
       it != pages_.end() && it->first < kArenaBase + kArenaCodeSize; ++it) {
    if ((it->second.permissions & kWrite) != 0 && it->second.boot != boot_) stale_writable_++;
  }
}

void EfiRunner::StaleWrite(uint64_t address, int size) {
  if (stale_writable_ == 0) return;
  for (uint64_t page = address / kPage * kPage; page < address + size; page += kPage) {
    auto it = pages_.find(page);
    if (it == pages_.end() || (it->second.permissions & kWrite) == 0 ||
        it->second.boot == boot_) {
      continue;
    }
    // The fault a fresh runner takes there, where the page is read-only.
    cpu_.Fault("write to read-only memory at " + cpu_.Locate(address) + " (" +
               std::to_string(size) + " bytes)");
    return;
  }
}

// The block checks' state names what they read: the images live now, whether SMRAM is shown and
// SMM. A block is checked again when it next runs under another state, and not when a state it
// was checked under comes back: each SMI shows SMRAM and enters SMM, then leaves both, and its
// handler's blocks, checked at the first SMI, are not checked again at each.
void EfiRunner::CodeChecksChanged() {
  const bool smm = machine_ != nullptr && machine_->in_smm();
  cpu_.SetBlockCheckState(live_generation_ << 2 | (smram_shown_ ? 2 : 0) | (smm ? 1 : 0));
}

void EfiRunner::LiveChanged() {
  live_generation_++;
  CodeChecksChanged();
}

EfiRunner::PageState& EfiRunner::Page(uint64_t address) {
  auto [it, added] = pages_.try_emplace(address);
  if (added) {
    const bool smram = address >= kSmramImageBase && address < kSmramImageBase + kSmramImageSize;
    it->second.permissions = smram ? kRead | kWrite : kRead;
  }
  return it->second;
}

void EfiRunner::SetPermissions(uint64_t first, const std::vector<uint32_t>& permissions) {
  // One call per run of pages that must change: each costs the emulator a rebuild of its map.
  for (size_t i = 0; i < permissions.size();) {
    if (Page(first + i * kPage).permissions == permissions[i]) {
      i++;
      continue;
    }
    size_t end = i + 1;
    while (end < permissions.size() && permissions[end] == permissions[i] &&
           Page(first + end * kPage).permissions != permissions[end]) {
      end++;
    }
    cpu_.Protect(first + i * kPage, (end - i) * kPage, permissions[i]);
    for (size_t j = i; j < end; j++) Page(first + j * kPage).permissions = permissions[i];
    i = end;
  }
}

void EfiRunner::ClaimSmram(uint64_t first, uint64_t end) {
  for (uint64_t page = first / kPage * kPage; page < end; page += kPage) {
    auto it = pages_.find(page);
    if (it == pages_.end() || (it->second.tag == 0 && it->second.permissions == (kRead | kWrite))) {
      continue;
    }
    it->second.tag = 0;
    it->second.cleared = false;
    cpu_.DropCode(page, page + kPage - 1);
    SetPermissions(page, {kRead | kWrite});
  }
}

uint64_t EfiRunner::SmramUsedEnd() const { return RoundUp(next_smram_, 64); }

void EfiRunner::SetAsideHidden(uint64_t address, uint64_t size) {
  const uint64_t last = address + size - 1;
  for (uint64_t page = (address - kSmramImageBase) / kPage;
       page <= (last - kSmramImageBase) / kPage; page++) {
    uint64_t& word = hidden_touched_[page / 64];
    const uint64_t bit = uint64_t{1} << (page % 64);
    if ((word & bit) != 0) continue;
    word |= bit;
    const size_t first = std::max<size_t>(page * kPage, hidden_used_);
    const size_t end = (page + 1) * kPage;
    if (first >= end) continue;
    std::memcpy(smram_aside_.data() + first, smram_ + first, end - first);
    aside_used_ = std::max(aside_used_, end);
  }
}

void EfiRunner::ShowSmram(bool visible) {
  if (visible == smram_shown_) return;
  const size_t used = SmramUsedEnd() - kSmramImageBase;
  if (visible) {
    std::memcpy(smram_, smram_aside_.data(), used);
    // The pages past it that code outside SMM touched while SMRAM was hidden.
    for (size_t word = 0; word < std::size(hidden_touched_); word++) {
      for (uint64_t bits = hidden_touched_[word]; bits != 0; bits &= bits - 1) {
        const size_t end = (word * 64 + __builtin_ctzll(bits) + 1) * kPage;
        const size_t first = std::max(end - kPage, hidden_used_);
        if (first < end) std::memcpy(smram_ + first, smram_aside_.data() + first, end - first);
      }
      hidden_touched_[word] = 0;
    }
    machine_->RemoveHostRam(kSmramImageBase);
    machine_->AddHostRam(kSmramImageBase, kSmramImageSize, smram_);
  } else {
    // The board's own view (reports, the SMM core's traced accesses) keeps the real bytes; beyond
    // what the boot used, it reads zero.
    std::memcpy(smram_aside_.data(), smram_, used);
    if (aside_used_ > used) std::memset(smram_aside_.data() + used, 0, aside_used_ - used);
    aside_used_ = used;
    hidden_used_ = used;
    std::memset(smram_, 0xFF, used);
    machine_->RemoveHostRam(kSmramImageBase);
    machine_->AddHostRam(kSmramImageBase, kSmramImageSize, smram_aside_.data());
  }
  smram_shown_ = visible;
}

uint64_t EfiRunner::EntryFor(const void* service) {
  auto [it, added] = entries_.try_emplace(service, kServiceStubs + kStubSize * services_.size());
  if (added) {
    if (services_.size() == kPage / kStubSize) {
      entries_.erase(it);
      throw std::runtime_error("more core services than the stub page holds");
    }
    services_.push_back(service);
  }
  return it->second;
}

void EfiRunner::CallService(uint64_t address) {
  const uint64_t offset = address - kServiceStubs;
  if (offset % kStubSize != 0 || offset / kStubSize >= services_.size()) {
    // A call leaves its return address on the stack: it names the caller.
    uint64_t return_address = 0;
    const std::string caller = cpu_.Read(cpu_.Get(Reg::kRsp), &return_address, 8)
                                   ? ", entered " + cpu_.DescribeCaller(return_address, cpu_.previous_block())
                                   : "";
    cpu_.Fault("jump into the service stub page at " + HexText(address) +
               ", which is not the entry of a service" + caller);
    return;
  }
  CheckServiceEntry(cpu_);
  const uint64_t rsp = cpu_.Get(Reg::kRsp);
  uint64_t words[7] = {};  // return address, shadow space, arguments 5..10
  if (!cpu_.Read(rsp, words, 8) || !cpu_.Read(rsp + 40, words + 1, 6 * 8)) {
    cpu_.Fault("service called with its stack outside guest memory (rsp " + HexText(rsp) + ")");
    return;
  }
  const uint64_t return_address = words[0];
  // An exception the service throws (a bad pointer the accessor refused, a call the boundary
  // refuses) is a fault of the image that called it, named by its call instruction.
  Cpu::ServiceScope scope(cpu_, return_address);
  cpu_.Charge(kServiceCallCost, "a service call");
  // The call is the calling code's, by the block that jumped here (a return address can be made up).
  Machine::Booking booking(*machine_, ImageAt(cpu_.previous_block()));
  auto service = reinterpret_cast<HostService>(const_cast<void*>(services_[offset / kStubSize]));
  const uint64_t result = service(cpu_.Get(Reg::kRcx), cpu_.Get(Reg::kRdx), cpu_.Get(Reg::kR8),
                                  cpu_.Get(Reg::kR9), words[1], words[2], words[3], words[4],
                                  words[5], words[6]);
  ClobberVolatiles(cpu_);
  cpu_.Set(Reg::kRax, result);
  cpu_.Set(Reg::kRsp, rsp + 8);
  cpu_.Set(Reg::kRip, return_address);
}

uint8_t* EfiRunner::Resolve(uint64_t address, uint64_t size, GuestAccess access, const char** why) {
  const uint64_t end = address + size;
  auto inside = [&](uint64_t first, uint64_t last_end) {
    return address >= first && end <= last_end;
  };
  auto host = [&] { return reinterpret_cast<uint8_t*>(address); };
  if (inside(kArenaDataBase, kStackGuard) || inside(kStackGuard + kPage, kStackTop)) return host();
  if (inside(kSmramImageBase, kSmramImageBase + kSmramImageSize)) {
    if (smram_shown_) return host();
    *why = "SMRAM, closed outside SMM";
    return nullptr;
  }
  if (const Live* live = FindLive(address); live != nullptr && end <= live->base + live->size) {
    if (access == GuestAccess::kRead || live->writable(address, end)) return host();
    *why = "not writable image memory";
    return nullptr;
  }
  if (inside(kArenaBase, kArenaBase + 2 * kPage) && access == GuestAccess::kRead) return host();
  *why = "not guest memory";
  return nullptr;
}

const EfiRunner::Live* EfiRunner::FindLive(uint64_t address) const {
  // Asked for every block the images run: the image found last is tried first.
  if (last_live_ < live_.size()) {
    const Live& live = live_[last_live_];
    if (address - live.base < live.size) return &live;
  }
  for (size_t i = 0; i < live_.size(); i++) {
    const Live& live = live_[i];
    if (address >= live.base && address - live.base < live.size) {
      last_live_ = i;
      return &live;
    }
  }
  return nullptr;
}

std::string EfiRunner::Locate(uint64_t address) const {
  if (const Live* live = FindLive(address); live != nullptr && !live->module.empty()) {
    return DescribeImageOffset(live->module, static_cast<uint32_t>(address - live->base),
                               *live->symbols, live->in_smram ? " in SMRAM" : "");
  }
  if (address >= kArenaDataBase && address < kStackTop) {
    if (address >= kStackGuard && address < kStackGuard + kPage)
      return "the guard page below the guest stack: a stack overflow";
    return address >= kHeapLimit ? "the guest stack" : "the core's guest heap";
  }
  if (address >= kServiceStubs && address < kImagesStart) return "the service stub page";
  if (address >= kImagesStart && address < kArenaDataBase) {
    return "the image part, where no image of this boot lies";
  }
  if (address >= kReturnStubs && address < kServiceStubs) return "the return stubs";
  if (address >= kSmramImageBase && address < kSmramImageBase + kSmramImageSize) return "SMRAM";
  if (address < kPage) return "the null page";
  if (address < (uint64_t{1} << 32)) return "the board's address space";
  return "";
}

void EfiRunner::CheckFetch(uint64_t address) {
  const bool smram = address >= kSmramImageBase && address - kSmramImageBase < kSmramImageSize;
  if (smram && !smram_shown_) {
    cpu_.Fault("code in SMRAM run outside SMM while SMRAM is closed, at " + cpu_.Locate(address));
  } else if (!smram && machine_->in_smm()) {
    cpu_.Fault("SMM code fetched outside SMRAM, at " + cpu_.Locate(address));
  } else if (const Live* live = FindLive(address); live == nullptr || !live->runs(address)) {
    cpu_.Fault("fetch from memory that is not code at " + cpu_.Locate(address));
  }
}

uint16_t EfiRunner::ImageAt(uint64_t address) const {
  // Asked for every access the images make: a run of them comes from one block.
  if (address == image_at_block_ && live_generation_ == image_at_generation_) return image_at_;
  const Live* live = FindLive(address);
  if (live == nullptr || live->module.empty()) return machine_->current_image();
  image_at_block_ = address;
  image_at_generation_ = live_generation_;
  image_at_ = live->trace_image;
  return image_at_;
}

bool EfiRunner::OwnsCode(uint64_t address) const { return FindLive(address) != nullptr; }

void EfiRunner::AdoptCode(uint64_t base, uint64_t size) {
  live_.push_back(Live{base, size, "", false, nullptr, {}, {{base, base + size}}});
  LiveChanged();
}

bool EfiRunner::Live::writable(uint64_t first, uint64_t end) const {
  for (const auto& [section_first, section_end] : writable_ranges) {
    if (first >= section_first && end <= section_end) return true;
  }
  return false;
}

bool EfiRunner::Live::runs(uint64_t address) const {
  for (const auto& [first, end] : code_ranges) {
    if (address >= first && address < end) return true;
  }
  return false;
}

uint64_t EfiRunner::CallCode(uint64_t address, const uint64_t* args, size_t count) {
  if (!OwnsCode(address)) {
    reusable_ = false;
    throw GuestFault("call to " + HexText(address) + ", which is no loaded image's code");
  }
  const bool nested = cpu_.depth() > 0;
  struct Saved {
    uint64_t regs[11];
  } saved{};
  constexpr Reg kSaved[] = {Reg::kRax, Reg::kRcx, Reg::kRdx, Reg::kRbx, Reg::kRsp, Reg::kRbp,
                            Reg::kRsi, Reg::kRdi, Reg::kR8,  Reg::kR9,  Reg::kRip};
  if (nested) {
    for (size_t i = 0; i < std::size(kSaved); i++) saved.regs[i] = cpu_.Get(kSaved[i]);
    saved.regs[std::size(kSaved) - 1] = cpu_.ResumeAddress();  // RIP may lag in a port hook
  }
  // A fresh frame below whatever the interrupted code uses.
  uint64_t top = nested ? cpu_.Get(Reg::kRsp) - 256 : kStackTop - 64;
  top &= ~uint64_t{15};
  const size_t stack_args = count > 4 ? count - 4 : 0;
  uint64_t rsp = top - RoundUp(32 + 8 * stack_args, 16);
  if (rsp < kStackGuard + kPage)
    throw EmulationFault("guest stack exhausted calling " + Locate(address));
  for (size_t i = 0; i < stack_args; i++) cpu_.Write(rsp + 32 + 8 * i, &args[4 + i], 8);
  const uint64_t return_to = kReturnStubs + cpu_.depth();
  rsp -= 8;
  cpu_.Write(rsp, &return_to, 8);
  const Reg kArgRegs[] = {Reg::kRcx, Reg::kRdx, Reg::kR8, Reg::kR9};
  for (size_t i = 0; i < 4; i++) cpu_.Set(kArgRegs[i], i < count ? args[i] : 0);
  cpu_.Set(Reg::kRsp, rsp);
  auto restore = [&] {
    if (nested) {
      for (size_t i = 0; i < std::size(kSaved); i++) cpu_.Set(kSaved[i], saved.regs[i]);
    }
  };
  const CalleeSaved kept = CalleeSaved::Take(cpu_, !nested);
  try {
    cpu_.Run(address, return_to);
    kept.Check(cpu_, address);
  } catch (...) {
    reusable_ = false;
    restore();
    throw;
  }
  const uint64_t result = cpu_.Get(Reg::kRax);
  restore();
  return result;
}

uint64_t EfiRunner::Carve(uint64_t* next, uint64_t limit, uint64_t size, uint64_t alignment,
                          const char* what) {
  uint64_t address = RoundUp(*next, alignment);
  if (address + size > limit || address + size < address) {
    throw std::runtime_error(std::string("out of guest memory for ") + what);
  }
  *next = address + size;
  return address;
}

void* EfiRunner::Allocate(size_t size, size_t alignment) {
  if (alignment < 16) alignment = 16;
  uint64_t address;
  try {
    address = Carve(&next_data_, kHeapLimit, size == 0 ? 1 : size, alignment, "the core's heap");
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  blocks_[address] = size;
  return reinterpret_cast<void*>(address);
}

void* EfiRunner::AllocateSmram(size_t size, size_t alignment) {
  // The core builds what lives in SMRAM while it holds SMRAM (in SMM, or open).
  if (!smram_shown_) throw std::logic_error("SMRAM allocated while SMRAM is not visible");
  if (alignment < 16) alignment = 16;
  uint64_t address;
  try {
    address = Carve(&next_smram_, kSmramImageBase + kSmramImageSize, size == 0 ? 1 : size,
                    alignment, "SMRAM");
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  ClaimSmram(address, address + (size == 0 ? 1 : size));
  blocks_[address] = size;
  return reinterpret_cast<void*>(address);
}

void EfiRunner::Free(void* block) { blocks_.erase(reinterpret_cast<uint64_t>(block)); }

bool EfiRunner::Owns(const void* block) const {
  const uint64_t address = reinterpret_cast<uint64_t>(block);
  return (address >= kArenaDataBase && address < kHeapLimit) ||
         (address >= kSmramImageBase && address < kSmramImageBase + kSmramImageSize);
}

EfiRunner::CachedImage& EfiRunner::Parsed(const std::string& path, const std::string& map_path) {
  auto it = images_.find(path);
  // Within a boot the files are looked at once: a second load (the SMRAM copy) takes the same.
  if (it != images_.end() && it->second.checked_in_boot == boot_) return it->second;
  const FileIdentity file = IdentityOf(path);
  const FileIdentity map = IdentityOf(map_path);
  if (it != images_.end() && file.exists && it->second.file == file && it->second.map == map) {
    it->second.checked_in_boot = boot_;
    return it->second;
  }
  if (it != images_.end()) images_.erase(it);
  PeImage pe = PeImage::Read(path, PeMachine::kX64);
  CachedImage& image = images_[path];
  image.file = file;
  image.map = map;
  image.sha256 = Sha256Hex(pe.file());
  image.pe = std::move(pe);
  image.checked_in_boot = boot_;
  return image;
}

std::unique_ptr<Image> EfiRunner::Load(const std::string& module, ImagePlacement placement) {
  if (std::find_if(std::begin(kX64Modules), std::end(kX64Modules),
                   [&](const char* name) { return module == name; }) == std::end(kX64Modules)) {
    return nullptr;
  }
  const std::string path = directory_ + "/" + module + ".efi";
  const std::string map_path = directory_ + "/" + module + ".map";
  CachedImage& image = Parsed(path, map_path);
  const PeImage& pe = image.pe;
  const bool smram = placement == ImagePlacement::kSmram;
  const uint64_t size = RoundUp(pe.size_of_image(), kPage);
  const uint64_t base =
      smram ? Carve(&next_smram_, kSmramImageBase + kSmramImageSize, size, kPage, "SMRAM images")
            : Carve(&next_code_, kArenaBase + kArenaCodeSize, size, 64 * 1024, "images");
  auto relocated = image.at.find(base);
  if (relocated == image.at.end()) {
    Relocated fresh{next_tag_++, pe.LoadAt(base)};
    fresh.memory.resize(size, 0);
    image.layout = pe.MemoryLayout(size);
    // RDMSR and OUT sites of the code: hooked once for this place, they stay for later boots.
    bus_.HookRdmsr(pe, fresh.memory, base);
    relocated = image.at.emplace(base, std::move(fresh)).first;
  }
  const std::vector<uint8_t>& memory = relocated->second.memory;
  const uint64_t image_tag = relocated->second.tag;
  // Page by page: a page that already holds these bytes keeps them and the code the emulator
  // translated from them; any other is written and its translated code dropped.
  for (uint64_t offset = 0; offset < size; offset += kPage) {
    const uint8_t* bytes = memory.data() + offset;
    PageState& page = Page(base + offset);
    const uint64_t tag = (image_tag << 16) | (offset / kPage);
    // While SMRAM is hidden, the bytes it had when hidden are set aside (and come back when it is
    // shown): a load goes there too. What the emulator translated lies in the page itself, unless
    // the page was set aside.
    uint8_t* page_bytes = reinterpret_cast<uint8_t*>(base + offset);
    uint8_t* aside = nullptr;
    if (smram && !smram_shown_) {
      aside = smram_aside_.data() + (base + offset - kSmramImageBase);
      if (base + offset - kSmramImageBase < hidden_used_) page_bytes = aside;
    }
    if (page.tag != tag || std::memcmp(page_bytes, bytes, kPage) != 0) {
      // A page Reset cleared gets back the bytes its translated code was made from.
      const bool restored = page.tag == tag && page.cleared;
      if (page.tag != tag || ((page.permissions & kExecute) != 0 && !restored)) {
        cpu_.DropCode(base + offset, base + offset + kPage - 1);
      }
      std::memcpy(page_bytes, bytes, kPage);
      page.tag = tag;
    }
    page.cleared = false;
    page.boot = boot_;
    if (aside != nullptr && aside != page_bytes) std::memcpy(aside, bytes, kPage);
  }
  if (smram && !smram_shown_) aside_used_ = std::max<size_t>(aside_used_, base + size - kSmramImageBase);
  // Each section with its own permissions, as a real core maps a relocated image (only pages
  // mapped otherwise now are changed).
  std::vector<uint32_t> permissions(size / kPage, kRead);
  for (const PeRegion& region : image.layout) {
    uint32_t region_permissions = kRead;
    if (region.write) region_permissions |= kWrite;
    if (region.execute) region_permissions |= kExecute;
    for (uint64_t at = region.rva; at < uint64_t{region.rva} + region.size; at += kPage) {
      if (at / kPage < permissions.size()) permissions[at / kPage] = region_permissions;
    }
  }
  SetPermissions(base, permissions);
  if (!smram) CountStaleWritable();

  if (image.symbols == nullptr) {
    image.symbols = std::make_shared<const ImageSymbols>(
        ReadLinkerMap(map_path, pe.preferred_base(), pe.size_of_image()));
  }
  CheckSlot(module, path, map_path, pe.entry_rva(), *image.symbols);
  Live live{base, size, module, smram, image.symbols, {}, {}};
  live.trace_image = machine_->trace().InternImage(module);
  for (const PeSection& section : pe.sections()) {
    const std::pair<uint64_t, uint64_t> range = {
        base + section.virtual_address,
        base + section.virtual_address + RoundUp(section.virtual_size, kPage)};
    if (section.writable() && !section.executable()) live.writable_ranges.push_back(range);
    if (section.executable()) live.code_ranges.push_back(range);
  }
  live_.push_back(live);
  image_changes_++;
  LiveChanged();
  return std::make_unique<EfiImage>(*this, module, path, base, pe.size_of_image(),
                                    base + pe.entry_rva(), live_.back().symbols, image.sha256);
}

void EfiRunner::Unload(uint64_t base) {
  live_.erase(std::remove_if(live_.begin(), live_.end(),
                             [&](const Live& live) { return live.base == base; }),
              live_.end());
  image_changes_++;
  LiveChanged();
}

std::vector<LoadedEfiImage> EfiRunner::LoadedImages() const {
  std::vector<LoadedEfiImage> images;
  for (const Live& live : live_) {
    if (live.module.empty()) continue;
    images.push_back(LoadedEfiImage{live.module, directory_ + "/" + live.module + ".efi", "",
                                    live.base, live.size, live.in_smram});
  }
  return images;
}

}  // namespace sim::emu
