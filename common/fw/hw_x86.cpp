// Hardware access primitives of the firmware images: one x86 instruction or one volatile access
// each.
//
// Linked into every image by the image build; host builds link the simulated board instead.
//
// Every asm statement clobbers "memory": a port write can raise an SMI (port 0xB2) or start a
// device that reads memory the caller has just written, so the compiler must not move memory
// accesses across a port access, even if a later build inlines these functions.
#include "common/hw.h"

extern "C" {

UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 PortRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 PortRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

void PortWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void PortWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

void PortWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT64 ReadMsr(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index) : "memory");
  return ((UINT64)High << 32) | Low;
}

// A volatile access of the exact width compiles to one load or store of that width.
UINT8 MemRead8(UINTN Address) { return *(volatile const UINT8*)Address; }

UINT16 MemRead16(UINTN Address) { return *(volatile const UINT16*)Address; }

UINT32 MemRead32(UINTN Address) { return *(volatile const UINT32*)Address; }

void MemWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8*)Address = Value; }

void MemWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16*)Address = Value; }

void MemWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32*)Address = Value; }

}  // extern "C"
