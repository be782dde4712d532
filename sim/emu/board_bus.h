// What an emulated CPU shares with the simulated board, in both widths: the board's physical memory
// map as shadow memory whose every read and write goes to the Machine with its own address, width
// and order (no MMIO mapping: the emulator's would split unaligned accesses), the I/O ports, and
// `rdmsr` at the places in an image's code where it can start.
#ifndef BOARD_SIM_EMU_BOARD_BUS_H_
#define BOARD_SIM_EMU_BOARD_BUS_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/core/machine.h"
#include "sim/emu/cpu.h"
#include "sim/emu/pe_image.h"

namespace sim::emu {

// Maps the board's windows, minus the host-backed regions `holes` ([first, end) pairs, page
// aligned), and connects ports. The CPU must outlive nothing the Machine holds.
void ConnectBoard(Cpu& cpu, Machine& machine,
                  const std::vector<std::pair<uint64_t, uint64_t>>& holes = {});

// `rdmsr` takes no instruction hook in this emulator: every place in the image's executable
// sections where its opcode bytes lie gets a code hook, which acts only when an instruction starts
// there. `memory` is the image as loaded at `base`; code addresses must never be reused for other
// code while the CPU lives (the hooks stay).
void HookRdmsr(Cpu& cpu, Machine& machine, const PeImage& pe, const std::vector<uint8_t>& memory,
               uint64_t base);

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_BOARD_BUS_H_
