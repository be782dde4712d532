// 32-bit programs run under qemu-user here, where LeakSanitizer hangs (it needs ptrace). Leaks are
// caught by the x86_64 runs of the same code.
#if defined(__i386__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
