/*
 * Keeps a registry of guest heaps in a static vector. New allocations go to the most recently
 * registered heap, or to the host heap when none is registered, and a null result becomes
 * std::bad_alloc. GuestFree asks each registered heap whether it owns the block and falls back to
 * std::free.
 */
#include "sim/core/guest_heap.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace sim {
namespace {

std::vector<GuestHeap*>& Heaps() {
  static std::vector<GuestHeap*> heaps;
  return heaps;
}

}  // namespace

void RegisterGuestHeap(GuestHeap* heap) { Heaps().push_back(heap); }

void UnregisterGuestHeap(GuestHeap* heap) {
  auto& heaps = Heaps();
  heaps.erase(std::remove(heaps.begin(), heaps.end(), heap), heaps.end());
}

namespace {

void* HostAllocate(size_t size, size_t alignment) {
  void* block;
  if (alignment <= alignof(std::max_align_t)) {
    // malloc(0) may return null, which would be read as exhaustion, so at least one byte is
    // requested.
    block = std::malloc(size == 0 ? 1 : size);
  } else {
    // aligned_alloc takes a size that is a multiple of the alignment. Size 10 with alignment 64
    // rounds up to 64, and size 0 is raised to one alignment.
    size = (size + alignment - 1) / alignment * alignment;
    block = std::aligned_alloc(alignment, size == 0 ? alignment : size);
  }
  return block;
}

}  // namespace

void* GuestAllocate(size_t size, size_t alignment) {
  void* block = Heaps().empty() ? HostAllocate(size, alignment)
                                : Heaps().back()->Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* GuestAllocateSmram(size_t size, size_t alignment) {
  void* block = Heaps().empty() ? HostAllocate(size, alignment)
                                : Heaps().back()->AllocateSmram(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void GuestFree(void* block) {
  if (block == nullptr) return;
  for (GuestHeap* heap : Heaps()) {
    if (heap->Owns(block)) {
      heap->Free(block);
      return;
    }
  }
  // A block that no registered heap owns goes to std::free, which matches HostAllocate's malloc or
  // aligned_alloc.
  std::free(block);
}

}  // namespace sim
