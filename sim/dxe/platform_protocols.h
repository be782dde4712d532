// GUIDs of the platform protocols a scenario names (kProtocol... in sim/scenario.h), so boardsim
// and tests can install "the protocol named X", and the registry-form text used for GUIDs in the
// trace.
#ifndef BOARD_SIM_DXE_PLATFORM_PROTOCOLS_H_
#define BOARD_SIM_DXE_PLATFORM_PROTOCOLS_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/efi/efi.h"
#include "sim/scenario.h"

namespace sim {

// Protocols of the platform that no common/ header defines (only their providers and board_dxe know
// them).
inline constexpr EFI_GUID kCodecVerbProtocolGuid = {
    0x3253A700, 0x8296, 0x4BF7, {0x8A, 0x5B, 0xC9, 0xEC, 0x0F, 0x22, 0xDD, 0x0C}};
inline constexpr EFI_GUID kConfigItemProtocolGuid = {
    0x18D976F3, 0xF267, 0x43AE, {0xAF, 0x84, 0xDF, 0xF0, 0xB8, 0xA5, 0xA3, 0xF2}};
inline constexpr EFI_GUID kSettingsTriggerProtocolGuid = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
inline constexpr EFI_GUID kArrivalOnlyProtocolGuid = {
    0xA538A2B6, 0x5467, 0x4C29, {0xBF, 0x65, 0xF2, 0xC5, 0x8E, 0x3E, 0xB0, 0x6B}};
inline constexpr EFI_GUID kSetupActionProtocolGuid = {
    0x0C76BA16, 0x8F2D, 0x4CC7, {0x87, 0xD1, 0xB4, 0x2B, 0x54, 0x36, 0xEC, 0x7D}};
inline constexpr EFI_GUID kRegistrarAProtocolGuid = {
    0xBD88EC68, 0xEBE4, 0x4F7B, {0x93, 0x5A, 0x4F, 0x66, 0x66, 0x42, 0xE7, 0x5F}};
inline constexpr EFI_GUID kRegistrarBProtocolGuid = {
    0x9C939BA6, 0x1FCC, 0x46F6, {0xB4, 0xE1, 0x10, 0x2D, 0xBE, 0x18, 0x65, 0x67}};

struct PlatformProtocol {
  const char* name;  // scenario name, kProtocol...
  EFI_GUID guid;
};

// Every protocol a scenario can name, with its GUID.
inline constexpr PlatformProtocol kPlatformProtocols[] = {
    {kProtocolCodecVerb, kCodecVerbProtocolGuid},
    {kProtocolConfigItem, kConfigItemProtocolGuid},
    {kProtocolSettingsTrigger, kSettingsTriggerProtocolGuid},
    {kProtocolArrivalOnly, kArrivalOnlyProtocolGuid},
    {kProtocolSetupAction, kSetupActionProtocolGuid},
    {kProtocolRegistrarA, kRegistrarAProtocolGuid},
    {kProtocolRegistrarB, kRegistrarBProtocolGuid},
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
