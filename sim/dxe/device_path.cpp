/*
 * Builds and parses UEFI device paths as raw bytes. Each node is a 4-byte header (type, subtype,
 * little-endian length that counts the header) followed by its body, and a path ends with an end
 * node. FirmwareVolumeDevicePath and ModuleFilePath build the paths the core hands to images.
 * ReadDevicePath copies a path out of guest memory node by node. ModuleFromDevicePathBytes walks
 * to the first media file-path node and passes its UTF-16 name to ModuleFromFileName, which
 * accepts only a plain module name.
 */
#include "sim/dxe/device_path.h"

#include <cstring>

#include "sim/core/guest_memory.h"

namespace sim {
namespace {

void AppendNode(std::vector<uint8_t>& path, uint8_t type, uint8_t subtype,
                const std::vector<uint8_t>& body) {
  // The length counts the 4-byte header. A 30-byte body gives 34, stored as 0x22, 0x00.
  const size_t length = 4 + body.size();
  path.push_back(type);
  path.push_back(subtype);
  path.push_back(static_cast<uint8_t>(length & 0xFF));
  path.push_back(static_cast<uint8_t>(length >> 8));
  path.insert(path.end(), body.begin(), body.end());
}

void AppendEnd(std::vector<uint8_t>& path) {
  AppendNode(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

bool IsModuleNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_' || c == u'-';
}

// The module name in a file-path node's text, or nullopt.
std::optional<std::string> ModuleFromFileName(const std::u16string& name) {
  // At most one leading backslash is skipped.
  size_t first = !name.empty() && name.front() == u'\\' ? 1 : 0;
  size_t end = name.size();
  // ".efi" is stripped, in any case, only when at least one character precedes it. "\a.EFI" gives
  // "a", while ".efi" alone keeps its '.' and is then rejected.
  if (end - first > 4) {
    static constexpr char16_t kSuffix[] = u".efi";
    bool efi = true;
    for (size_t i = 0; i < 4; i++) {
      char16_t c = name[end - 4 + i];
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      efi = efi && c == kSuffix[i];
    }
    if (efi) end -= 4;
  }
  // An empty name, or a lone backslash, names no module.
  if (first == end) return std::nullopt;
  std::string module;
  for (size_t i = first; i < end; i++) {
    // Any other character, such as a further '\' or '.', rejects the whole name, so the result
    // cannot name a subdirectory or another extension.
    if (!IsModuleNameChar(name[i])) return std::nullopt;
    module += static_cast<char>(name[i]);
  }
  return module;
}

}  // namespace

std::vector<uint8_t> FirmwareVolumeDevicePath() {
  std::vector<uint8_t> guid(sizeof(EFI_GUID));
  std::memcpy(guid.data(), &kSimFirmwareVolumeGuid, sizeof(EFI_GUID));
  std::vector<uint8_t> path;
  AppendNode(path, kMediaDevicePathType, kMediaFirmwareVolumeSubtype, guid);
  AppendEnd(path);
  return path;
}

// Each ASCII character becomes a UTF-16LE unit. For "board_dxe", the 14-character "\board_dxe.efi"
// gives 28 bytes plus a 2-byte NUL, and a node length of 34.
std::vector<uint8_t> ModuleFilePath(const std::string& module) {
  const std::string file = "\\" + module + ".efi";
  std::vector<uint8_t> text;
  for (char c : file) {
    text.push_back(static_cast<uint8_t>(c));
    text.push_back(0);
  }
  text.push_back(0);  // CHAR16 NUL
  text.push_back(0);
  std::vector<uint8_t> path;
  AppendNode(path, kMediaDevicePathType, kMediaFilePathSubtype, text);
  AppendEnd(path);
  return path;
}

std::vector<uint8_t> ReadDevicePath(const void* path, const char* what) {
  std::vector<uint8_t> bytes;
  uint64_t node = guest::Address(path);
  // Each pass reads a node's 4-byte header first, then the whole node once its length is known.
  // The result holds the end node only if the walk reached it. A null path gives an empty vector.
  while (path != nullptr && bytes.size() < kMaxDevicePathBytes) {
    uint8_t header[END_DEVICE_PATH_LENGTH];
    guest::Read(reinterpret_cast<const void*>(node), header, sizeof(header), what);
    const uint16_t length = static_cast<uint16_t>(header[2] | header[3] << 8);
    // An end node of either the current or the legacy end type finishes the path, and only its
    // header is copied.
    const bool end = (header[0] == END_DEVICE_PATH_TYPE || header[0] == END_DEVICE_PATH_TYPE_LEGACY) &&
                     header[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (end) {
      bytes.insert(bytes.end(), header, header + sizeof(header));
      break;
    }
    // A length below the header size would never advance, and a node past the bound would exceed
    // kMaxDevicePathBytes. Either stops the walk with no end node appended.
    if (length < END_DEVICE_PATH_LENGTH || bytes.size() + length > kMaxDevicePathBytes) break;
    const size_t at = bytes.size();
    bytes.resize(at + length);
    guest::Read(reinterpret_cast<const void*>(node), bytes.data() + at, length, what);
    node += length;
  }
  return bytes;
}

std::optional<std::string> ModuleFromDevicePathBytes(const uint8_t* path, size_t size) {
  if (path == nullptr) return std::nullopt;
  size_t offset = 0;
  // Only the first file-path node counts: its name decides the result even when it is rejected. An
  // end node, a malformed length, or running out of bytes before such a node gives nullopt.
  while (size - offset >= 4) {
    const uint8_t* node = path + offset;
    const uint8_t type = node[0];
    const uint8_t subtype = node[1];
    const size_t length = node[2] | (size_t{node[3]} << 8);
    if ((type == END_DEVICE_PATH_TYPE || type == END_DEVICE_PATH_TYPE_LEGACY) &&
        subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return std::nullopt;
    }
    // Besides rejecting short nodes, this keeps the name loop inside the given buffer.
    if (length < 4 || length > size - offset) return std::nullopt;
    if (type == kMediaDevicePathType && subtype == kMediaFilePathSubtype) {
      // The name ends at its NUL or at the end of the node, whichever comes first.
      std::u16string name;
      // The name is read in 16-bit little-endian units, and an odd trailing byte of the node is
      // ignored.
      for (size_t i = 4; i + 1 < length; i += 2) {
        const char16_t c = static_cast<char16_t>(node[i] | (node[i + 1] << 8));
        if (c == 0) break;
        name += c;
      }
      return ModuleFromFileName(name);
    }
    offset += length;
  }
  return std::nullopt;
}

std::optional<std::string> ModuleFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                const char* what) {
  const std::vector<uint8_t> bytes = ReadDevicePath(path, what);
  return ModuleFromDevicePathBytes(bytes.data(), bytes.size());
}

}  // namespace sim
