// A machine with a variable store and a DXE core on it, and notify functions that log their runs.
#ifndef BOARD_TESTS_DXE_CORE_DXE_FIXTURE_H_
#define BOARD_TESTS_DXE_CORE_DXE_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/efi/efi.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "sim/vars/variable_store.h"

namespace sim {

inline constexpr EFI_GUID kTestGuidA = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr EFI_GUID kTestGuidB = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};

// The context of a logging notify function: each run appends "<name>@<tpl>" to the log and then
// runs the optional action (which may call services, nest, close the event...).
struct Probe {
  std::vector<std::string>* log = nullptr;
  std::string name;
  DxeCore* core = nullptr;
  std::function<void(EFI_EVENT)> action;
};

inline VOID EFIAPI LogNotify(EFI_EVENT event, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->log->push_back(probe->name + "@" + std::to_string(probe->core->current_tpl()));
  if (probe->action) probe->action(event);
}

class DxeCoreTest : public ::testing::Test {
 protected:
  DxeCoreTest() {
    machine_.Add<VariableStore>();
    core_ = std::make_unique<DxeCore>(machine_);
    bs_ = core_->boot_services();
    rt_ = core_->runtime_services();
  }

  // A notify-signal event with a logging probe (the probe must outlive the event's runs).
  EFI_EVENT MakeEvent(Probe& probe, const std::string& name, EFI_TPL tpl,
                      UINT32 type = EVT_NOTIFY_SIGNAL) {
    probe.log = &log_;
    probe.name = name;
    probe.core = core_.get();
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(type, tpl, LogNotify, &probe, &event), EFI_SUCCESS);
    return event;
  }

  // An event that watches arrivals of `guid`; returns the registration key.
  VOID* Watch(Probe& probe, const std::string& name, const EFI_GUID& guid, EFI_TPL tpl,
              EFI_EVENT* event_out = nullptr) {
    EFI_EVENT event = MakeEvent(probe, name, tpl);
    if (event_out != nullptr) *event_out = event;
    VOID* registration = nullptr;
    EXPECT_EQ(bs_->RegisterProtocolNotify(&guid, event, &registration), EFI_SUCCESS);
    return registration;
  }

  Machine machine_;
  std::unique_ptr<DxeCore> core_;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  std::vector<std::string> log_;
};

}  // namespace sim

#endif  // BOARD_TESTS_DXE_CORE_DXE_FIXTURE_H_
