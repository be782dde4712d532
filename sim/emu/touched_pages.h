// Zeroing host memory that the guest may have written, page by page: only the pages the kernel
// holds for it (resident) are cleared; a page never touched is zero already and stays unbacked.
// Cheaper than clearing a whole region between boots when a boot touches a small part of it.
#ifndef BOARD_SIM_EMU_TOUCHED_PAGES_H_
#define BOARD_SIM_EMU_TOUCHED_PAGES_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim::emu {

// `memory` and `size` page-aligned, in a private anonymous mapping of this process. Pages for which
// `keep(index)` is true are left as they are.
template <typename Keep>
void ZeroTouchedPages(uint8_t* memory, size_t size, Keep keep) {
  constexpr size_t kPage = 4096;
  const size_t pages = size / kPage;
  if (pages == 0) return;
  std::vector<unsigned char> resident(pages);
  if (mincore(memory, size, resident.data()) != 0) resident.assign(pages, 1);
  auto clear = [&](size_t page) { return (resident[page] & 1) != 0 && !keep(page); };
  for (size_t first = 0; first < pages;) {
    if (!clear(first)) {
      first++;
      continue;
    }
    size_t end = first + 1;
    while (end < pages && clear(end)) end++;
    std::memset(memory + first * kPage, 0, (end - first) * kPage);
    first = end;
  }
}

inline void ZeroTouchedPages(uint8_t* memory, size_t size) {
  ZeroTouchedPages(memory, size, [](size_t) { return false; });
}

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_TOUCHED_PAGES_H_
