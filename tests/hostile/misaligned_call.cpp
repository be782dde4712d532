// Calls CopyMem with RSP 8 bytes off the alignment the X64 convention requires at a call.
#include "tests/hostile/hostile.h"

EFI_STATUS EFIAPI Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  UINT64 Value = 0;
  VOID* CopyMem = (VOID*)SystemTable->BootServices->CopyMem;
  asm volatile(
      "mov %%rsp, %%rbx\n\t"
      "and $-16, %%rsp\n\t"
      "sub $40, %%rsp\n\t"  // 32 bytes of shadow space and 8 that break the alignment
      "mov %1, %%rcx\n\t"
      "mov %1, %%rdx\n\t"
      "mov $8, %%r8d\n\t"
      "call *%%rax\n\t"
      "mov %%rbx, %%rsp"
      : "+a"(CopyMem)
      : "r"(&Value)
      : "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "memory", "cc");
  return EFI_SUCCESS;
}
