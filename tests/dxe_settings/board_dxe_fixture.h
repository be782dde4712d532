// A DXE phase with board_dxe on the simulated board: the board from a scenario, the DXE core, the
// platform-protocol providers, and board_dxe loaded and started. Tests edit scenario_ (and the
// fault plan) before Start, then install protocols, signal boot events and read the board.
#ifndef BOARD_TESTS_DXE_SETTINGS_BOARD_DXE_FIXTURE_H_
#define BOARD_TESTS_DXE_SETTINGS_BOARD_DXE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mailbox.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/platform_protocols.h"
#include "sim/platform/platform_providers.h"
#include "sim/scenario.h"

namespace sim {

inline constexpr uint64_t kError64 = uint64_t{1} << 63;
// A value no code of this board writes, placed in mailbox bytes to show which ones were written.
inline constexpr uint8_t kUntouched = 0xEE;

class BoardDxeTest : public ::testing::Test {
 protected:
  BoardDxeTest() : scenario_(DefaultScenario()) {
    // Tests say which protocols exist before the driver.
    scenario_.dxe.protocols_at_start.clear();
    for (uint16_t address : {MAILBOX_ALARM_SETTING, MAILBOX_SETUP_FLAG_4F2, MAILBOX_PM1_EDIT,
                             MAILBOX_SETUP_FLAG_4FE, MAILBOX_SETUP_FLAG_4FF}) {
      scenario_.mailbox.bytes[address] = kUntouched;
    }
  }

  // Builds the board and the core, installs `at_start`, then loads and starts board_dxe.
  void Start(std::initializer_list<std::string_view> at_start = {}) {
    board_ = InstallBoard(machine_, scenario_);
    for (const FaultRule& rule : scenario_.faults) machine_.faults().Add(rule);
    dxe_.emplace(machine_);
    providers_.emplace(machine_, *dxe_, scenario_);
    for (std::string_view name : at_start) providers_->Install(name);
    image_ = dxe_->LoadImage("board_dxe");
    entry_status_ = dxe_->StartImage(image_);
  }

  EFI_HANDLE Arrive(std::string_view name) { return providers_->Install(name); }

  // Fails the next call of a service (counted from now).
  void FailNextCall(const std::string& service, uint64_t status64) {
    machine_.faults().FailNth(service, machine_.faults().Calls(service) + 1, status64);
  }

  template <typename Fn>
  ImageCode<Fn> Function(const char* symbol) {
    return dxe_->FindImage(image_)->Function<Fn>(symbol);
  }

  uint8_t Mailbox(uint64_t address) const {
    return static_cast<uint8_t>(machine_.PeekMem(address, 1));
  }

  // GetVariable calls for "Setup" so far: with no readable "Setup", each call of the board hook
  // retries the read, so this counts hook calls.
  size_t SetupReads() const { return machine_.trace().Services("GetVariable").size(); }

  // Service calls whose arguments mention a protocol's GUID.
  size_t ServiceCallsFor(const std::string& service, std::string_view protocol) const {
    const std::string guid = GuidRegistryText(*PlatformProtocolGuid(protocol));
    size_t count = 0;
    for (const TraceEntry& entry : machine_.trace().Services(service)) {
      if (entry.args.find(guid) != std::string::npos) ++count;
    }
    return count;
  }

  // Hardware writes to a port, in order.
  std::vector<TraceEntry> PortWrites(uint16_t port) const {
    std::vector<TraceEntry> writes;
    for (const TraceEntry& entry : machine_.trace().PortAccesses(port)) {
      if (entry.kind == TraceKind::kPortWrite) writes.push_back(entry);
    }
    return writes;
  }

  size_t SoftwareSmis(uint8_t command) const {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", command);
    size_t count = 0;
    for (const TraceEntry& entry : machine_.trace().entries()) {
      if (entry.kind == TraceKind::kEvent && entry.name == "SoftwareSmi" && entry.args == text) {
        ++count;
      }
    }
    return count;
  }

  bool PlatformIdRead() const {
    return !machine_.trace()
                .Select([](const TraceEntry& e) {
                  return e.kind == TraceKind::kMsrRead && e.address == 0x17;
                })
                .empty();
  }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  Scenario scenario_;
  BoardDevices board_;
  std::optional<DxeCore> dxe_;
  std::optional<PlatformProviders> providers_;
  EFI_HANDLE image_ = nullptr;
  EFI_STATUS entry_status_ = EFI_UNSUPPORTED;
};

}  // namespace sim

#endif  // BOARD_TESTS_DXE_SETTINGS_BOARD_DXE_FIXTURE_H_
