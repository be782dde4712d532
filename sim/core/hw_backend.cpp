// The host implementation of the hardware primitives: every access goes to the active simulated
// machine. Loaded images leave these symbols undefined and bind to them when the simulator loads them.
#include <cstdio>
#include <cstdlib>

#include "common/hw.h"
#include "sim/core/machine.h"

namespace {

sim::Machine& Active() {
  sim::Machine* machine = sim::ActiveMachine();
  if (machine == nullptr) {
    std::fprintf(stderr, "hardware access with no active simulated machine\n");
    std::abort();
  }
  return *machine;
}

}  // namespace

extern "C" {

UINT8 PortRead8(UINT16 Port) { return static_cast<UINT8>(Active().PortRead(Port, 1)); }
UINT16 PortRead16(UINT16 Port) { return static_cast<UINT16>(Active().PortRead(Port, 2)); }
UINT32 PortRead32(UINT16 Port) { return Active().PortRead(Port, 4); }
void PortWrite8(UINT16 Port, UINT8 Value) { Active().PortWrite(Port, 1, Value); }
void PortWrite16(UINT16 Port, UINT16 Value) { Active().PortWrite(Port, 2, Value); }
void PortWrite32(UINT16 Port, UINT32 Value) { Active().PortWrite(Port, 4, Value); }

UINT64 ReadMsr(UINT32 Index) { return Active().ReadMsr(Index); }

UINT8 MemRead8(UINTN Address) { return static_cast<UINT8>(Active().MemRead(Address, 1)); }
UINT16 MemRead16(UINTN Address) { return static_cast<UINT16>(Active().MemRead(Address, 2)); }
UINT32 MemRead32(UINTN Address) { return static_cast<UINT32>(Active().MemRead(Address, 4)); }
void MemWrite8(UINTN Address, UINT8 Value) { Active().MemWrite(Address, 1, Value); }
void MemWrite16(UINTN Address, UINT16 Value) { Active().MemWrite(Address, 2, Value); }
void MemWrite32(UINTN Address, UINT32 Value) { Active().MemWrite(Address, 4, Value); }

}  // extern "C"
