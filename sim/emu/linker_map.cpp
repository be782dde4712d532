/*
 * Turns addresses inside an EFI image into text for the emulator's messages. ReadLinkerMap scans
 * an lld-link map from its "Publics by Value" heading on and keeps each symbol that falls inside
 * the image, as an offset from the image base. DescribeImageOffset then names an offset by the
 * nearest kept symbol at or below it.
 */
#include "sim/emu/linker_map.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/core/input_file.h"

namespace sim::emu {
namespace {

constexpr uint64_t kMaxLinkerMapSize = 16 << 20;  // a module's map is tens of KiB

}  // namespace

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string ReservationFailure(uint64_t size, const std::string& what) {
  // errno is saved first because the formatting and string building below may change it before
  // strerror reads it.
  const int error = errno;
  char amount[32];
  // From 1 GiB up one decimal is shown (10 << 30 gives "10.0 GiB"); below that whole MiB, rounded
  // down, so 1.5 MiB gives "1 MiB".
  if (size >= (uint64_t{1} << 30)) {
    std::snprintf(amount, sizeof(amount), "%.1f GiB", static_cast<double>(size) / (1 << 30));
  } else {
    std::snprintf(amount, sizeof(amount), "%llu MiB", static_cast<unsigned long long>(size >> 20));
  }
  return std::string("cannot reserve ") + amount + " of address space for " + what + ": " +
         std::strerror(error) +
         " (boardsim reserves address space for the guest's memory, about 10 GiB in all, most of "
         "it never used; a limit on virtual memory such as `ulimit -v` must leave room for it)";
}

ImageSymbols ReadLinkerMap(const std::string& path, uint64_t image_base, uint64_t image_size) {
  ImageSymbols symbols;
  // A missing map leaves the image without symbols; one that is there is read with bounds.
  struct stat info {};
  // Only a missing file yields no symbols; any other stat failure still goes on to ReadInputFile.
  if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return symbols;
  std::istringstream in(ReadInputFile(path, {kMaxLinkerMapSize, "linker map"}));
  std::string line;
  bool publics = false;
  while (std::getline(in, line)) {
    if (line.find("Publics by Value") != std::string::npos) {
      publics = true;
      continue;
    }
    if (!publics) continue;
    std::istringstream fields(line);
    std::string section, name, address;
    if (!(fields >> section >> name >> address)) continue;
    // Symbol rows start with a section:offset pair; lines without a colon in the first field are
    // skipped.
    if (section.find(':') == std::string::npos) continue;
    uint64_t value = std::strtoull(address.c_str(), nullptr, 16);
    // Checking >= before subtracting keeps the difference from wrapping: base 0x10000, size 0x2000
    // and address 0x11234 store RVA 0x1234. A repeated name keeps its last row.
    if (value >= image_base && value - image_base < image_size) {
      symbols[name] = static_cast<uint32_t>(value - image_base);
    }
  }
  return symbols;
}

std::string DescribeImageOffset(const std::string& module, uint32_t rva,
                                const ImageSymbols& symbols, const std::string& where) {
  std::string place = module + ".efi+" + HexText(rva) + where;
  const std::string* best = nullptr;
  uint32_t best_rva = 0;
  for (const auto& [name, symbol_rva] : symbols) {
    // The map is ordered by name, not address, so every symbol is scanned for the largest RVA not
    // above the target.
    if (symbol_rva <= rva && (best == nullptr || symbol_rva > best_rva)) {
      best = &name;
      best_rva = symbol_rva;
    }
  }
  if (best != nullptr) place += " (" + *best + "+" + HexText(rva - best_rva) + ")";
  return place;
}

}  // namespace sim::emu
