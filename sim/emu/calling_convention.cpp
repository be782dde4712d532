/*
 * Checks the firmware calling convention where images and the core meet, using per-mode tables of
 * volatile and callee-saved registers. CheckServiceEntry and ClobberVolatiles act on the live
 * registers around a service. CalleeSaved::Take must run just before a call into an image, and
 * Check after it returns, on the same Cpu in the same mode: both walk the same table in the same
 * order, so slot i of values_ always means the same register.
 */
#include "sim/emu/calling_convention.h"

#include <iterator>
#include <string>

#include "sim/emu/linker_map.h"

namespace sim::emu {
namespace {

// A register with its name for each mode; the other mode's name is empty and is never printed,
// because Check picks the name by the Cpu's mode.
struct Named {
  Reg reg;
  const char* x64;
  const char* ia32;
};

// Table order sets each register's clobber index: RCX gets kClobberPattern | 1 and R11 gets
// kClobberPattern | 6.
constexpr Named kVolatileX64[] = {{Reg::kRcx, "RCX", ""}, {Reg::kRdx, "RDX", ""},
                                  {Reg::kR8, "R8", ""},   {Reg::kR9, "R9", ""},
                                  {Reg::kR10, "R10", ""}, {Reg::kR11, "R11", ""}};
constexpr Named kVolatileIa32[] = {{Reg::kRcx, "", "ECX"}, {Reg::kRdx, "", "EDX"}};
constexpr int kVolatileXmm = 6;  // XMM0-5

// Table order is the slot order of CalleeSaved::values_. This table fills all 8 slots (kCount);
// the IA32 table fills the first 4.
constexpr Named kKeptX64[] = {{Reg::kRbx, "RBX", ""}, {Reg::kRbp, "RBP", ""},
                              {Reg::kRdi, "RDI", ""}, {Reg::kRsi, "RSI", ""},
                              {Reg::kR12, "R12", ""}, {Reg::kR13, "R13", ""},
                              {Reg::kR14, "R14", ""}, {Reg::kR15, "R15", ""}};
constexpr Named kKeptIa32[] = {
    {Reg::kRbx, "", "EBX"}, {Reg::kRsi, "", "ESI"}, {Reg::kRdi, "", "EDI"}, {Reg::kRbp, "", "EBP"}};

// Values a seeded callee-saved register holds: as meaningless as the clobber pattern, and told
// apart from it.
constexpr uint64_t kSeedPattern = 0x5EED5EED00000000;

}  // namespace

void CheckServiceEntry(Cpu& cpu) {
  if (cpu.mode() != Cpu::Mode::kX64) return;
  const uint64_t rsp = cpu.Get(Reg::kRsp);
  // Example: a `call` from a 16-byte-aligned stack leaves RSP at ...FF8, and 0xFF8 + 8 = 0x1000
  // passes. RSP at ...FF0 fails.
  if ((rsp + 8) % 16 == 0) return;
  throw EmulationFault("service called with a misaligned stack (RSP " + HexText(rsp) +
                           ": RSP + 8 is not a multiple of 16) " +
                           cpu.DescribeCaller(cpu.ReadWord(rsp), cpu.previous_block()),
                       true);
}

void ClobberVolatiles(Cpu& cpu) {
  if (cpu.mode() == Cpu::Mode::kX64) {
    uint64_t index = 0;
    // The pre-increment numbers the registers from 1, so no clobbered register holds the bare
    // pattern.
    for (const Named& named : kVolatileX64) cpu.Set(named.reg, kClobberPattern | ++index);
    for (int i = 0; i < kVolatileXmm; i++) {
      uint8_t bytes[16];
      // XMM0 is filled with 0xD0 bytes through XMM5 with 0xD5, so a faulting report still tells
      // the registers apart.
      for (int b = 0; b < 16; b++) bytes[b] = static_cast<uint8_t>(0xD0 + i);
      cpu.SetXmm(i, bytes);
    }
  } else {
    uint64_t index = 0;
    for (const Named& named : kVolatileIa32) {
      // Only the low 32 bits are written. The index bits still tell ECX (1) from EDX (2).
      cpu.Set(named.reg, (kClobberPattern | ++index) & 0xFFFFFFFFu);
    }
  }
}

CalleeSaved CalleeSaved::Take(Cpu& cpu, bool seed) {
  const bool x64 = cpu.mode() == Cpu::Mode::kX64;
  CalleeSaved saved;
  int i = 0;
  auto take = [&](const Named& named) {
    if (seed) {
      // Slot i gets (i + 1) << 4, from pattern | 0x10 up to pattern | 0x80. The pattern's low half
      // is zero, so in IA32 the masked values are just 0x10 to 0x40.
      const uint64_t value = kSeedPattern | static_cast<uint64_t>(i + 1) << 4;
      cpu.Set(named.reg, x64 ? value : value & 0xFFFFFFFFu);
    }
    // Read back after seeding, so an unseeded take records what the interrupted image holds.
    saved.values_[i++] = cpu.Get(named.reg);
  };
  if (x64) {
    for (const Named& named : kKeptX64) take(named);
  } else {
    for (const Named& named : kKeptIa32) take(named);
  }
  // Take runs with RSP at the pushed return address. The callee's `ret` pops it, so RSP should end
  // 8 bytes higher in X64 and 4 in IA32.
  saved.rsp_after_ = cpu.Get(Reg::kRsp) + (x64 ? 8 : 4);
  return saved;
}

void CalleeSaved::Check(Cpu& cpu, uint64_t function) const {
  const bool x64 = cpu.mode() == Cpu::Mode::kX64;
  auto fail = [&](const char* name, uint64_t before, uint64_t after) {
    throw EmulationFault("the call into " + cpu.Locate(function) + " returned with " + name +
                             " changed (" + HexText(before) + " before the call, " +
                             HexText(after) + " after): the convention has the callee keep it",
                         true);
  };
  const uint64_t rsp = cpu.Get(Reg::kRsp);
  // RSP is compared first, so a callee that leaves the stack unbalanced is reported for that even
  // when registers also differ.
  if (rsp != rsp_after_) fail(x64 ? "RSP" : "ESP", rsp_after_, rsp);
  const Named* kept = x64 ? kKeptX64 : kKeptIa32;
  const int count = x64 ? static_cast<int>(std::size(kKeptX64)) : static_cast<int>(std::size(kKeptIa32));
  for (int i = 0; i < count; i++) {
    const uint64_t value = cpu.Get(kept[i].reg);
    // Throws at the first register in table order that differs; later registers are not examined.
    if (value != values_[i]) fail(x64 ? kept[i].x64 : kept[i].ia32, values_[i], value);
  }
}

}  // namespace sim::emu
