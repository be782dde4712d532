// The firmware calling convention, checked where an image and the core meet. Unicorn does not fault
// on a misaligned `movaps`, and a service that happens to leave a register as the image wants it
// hides an image that relies on it, so the seam checks what real hardware and a real core would
// make visible:
//
//  - at each service entry from X64 code, the stack is as a `call` leaves it under the Microsoft
//    x64 convention: RSP + 8 is a multiple of 16;
//  - after a service returns, the registers the convention lets a callee change are overwritten
//    (X64: RCX, RDX, R8-R11, XMM0-5; IA32: ECX, EDX), RAX holding the result;
//  - after each call into an image, RSP and the registers the callee must keep are what they were
//    (X64: RBX, RBP, RDI, RSI, R12-R15; IA32: EBX, ESI, EDI, EBP, ESP).
//
// A violation is an EmulationFault naming the image, the place and the register.
#ifndef BOARD_SIM_EMU_CALLING_CONVENTION_H_
#define BOARD_SIM_EMU_CALLING_CONVENTION_H_

#include <cstdint>

#include "sim/emu/cpu.h"

namespace sim::emu {

// What a register holds after a service overwrote it: a non-canonical address (any use as a
// pointer faults), different for each register (a fault report tells which one was used).
inline constexpr uint64_t kClobberPattern = 0xDEAD5E7B1CE00000;

// At the first instruction of a service (RSP at the return address). Throws EmulationFault naming
// the call when the stack is misaligned. IA32 code has no such rule; nothing is checked there.
void CheckServiceEntry(Cpu& cpu);

// After a service, before the image goes on: overwrites the volatile registers other than RAX.
void ClobberVolatiles(Cpu& cpu);

// The registers a call into an image must keep, taken just before the call with RSP at the return
// address the call pushed.
class CalleeSaved {
 public:
  // `seed`: first give the registers distinct values of no meaning, so a callee that changes one
  // cannot leave it by chance as it found it (the outermost call; nested calls keep the values of
  // the image they interrupt).
  static CalleeSaved Take(Cpu& cpu, bool seed);

  // After the call returned to its return address: throws EmulationFault naming `function` and
  // the first register it did not keep.
  void Check(Cpu& cpu, uint64_t function) const;

 private:
  static constexpr int kCount = 8;
  uint64_t values_[kCount] = {};
  uint64_t rsp_after_ = 0;  // RSP once the return address is popped
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_CALLING_CONVENTION_H_
