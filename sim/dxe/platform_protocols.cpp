/*
 * Maps between scenario protocol names and their GUIDs by a linear scan of kPlatformProtocols, and
 * formats a GUID as upper-case registry text for the trace.
 */
#include "sim/dxe/platform_protocols.h"

#include <cstdio>

namespace sim {

std::optional<EFI_GUID> PlatformProtocolGuid(std::string_view name) {
  // The first entry whose name matches wins; an unknown name gives nullopt.
  for (const auto& protocol : kPlatformProtocols) {
    if (name == protocol.name) return protocol.guid;
  }
  return std::nullopt;
}

std::optional<std::string> PlatformProtocolName(const EFI_GUID& guid) {
  for (const auto& protocol : kPlatformProtocols) {
    if (CompareGuid(&guid, &protocol.guid)) return std::string(protocol.name);
  }
  return std::nullopt;
}

std::string GuidRegistryText(const EFI_GUID& g) {
  // The registry form is 32 hex digits and 4 hyphens, so its 36 characters and the NUL fit in 40.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

}  // namespace sim
