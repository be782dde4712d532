/*
 * Turns guest addresses into host pointers after checking them, and reads NUL-terminated guest
 * strings. Maps are kept in a static registry, and only the latest registered map resolves
 * addresses. With no map, the address is used as the host pointer. Check raises GuestFault, naming
 * the access, size, address and reason. Valid applies the same tests but returns false instead of
 * throwing. The string readers fetch one character at a time through Get.
 */
#include "sim/core/guest_memory.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sim {
namespace {

std::vector<GuestMemoryMap*>& Maps() {
  static std::vector<GuestMemoryMap*> maps;
  return maps;
}

constexpr uint64_t kNullPage = 4096;

std::string HexAddress(uint64_t value) {
  char text[24];
  // 24 bytes hold "0x", up to 16 hex digits and the terminator.
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void RegisterGuestMemory(GuestMemoryMap* map) { Maps().push_back(map); }

void UnregisterGuestMemory(GuestMemoryMap* map) {
  auto& maps = Maps();
  maps.erase(std::remove(maps.begin(), maps.end(), map), maps.end());
}

namespace guest {

uint8_t* Check(uint64_t address, uint64_t size, GuestAccess access, const char* what) {
  if (size == 0) return nullptr;
  const char* why = "not guest memory";
  uint8_t* host = nullptr;
  // The wrap test catches ranges that run past 2^64. For example, address 0xFFFFFFFFFFFFF000 with
  // size 0x2000 wraps to 0x1000 and is refused.
  if (size > kMaxRange || address + size < address) {
    why = "a range that wraps or exceeds 4 GiB";
  } else if (address < kNullPage) {
    why = "the null page";
  } else if (Maps().empty()) {
    host = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  } else {
    host = Maps().back()->Resolve(address, size, access, &why);
  }
  if (host == nullptr) {
    throw GuestFault(std::string(what) + ": " + (access == GuestAccess::kWrite ? "write" : "read") +
                     " of " + std::to_string(size) + " bytes at " + HexAddress(address) + ", " +
                     why);
  }
  return host;
}

bool Valid(uint64_t address, uint64_t size, GuestAccess access) {
  // Unlike Check, which returns nullptr for size 0, an empty range here counts as valid.
  if (size == 0) return true;
  if (size > kMaxRange || address + size < address || address < kNullPage) return false;
  if (Maps().empty()) return true;
  const char* why = nullptr;
  return Maps().back()->Resolve(address, size, access, &why) != nullptr;
}

namespace {

template <typename Char>
std::basic_string<Char> ReadString(const Char* pointer, size_t max_chars, const char* what) {
  std::basic_string<Char> text;
  const uint64_t start = Address(pointer);
  // i runs up to max_chars inclusive, so a string of exactly max_chars characters can still reach
  // its terminator. With max_chars 3, "abc" reads four characters and returns, while "abcd"
  // throws. Each character is checked on its own, so no bytes past the terminator are touched.
  for (size_t i = 0; i <= max_chars; i++) {
    const Char c = Get(reinterpret_cast<const Char*>(start + i * sizeof(Char)), what);
    if (c == 0) return text;
    text.push_back(c);
  }
  throw GuestFault(std::string(what) + ": string at " + HexAddress(start) + " runs past " +
                   std::to_string(max_chars) + " characters");
}

}  // namespace

std::u16string String16(const char16_t* pointer, size_t max_chars, const char* what) {
  return ReadString(pointer, max_chars, what);
}

std::string String8(const char* pointer, size_t max_chars, const char* what) {
  return ReadString(pointer, max_chars, what);
}

}  // namespace guest
}  // namespace sim
