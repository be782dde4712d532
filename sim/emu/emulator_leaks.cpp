// The emulator builds a bitmap of the code on a page once guest stores reach a page whose code it
// has translated (closed SMRAM's code pages: those stores are dropped), and does not free the ones
// it holds when it is closed: 512 bytes for each such page, at most 128 KiB for SMRAM's image
// region per emulator. LeakSanitizer is told so; anything else it finds is reported.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:tb_invalidate_phys_page_fast\n";
}
#endif
