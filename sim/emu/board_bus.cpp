/*
 * Connects an emulated CPU to the board. Page-rounded device windows from the machine's memory
 * map, minus the holes, get host shadow memory that is mapped into the CPU with read and write
 * hooks. Those hooks, and the port hooks, hand each access to the board through Booked. Attach
 * picks the machine those calls reach and gives its trace a locator for stray accesses. HookRdmsr
 * turns each RDMSR found in an image's executable sections into a read of the board's MSR.
 */
#include "sim/emu/board_bus.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/emu/linker_map.h"

namespace sim::emu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

}  // namespace

BoardBus::BoardBus(Cpu& cpu, const Machine& board, PageRanges holes, bool decode_all)
    : cpu_(cpu), holes_(std::move(holes)), ranges_(ShadowRanges(board)) {
  // With decode_all, every gap between windows and holes from the second page up to 4 GiB is also
  // shadowed. For example, a window 0x1000–0x3000 and a hole 0x5000–0x6000 add 0x3000–0x5000 and
  // 0x6000–4 GiB. Page zero is never shadowed.
  PageRanges shadow = ranges_;
  if (decode_all) {
    PageRanges taken = ranges_;
    taken.insert(taken.end(), holes_.begin(), holes_.end());
    std::sort(taken.begin(), taken.end());
    uint64_t next = kPage;
    for (const auto& [first, end] : taken) {
      if (first > next) shadow.push_back({next, first});
      // max keeps `next` from moving back when a later range ends inside an earlier one.
      next = std::max(next, end);
    }
    if (next < kFourGiB) shadow.push_back({next, kFourGiB});
  }
  // The shadow is host memory at the guest address's offset in one reservation (pages become
  // real only where an access landed), so a hook fills it with a plain copy.
  for (const auto& range : shadow) shadow_size_ = std::max(shadow_size_, range.second + kPage);
  if (shadow_size_ != 0) {
    void* reserved = mmap(nullptr, shadow_size_, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      throw ReservationError(shadow_size_, "the shadow of the board's device "
                                                  "windows (pages become memory only where an "
                                                  "image touches them)");
    }
    shadow_ = static_cast<uint8_t*>(reserved);
  }
  // Adjacent ranges become one mapping and one pair of hooks: the emulator looks a region up, and
  // walks its memory hooks, on every load and store it handles slowly, so fewer cost less.
  std::sort(shadow.begin(), shadow.end());
  PageRanges joined;
  for (const auto& range : shadow) {
    // Only ranges that touch exactly are joined; after the gap filling the shadow ranges do not
    // overlap.
    if (!joined.empty() && joined.back().second == range.first) {
      joined.back().second = range.second;
    } else {
      joined.push_back(range);
    }
  }
  for (const auto& [first, end] : joined) MapShadow(first, end);
  cpu_.OnPortIn([this](uint16_t port, int size) {
    return Booked([&](Machine& board) { return board.PortRead(port, size); });
  });
  cpu_.OnPortOut([this](uint16_t port, int size, uint32_t value) {
    Booked([&](Machine& board) { board.PortWrite(port, size, value); });
  });
}

BoardBus::~BoardBus() {
  // Clearing the locator first means the trace never calls into a destroyed bus.
  Attach(nullptr);
  if (shadow_ != nullptr) munmap(shadow_, shadow_size_);
}

void BoardBus::Attach(Machine* machine) {
  // The previous machine's trace drops its locator so it cannot reach this bus after the switch.
  if (machine_ != nullptr) machine_->trace().ClearStrayLocator(this);
  machine_ = machine;
  if (machine_ == nullptr) return;
  machine_->trace().SetStrayLocator(this, [this] {
    Cpu::AccessSite site = cpu_.SiteOfAccess();
    return CodeSite{std::move(site.at), std::move(site.instruction)};
  });
}

void BoardBus::MapShadow(uint64_t first, uint64_t end) {
  // Guest address A maps to shadow_ + A, the same offset the hooks use.
  cpu_.MapHost(first, end - first, shadow_ + first, kRead | kWrite);
  // A read fetches the board's value into the shadow just before the load completes.
  cpu_.OnMemRead(first, end - 1, [this](uint64_t address, int size) {
    const uint64_t value = Booked([&](Machine& board) { return board.MemRead(address, size); });
    // The low `size` bytes of the board's value land in the shadow, where the load then reads
    // them.
    std::memcpy(shadow_ + address, &value, size);
  });
  cpu_.OnMemWrite(first, end - 1, [this](uint64_t address, int size, uint64_t value) {
    Booked([&](Machine& board) { board.MemWrite(address, size, value); });
  });
}

PageRanges BoardBus::ShadowRanges(const Machine& machine) const {
  PageRanges ranges;
  for (const AddressRange& window : machine.MemoryMap()) {
    // Rounds outward to whole pages: base 0x1234 with end 0x2001 gives 0x1000–0x3000.
    ranges.push_back({window.base / kPage * kPage, (window.end() + kPage - 1) / kPage * kPage});
  }
  for (const auto& [hole_first, hole_end] : holes_) {
    PageRanges kept;
    for (const auto& [first, end] : ranges) {
      // A range clear of the hole is kept. An overlapping one keeps only the parts before and
      // after the hole, which can be two pieces.
      if (end <= hole_first || first >= hole_end) {
        kept.push_back({first, end});
        continue;
      }
      if (first < hole_first) kept.push_back({first, hole_first});
      if (end > hole_end) kept.push_back({hole_end, end});
    }
    ranges = std::move(kept);
  }
  std::sort(ranges.begin(), ranges.end());
  PageRanges merged;
  for (const auto& range : ranges) {
    // Overlapping or touching ranges merge into one.
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

// True when this machine's windows give exactly the shadow ranges the bus was built with.
bool BoardBus::Fits(const Machine& machine) const { return ShadowRanges(machine) == ranges_; }

void BoardBus::NoMachine() {
  throw std::logic_error("emulated CPU used with no board attached");
}

void BoardBus::HookRdmsr(const PeImage& pe, const std::vector<uint8_t>& memory, uint64_t base) {
  for (const PeSection& section : pe.sections()) {
    // Sections that are not executable or start past the image memory are skipped; the length is
    // clipped to the memory.
    if (!section.executable() || section.virtual_address >= memory.size()) continue;
    const uint8_t* code = memory.data() + section.virtual_address;
    const size_t length =
        std::min<size_t>(section.virtual_size, memory.size() - section.virtual_address);
    cpu_.WatchPortWrites(base + section.virtual_address, code, length);
    for (size_t i = 0; i + 1 < length; i++) {
      // Every byte offset is scanned for 0F 32 (RDMSR), so a match inside another instruction also
      // gets a hook; the hook checks again when it runs.
      if (code[i] != 0x0F || code[i + 1] != 0x32) continue;
      const uint64_t site = base + section.virtual_address + i;
      // A site hooked before is not hooked twice.
      if (!rdmsr_sites_.insert(site).second) continue;
      cpu_.OnCode(site, site, [this, site](uint64_t) {
        uint8_t opcode[2] = {};
        // If the bytes are no longer RDMSR when reached, the hook does nothing.
        if (!cpu_.Read(site, opcode, 2) || opcode[0] != 0x0F || opcode[1] != 0x32) return;
        const uint64_t value = Booked([&](Machine& board) {
          // ECX selects the MSR. The result goes to EDX:EAX, and RIP skips the two-byte
          // instruction.
          return board.ReadMsr(static_cast<uint32_t>(cpu_.Get(Reg::kRcx)));
        });
        cpu_.Set(Reg::kRax, value & 0xFFFFFFFFu);
        cpu_.Set(Reg::kRdx, value >> 32);
        cpu_.Set(Reg::kRip, site + 2);
      });
    }
  }
}

}  // namespace sim::emu
