// Device paths of the simulated firmware volume and of the module files in it, and the reverse: the
// module a file-path device path names (the SMM core's Register loads the image a path names).
#ifndef BOARD_SIM_DXE_DEVICE_PATH_H_
#define BOARD_SIM_DXE_DEVICE_PATH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/efi/efi_dxe.h"

namespace sim {

inline constexpr uint8_t kMediaDevicePathType = 0x04;
inline constexpr uint8_t kMediaFilePathSubtype = 0x04;        // CHAR16 path name, NUL-terminated
inline constexpr uint8_t kMediaFirmwareVolumeSubtype = 0x07;  // PI firmware volume, by GUID
// The firmware volume the simulated images come from (a GUID of this simulator's own).
inline constexpr EFI_GUID kSimFirmwareVolumeGuid = {
    0x6E1A9D42, 0x3C07, 0x4B5E, {0x9F, 0x21, 0x8D, 0x47, 0xB0, 0x3A, 0x5C, 0x96}};
// Longest path ModuleFromDevicePath walks when the caller gives no bound.
inline constexpr size_t kMaxDevicePathBytes = 0x10000;

// Firmware-volume node and end node.
std::vector<uint8_t> FirmwareVolumeDevicePath();
// Media file-path node "\<module>.efi" and end node.
std::vector<uint8_t> ModuleFilePath(const std::string& module);

// The module named by the first media file-path node of the path: "\board_dxe.efi" -> "board_dxe".
// The walk stops at an end node (type 0x7F or 0xFF, sub-type 0xFF), at a node shorter than its
// header, or at the end of the bytes. The name must be a plain module name (letters, digits, '_', '-'; one
// optional leading '\', an optional ".efi"); anything else gives nullopt, so a path can never name
// a file outside the module directory.
std::optional<std::string> ModuleFromDevicePathBytes(const uint8_t* path, size_t size);
// The same for a path an image handed over (read with ReadDevicePath).
std::optional<std::string> ModuleFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                const char* what = "device path");
// The bytes of a device path an image handed over, up to and including its end node, read through
// the checked accessor and bounded by kMaxDevicePathBytes (a malformed path ends the walk).
std::vector<uint8_t> ReadDevicePath(const void* path, const char* what);

}  // namespace sim

#endif  // BOARD_SIM_DXE_DEVICE_PATH_H_
