// Zeroing host memory that the guest may have written, page by page: the pages the kernel holds in
// memory (resident) are cleared in place; the others are handed back to the kernel, which reads
// them as zero from then on (a never-touched page is unbacked already; a written page may have been
// swapped out, and mincore counts it as not resident). Cheaper than clearing a whole region between
// boots when a boot touches a small part of it.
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
  for (size_t first = 0; first < pages;) {
    if (keep(first)) {
      first++;
      continue;
    }
    // A run of pages to clear that are all resident, or all not.
    const bool in_memory = (resident[first] & 1) != 0;
    size_t end = first + 1;
    while (end < pages && !keep(end) && ((resident[end] & 1) != 0) == in_memory) end++;
    uint8_t* start = memory + first * kPage;
    const size_t length = (end - first) * kPage;
    if (in_memory || madvise(start, length, MADV_DONTNEED) != 0) std::memset(start, 0, length);
    first = end;
  }
}

inline void ZeroTouchedPages(uint8_t* memory, size_t size) {
  ZeroTouchedPages(memory, size, [](size_t) { return false; });
}

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_TOUCHED_PAGES_H_
