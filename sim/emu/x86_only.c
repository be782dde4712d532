/* The emulator and the disassembler are linked from their static archives. Each archive's front
 * end refers to every architecture it was built for (unicorn's uc.c, capstone's cs.c), which would
 * pull every architecture's translator or decoder into the program: about 20 MB and 125,000
 * relocations that the dynamic loader applies at every start. The simulator opens both for x86
 * only, so the other architectures' entry points are defined here and the linker takes nothing
 * else from the archives for them. None of these is ever reached: uc_open and cs_open are only
 * called with x86; should one be, the process stops with a message rather than run without it. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((noreturn)) static void NotLinked(const char* name) {
  fprintf(stderr, "boardsim: %s: this architecture is not linked in (x86 only)\n", name);
  abort();
}

#define NOT_LINKED(name) \
  __attribute__((visibility("hidden"), noreturn)) void name(void); \
  void name(void) { NotLinked(#name); }
#define UNICORN_ARCH(arch) \
  NOT_LINKED(arch##_uc_init) NOT_LINKED(arch##_context_reg_read) NOT_LINKED(arch##_context_reg_write)
#define CAPSTONE_ARCH(arch) NOT_LINKED(arch##_global_init) NOT_LINKED(arch##_option)

UNICORN_ARCH(arm)
UNICORN_ARCH(arm64)
UNICORN_ARCH(m68k)
UNICORN_ARCH(mips)
UNICORN_ARCH(mipsel)
UNICORN_ARCH(mips64)
UNICORN_ARCH(mips64el)
UNICORN_ARCH(ppc)
UNICORN_ARCH(ppc64)
UNICORN_ARCH(riscv32)
UNICORN_ARCH(riscv64)
UNICORN_ARCH(s390)
UNICORN_ARCH(sparc)
UNICORN_ARCH(sparc64)
UNICORN_ARCH(tricore)

CAPSTONE_ARCH(AArch64)
CAPSTONE_ARCH(ARM)
CAPSTONE_ARCH(EVM)
CAPSTONE_ARCH(M680X)
CAPSTONE_ARCH(M68K)
CAPSTONE_ARCH(Mips)
CAPSTONE_ARCH(PPC)
CAPSTONE_ARCH(Sparc)
CAPSTONE_ARCH(SystemZ)
CAPSTONE_ARCH(TMS320C64x)
CAPSTONE_ARCH(XCore)
