// What an emulated CPU shares with the simulated board, in both widths: the board's physical memory
// map as shadow memory whose every read and write goes to the Machine with its own address, width
// and order (no MMIO mapping: the emulator's would split unaligned accesses), the I/O ports, and
// `rdmsr` at the places in an image's code where it can start.
//
// The wiring (mappings and hooks) is made once for a CPU; the Machine behind it can change between
// boots, as long as its memory map is the same.
#ifndef BOARD_SIM_EMU_BOARD_BUS_H_
#define BOARD_SIM_EMU_BOARD_BUS_H_

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "sim/core/machine.h"
#include "sim/emu/cpu.h"
#include "sim/emu/pe_image.h"

namespace sim::emu {

using PageRanges = std::vector<std::pair<uint64_t, uint64_t>>;  // [first, end), page aligned

class BoardBus {
 public:
  // Maps the windows of `machine`'s memory map, minus the host-backed regions `holes`, and
  // connects ports. Accesses go to no Machine until Attach. With `decode_all`, every other page
  // below 4 GiB but the null page is mapped the same way: the board answers all-ones there and
  // drops writes, as a bus does where nothing decodes.
  BoardBus(Cpu& cpu, const Machine& machine, PageRanges holes = {}, bool decode_all = false);
  ~BoardBus();
  BoardBus(const BoardBus&) = delete;
  BoardBus& operator=(const BoardBus&) = delete;

  // True when `machine` has the memory map this bus was wired for.
  bool Fits(const Machine& machine) const;
  // Attached, the machine's trace asks the CPU where each kept stray access was made.
  void Attach(Machine* machine);
  Machine& machine() const {
    if (machine_ == nullptr) NoMachine();
    return *machine_;
  }

  // Who made an access: a function giving the trace image whose instruction runs now. Without
  // one, accesses go to the image of the call the Machine's context names.
  void SetBooking(std::function<uint16_t()> image_now) { image_now_ = std::move(image_now); }

  // `rdmsr` takes no instruction hook in this emulator: every place in the image's executable
  // sections where its opcode bytes lie gets a code hook, which acts only when an instruction
  // starts there and its bytes are still `rdmsr` (code of another boot may lie there later).
  // `memory` is the image as loaded at `base`. The sections' OUT instructions are watched too
  // (Cpu::WatchPortWrites), so that an SMI raised by one resumes after it.
  void HookRdmsr(const PeImage& pe, const std::vector<uint8_t>& memory, uint64_t base);

 private:
  [[noreturn]] static void NoMachine();
  // The board, with what follows booked to the image running now (see SetBooking).
  template <typename Access>
  auto Booked(Access&& access) {
    Machine& board = machine();
    if (!image_now_) return access(board);
    Machine::Booking booking(board, image_now_());
    return access(board);
  }
  PageRanges ShadowRanges(const Machine& machine) const;
  void MapShadow(uint64_t first, uint64_t end);

  Cpu& cpu_;
  Machine* machine_ = nullptr;
  PageRanges holes_;
  PageRanges ranges_;
  uint8_t* shadow_ = nullptr;  // guest address A's shadow byte is shadow_[A]
  uint64_t shadow_size_ = 0;
  std::set<uint64_t> rdmsr_sites_;
  std::function<uint16_t()> image_now_;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_BOARD_BUS_H_
