// The one way the firmware cores touch memory an image handed them. Every pointer that comes from an
// image (a service argument, a field of a record the image filled) is checked here against the
// guest's memory map and the access rules of the moment (SMM or not, SMRAM open or closed) before
// any service, provider, report or trace reads or writes through it.
//
// Under emulation the map is the emulator's: its arena and SMRAM, nothing else. For host-built
// images the guest is this process, so only the null page and address wrap-around are refused; the
// cores still go through the same calls, which is what the sanitizer build tests.
//
// A range that fails the check raises GuestFault: it stops the boot and names the service, the
// argument and the address, as a fault of the image that made the call.
#ifndef BOARD_SIM_CORE_GUEST_MEMORY_H_
#define BOARD_SIM_CORE_GUEST_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sim {

// An image handed the core memory it may not use.
class GuestFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class GuestAccess { kRead, kWrite };

// The memory map of an emulated guest, installed by its emulator for its lifetime.
class GuestMemoryMap {
 public:
  virtual ~GuestMemoryMap() = default;
  // The host bytes behind [address, address + size) when the whole range lies in one region the
  // guest may access that way now; nullptr otherwise, with the reason in `why` ("not guest memory",
  // "SMRAM, closed outside SMM").
  virtual uint8_t* Resolve(uint64_t address, uint64_t size, GuestAccess access,
                           const char** why) = 0;
};
void RegisterGuestMemory(GuestMemoryMap* map);
void UnregisterGuestMemory(GuestMemoryMap* map);

namespace guest {

// The largest range one call may check: larger sizes from an image are refused before anything is
// allocated or touched.
inline constexpr uint64_t kMaxRange = uint64_t{1} << 32;

// Host bytes of a checked range; throws GuestFault naming `what` (e.g. "CopyMem destination").
// A size of 0 checks nothing and returns nullptr.
uint8_t* Check(uint64_t address, uint64_t size, GuestAccess access, const char* what);
bool Valid(uint64_t address, uint64_t size, GuestAccess access);

inline uint64_t Address(const volatile void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

inline void Read(const void* source, void* out, uint64_t size, const char* what) {
  if (size != 0) std::memcpy(out, Check(Address(source), size, GuestAccess::kRead, what), size);
}
inline void Write(void* destination, const void* data, uint64_t size, const char* what) {
  if (size != 0) std::memcpy(Check(Address(destination), size, GuestAccess::kWrite, what), data, size);
}

// One value of a trivially copyable type.
template <typename T>
T Get(const T* pointer, const char* what) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  Read(pointer, &value, sizeof(T), what);
  return value;
}
template <typename T, typename U>
void Put(T* pointer, const U& value, const char* what) {
  static_assert(std::is_trivially_copyable_v<T>);
  const T typed = static_cast<T>(value);
  Write(pointer, &typed, sizeof(T), what);
}

// A checked host view of `count` objects (for records the core reads or fills in place).
template <typename T>
T* View(T* pointer, uint64_t count, GuestAccess access, const char* what) {
  if (count > kMaxRange / sizeof(T)) {
    throw GuestFault(std::string(what) + ": " + std::to_string(count) + " records is too many");
  }
  return reinterpret_cast<T*>(Check(Address(pointer), count * sizeof(T), access, what));
}

// A NUL-terminated string of at most `max_chars` characters (the terminator excluded); throws when
// it does not end within that.
std::u16string String16(const char16_t* pointer, size_t max_chars, const char* what);
std::string String8(const char* pointer, size_t max_chars, const char* what);

}  // namespace guest

// Host objects behind interfaces the core placed in guest memory: a service finds its owner by the
// interface address the image passes as `This`, never by reading the guest's copy.
class InterfaceOwners {
 public:
  void Add(const void* interface, void* owner) { owners_[guest::Address(interface)] = owner; }
  void Remove(const void* interface) { owners_.erase(guest::Address(interface)); }
  template <typename T>
  T* Find(const void* interface) const {
    auto it = owners_.find(guest::Address(interface));
    return it == owners_.end() ? nullptr : static_cast<T*>(it->second);
  }

 private:
  std::map<uint64_t, void*> owners_;
};

}  // namespace sim

#endif  // BOARD_SIM_CORE_GUEST_MEMORY_H_
