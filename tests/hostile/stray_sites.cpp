// Accesses that go nowhere, each made by an instruction at a label the linker map names (the test
// reads the labels' offsets from the map and finds them in the report's list of stray accesses):
// an IN and an OUT of port 0x80 and an IN of port 0x3F8 (no device claims them), a load and a
// store at 0xFE000000 (nothing decodes there), and a read of an MSR nothing models. The driver
// then returns EFI_SUCCESS: strays are the board's to answer (all-ones, dropped), not faults.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  asm volatile(
      ".globl StrayIn\n"
      "StrayIn:\n"
      "  inb $0x80, %%al\n"
      ".globl StrayOut\n"
      "StrayOut:\n"
      "  outb %%al, $0x80\n"
      ".globl StrayLoad\n"
      "StrayLoad:\n"
      "  movl (%0), %%eax\n"
      ".globl StrayStore\n"
      "StrayStore:\n"
      "  movl %%eax, 4(%0)\n"
      "  movw $0x3F8, %%dx\n"
      ".globl StrayInDx\n"
      "StrayInDx:\n"
      "  inb %%dx, %%al\n"
      "  movl $0x4000BEEF, %%ecx\n"
      ".globl StrayRdmsr\n"
      "StrayRdmsr:\n"
      "  rdmsr\n"
      :
      : "r"(0xFE000000ull)
      : "rax", "rcx", "rdx", "memory");
  return EFI_SUCCESS;
}
