#include "sim/dxe/device_path.h"

#include <cstring>

#include "sim/core/guest_memory.h"

namespace sim {
namespace {

void AppendNode(std::vector<uint8_t>& path, uint8_t type, uint8_t subtype,
                const std::vector<uint8_t>& body) {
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
std::optional<std::string> ModuleFromFileName(std::u16string name) {
  if (!name.empty() && name.front() == u'\\') name.erase(0, 1);
  if (name.size() > 4) {
    std::u16string suffix = name.substr(name.size() - 4);
    for (auto& c : suffix) {
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    }
    if (suffix == u".efi") name.resize(name.size() - 4);
  }
  if (name.empty()) return std::nullopt;
  std::string module;
  for (char16_t c : name) {
    if (!IsModuleNameChar(c)) return std::nullopt;
    module += static_cast<char>(c);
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

std::optional<std::string> ModuleFromDevicePath(const void* path, size_t max_bytes,
                                                const char* what) {
  if (path == nullptr) return std::nullopt;
  // The path is the caller's: each node header and each name character is read through the
  // accessor, so the walk stops with a fault at the first byte the caller may not read.
  const uint64_t start = guest::Address(path);
  const auto byte_at = [&](size_t offset) {
    return guest::Get(reinterpret_cast<const uint8_t*>(start + offset), what);
  };
  size_t offset = 0;
  while (max_bytes - offset >= 4) {
    uint8_t header[4];
    guest::Read(reinterpret_cast<const void*>(start + offset), header, sizeof(header), what);
    const uint8_t type = header[0];
    const uint8_t subtype = header[1];
    const size_t length = header[2] | (size_t{header[3]} << 8);
    if ((type == END_DEVICE_PATH_TYPE || type == END_DEVICE_PATH_TYPE_LEGACY) &&
        subtype == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return std::nullopt;
    }
    if (length < 4 || length > max_bytes - offset) return std::nullopt;
    if (type == kMediaDevicePathType && subtype == kMediaFilePathSubtype) {
      // The name ends at its NUL or at the end of the node, whichever comes first.
      std::u16string name;
      for (size_t i = 4; i + 1 < length; i += 2) {
        const char16_t c = static_cast<char16_t>(byte_at(offset + i) | (byte_at(offset + i + 1) << 8));
        if (c == 0) break;
        name += c;
      }
      return ModuleFromFileName(std::move(name));
    }
    offset += length;
  }
  return std::nullopt;
}

std::optional<std::string> ModuleFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL* path,
                                                const char* what) {
  return ModuleFromDevicePath(path, kMaxDevicePathBytes, what);
}

}  // namespace sim
