// The platform protocols a scenario names (kProtocol... in sim/scenario.h) with their GUIDs, so
// boardsim and tests can install "the protocol named X", and the registry-form text used for GUIDs
// in the trace. The GUIDs are the modules' own definitions.
#ifndef BOARD_SIM_DXE_PLATFORM_PROTOCOLS_H_
#define BOARD_SIM_DXE_PLATFORM_PROTOCOLS_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/efi/efi.h"
#include "dxe_settings/board_dxe_protocol_guids.h"
#include "smm/registrar_protocol.h"
#include "sim/scenario.h"

namespace sim {

struct PlatformProtocol {
  const char* name;  // scenario name, kProtocol...
  EFI_GUID guid;
};

// Every protocol a scenario can name, with its GUID.
inline constexpr PlatformProtocol kPlatformProtocols[] = {
    {kProtocolCodecVerb, gCodecVerbProtocolGuid},
    {kProtocolConfigItem, gConfigItemProtocolGuid},
    {kProtocolSettingsTrigger, gSettingsTriggerProtocolGuid},
    {kProtocolArrivalOnly, gArrivalOnlyProtocolGuid},
    {kProtocolSetupAction, gSetupActionProtocolGuid},
    {kProtocolRegistrarA, gRegistrarProtocolAGuid},
    {kProtocolRegistrarB, gRegistrarProtocolBGuid},
    {kProtocolSmbusHc, gEfiSmbusHcProtocolGuid},
    {kProtocolSmmBase, gEfiSmmBaseProtocolGuid},
    {kProtocolSmmSwDispatch, gEfiSmmSwDispatchProtocolGuid},
    {kProtocolSmmSxDispatch, gEfiSmmSxDispatchProtocolGuid},
    {kProtocolSmmAccess, gEfiSmmAccessProtocolGuid},
};

// The GUID of the protocol a scenario names; nullopt for an unknown name.
std::optional<EFI_GUID> PlatformProtocolGuid(std::string_view name);
// The scenario name of a platform protocol GUID; nullopt for any other GUID.
std::optional<std::string> PlatformProtocolName(const EFI_GUID& guid);

// Upper-case registry form, "3253A700-8296-4BF7-8A5B-C9EC0F22DD0C".
std::string GuidRegistryText(const EFI_GUID& guid);

}  // namespace sim

#endif  // BOARD_SIM_DXE_PLATFORM_PROTOCOLS_H_
