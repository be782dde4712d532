// Names for places in the EFI images: the public symbols of the linker's map beside each image, and
// the text a fault report gives for an address inside an image.
#ifndef BOARD_SIM_EMU_LINKER_MAP_H_
#define BOARD_SIM_EMU_LINKER_MAP_H_

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace sim::emu {

using ImageSymbols = std::map<std::string, uint32_t>;  // name -> RVA

// Reads the public symbols of an lld-link map file: those that lie inside the image (image_base,
// size bytes); a symbol the map places elsewhere is left out, so nothing reached by name lies
// outside its image. Empty when the file is missing; throws sim::InputFileError for one that is
// not a regular file or is larger than 16 MiB.
ImageSymbols ReadLinkerMap(const std::string& path, uint64_t image_base, uint64_t image_size);

// "<module>.efi+0x<rva><where> (<symbol>+0x<offset>)", naming the nearest symbol at or below the
// address when there is one; `where` is for example " in flash".
std::string DescribeImageOffset(const std::string& module, uint32_t rva,
                                const ImageSymbols& symbols, const std::string& where = "");

// "0x1A2B": how the emulator's messages show numbers.
std::string HexText(uint64_t value);

// The message for address space that could not be reserved: how much, for what, errno's reason
// and the usual cause (a virtual-memory limit, `ulimit -v`).
std::string ReservationFailure(uint64_t size, const std::string& what);

// Host address space the emulator needs could not be had: the host's limit, not a fault of an
// image.
class ReservationError : public std::runtime_error {
 public:
  ReservationError(uint64_t size, const std::string& what)
      : std::runtime_error(ReservationFailure(size, what)) {}
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_LINKER_MAP_H_
