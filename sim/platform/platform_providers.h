// The platform protocols board_dxe watches and calls, provided on the simulated DXE core: the codec
// verb protocol, the config item protocol, the setup action protocol (0C76BA16-...) and the two
// whose arrival alone matters (settings trigger DB9A1E3D-... and A538A2B6-...). A scenario (or a
// test) installs them by name, before the driver starts or later:
//
//   PlatformProviders providers(machine, dxe, scenario);
//   providers.Install(kProtocolCodecVerb);
//
// Each Install puts the interface on a new handle, so a second Install of a name is a second
// arrival. The providers are host objects; every interface they install lies in guest memory.
//
// 64-bit only, like the driver that calls them: the 32-bit simulator library leaves them out.
#ifndef BOARD_SIM_PLATFORM_PLATFORM_PROVIDERS_H_
#define BOARD_SIM_PLATFORM_PLATFORM_PROVIDERS_H_

#include <cstdint>
#include <string_view>

#include "sim/core/guest_heap.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "sim/platform/codec_verb_provider.h"
#include "sim/platform/config_item_provider.h"
#include "sim/platform/setup_action_provider.h"
#include "sim/scenario.h"

namespace sim {

class PlatformProviders {
 public:
  // The codec query answers with scenario.codec.query_status and query_flags.
  PlatformProviders(Machine& machine, DxeCore& dxe, const Scenario& scenario);
  PlatformProviders(const PlatformProviders&) = delete;
  PlatformProviders& operator=(const PlatformProviders&) = delete;

  // True for the names these providers serve (kProtocolCodecVerb, kProtocolConfigItem,
  // kProtocolSetupAction, kProtocolSettingsTrigger, kProtocolArrivalOnly).
  static bool Provides(std::string_view name);

  // Installs the named protocol on a new handle (the DXE core signals its arrival) and returns the
  // handle. Throws std::invalid_argument for a name not provided here.
  EFI_HANDLE Install(std::string_view name);
  // Installs every name of the list that is provided here, in order; other names are skipped.
  void InstallEach(const std::vector<std::string>& names);

  // The interface installed for a name.
  void* Interface(std::string_view name);

  ConfigItemProvider& config_item() { return config_item_; }
  CodecVerbProvider& codec_verb() { return codec_verb_; }
  SetupActionProvider& setup_action() { return setup_action_; }

 private:
  // Interfaces of the protocols nobody calls: any non-null address does.
  struct ArrivalMarker {
    char name[24];
  };

  DxeCore& dxe_;
  ConfigItemProvider config_item_;
  CodecVerbProvider codec_verb_;
  SetupActionProvider setup_action_;
  GuestPtr<ArrivalMarker> settings_trigger_;
  GuestPtr<ArrivalMarker> arrival_only_;
};

}  // namespace sim

#endif  // BOARD_SIM_PLATFORM_PLATFORM_PROVIDERS_H_
