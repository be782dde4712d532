/*
 * Gathers the platform protocol providers and installs their interfaces in the simulated DXE core
 * by name. Three protocols have provider objects with callable services. The other two are
 * guest-resident markers whose non-null address is all that matters. Install resolves a name to an
 * interface, then to a GUID, then hands both to the core, and InstallEach applies it to a scenario
 * list.
 */
#if defined(__x86_64__)

#include "sim/platform/platform_providers.h"

#include <stdexcept>
#include <string>

#include "sim/dxe/platform_protocols.h"

namespace sim {

namespace {

// Provides scans this list. A new protocol needs an entry here, a branch in Interface and a GUID
// from PlatformProtocolGuid.
constexpr std::string_view kProvided[] = {kProtocolCodecVerb, kProtocolConfigItem,
                                          kProtocolSetupAction, kProtocolSettingsTrigger,
                                          kProtocolArrivalOnly};

}  // namespace

PlatformProviders::PlatformProviders(Machine& machine, DxeCore& dxe, const Scenario& scenario)
    : dxe_(dxe),
      config_item_(machine),
      codec_verb_(machine, scenario.codec.query_status, scenario.codec.query_flags),
      setup_action_(machine),
      settings_trigger_(MakeGuest<ArrivalMarker>(ArrivalMarker{"settings_trigger"})),
      arrival_only_(MakeGuest<ArrivalMarker>(ArrivalMarker{"arrival_only"})) {}

bool PlatformProviders::Provides(std::string_view name) {
  for (std::string_view provided : kProvided) {
    if (name == provided) return true;
  }
  return false;
}

void* PlatformProviders::Interface(std::string_view name) {
  if (name == kProtocolCodecVerb) return codec_verb_.interface();
  if (name == kProtocolConfigItem) return config_item_.interface();
  if (name == kProtocolSetupAction) return setup_action_.interface();
  if (name == kProtocolSettingsTrigger) return settings_trigger_.get();
  if (name == kProtocolArrivalOnly) return arrival_only_.get();
  throw std::invalid_argument("no provider for platform protocol \"" + std::string(name) + "\"");
}

EFI_HANDLE PlatformProviders::Install(std::string_view name) {
  void* interface = Interface(name);
  std::optional<EFI_GUID> guid = PlatformProtocolGuid(name);
  if (!guid) {
    throw std::invalid_argument("platform protocol \"" + std::string(name) + "\" has no GUID");
  }
  return dxe_.InstallProtocol(*guid, interface);
}

void PlatformProviders::InstallEach(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // With the default arrivals, registrar_a and registrar_b are skipped, and codec_verb,
    // config_item, settings_trigger and arrival_only are installed in that order.
    if (Provides(name)) Install(name);
  }
}

}  // namespace sim

#endif  // defined(__x86_64__)
