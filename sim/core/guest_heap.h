// Memory that the firmware core hands to images: its tables, pool, protocol interfaces, device
// paths. Only what an image must see lives here; the cores keep their own bookkeeping in host
// memory. Host-built images read it where it lies; EFI images under 64-bit emulation see one arena
// mapped into the guest at the same addresses, and SMRAM. By default the guest heap is the host
// heap; an emulator installs its arena for its lifetime. Whatever the core reads back from it goes
// through the checked accessor (guest_memory.h): an image may have changed it.
#ifndef BOARD_SIM_CORE_GUEST_HEAP_H_
#define BOARD_SIM_CORE_GUEST_HEAP_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <vector>

namespace sim {

class GuestHeap {
 public:
  virtual ~GuestHeap() = default;
  // nullptr when exhausted.
  virtual void* Allocate(size_t size, size_t alignment) = 0;
  // Memory in SMRAM (the SMM core's pool, SMST, dispatch contexts); nullptr when exhausted.
  virtual void* AllocateSmram(size_t size, size_t alignment) = 0;
  virtual void Free(void* block) = 0;
  virtual bool Owns(const void* block) const = 0;
};

// Heaps are registered for their lifetime (an emulator's arena); the latest one serves new
// allocations, and a block goes back to whichever registered heap owns it (else to the host heap).
void RegisterGuestHeap(GuestHeap* heap);
void UnregisterGuestHeap(GuestHeap* heap);

// Allocates from the latest registered heap, else the host heap; throws std::bad_alloc when it is
// exhausted.
void* GuestAllocate(size_t size, size_t alignment = alignof(std::max_align_t));
void* GuestAllocateSmram(size_t size, size_t alignment = alignof(std::max_align_t));
void GuestFree(void* block);

// Allocator for containers whose elements images read (records in lists, byte buffers).
template <typename T>
struct GuestAllocator {
  using value_type = T;
  GuestAllocator() = default;
  template <typename U>
  GuestAllocator(const GuestAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(GuestAllocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) { GuestFree(p); }
  template <typename U>
  bool operator==(const GuestAllocator<U>&) const {
    return true;
  }
};

using GuestBytes = std::vector<uint8_t, GuestAllocator<uint8_t>>;
template <typename T>
using GuestList = std::list<T, GuestAllocator<T>>;

// An object placed in guest memory.
template <typename T>
struct GuestDelete {
  void operator()(T* object) const {
    object->~T();
    GuestFree(object);
  }
};
template <typename T>
using GuestPtr = std::unique_ptr<T, GuestDelete<T>>;
template <typename T, typename... Args>
GuestPtr<T> PlaceGuest(void* memory, Args&&... args) {
  try {
    return GuestPtr<T>(new (memory) T(std::forward<Args>(args)...));
  } catch (...) {
    GuestFree(memory);
    throw;
  }
}
template <typename T, typename... Args>
GuestPtr<T> MakeGuest(Args&&... args) {
  return PlaceGuest<T>(GuestAllocate(sizeof(T), alignof(T)), std::forward<Args>(args)...);
}
// The same in SMRAM.
template <typename T, typename... Args>
GuestPtr<T> MakeSmram(Args&&... args) {
  return PlaceGuest<T>(GuestAllocateSmram(sizeof(T), alignof(T)), std::forward<Args>(args)...);
}

}  // namespace sim

#endif  // BOARD_SIM_CORE_GUEST_HEAP_H_
