// Returns from its entry point with RBX, RSI and RDI changed behind the compiler's back: registers
// the X64 convention says a callee preserves.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  asm volatile(
      "mov $0x4141414141414141, %rbx\n\t"
      "mov %rbx, %rsi\n\t"
      "mov %rbx, %rdi");
  return EFI_SUCCESS;
}
