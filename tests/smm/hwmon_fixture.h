// The simulated board with a DXE core, the SMM core, both registrar providers and the platform's
// SMBIOS table, on which hwmon_smm is loaded as the DXE dispatcher would load it.
#ifndef BOARD_TESTS_SMM_HWMON_FIXTURE_H_
#define BOARD_TESTS_SMM_HWMON_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/hw.h"
#include "common/mailbox.h"
#include "common/platform.h"
#include "sim/core/image.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/scenario.h"
#include "sim/smm/registrar.h"
#include "sim/smm/smbios_table.h"
#include "sim/smm/smm_core.h"
#include "smm/hwmon_smm.h"

namespace sim {

class HwmonSmmTest : public ::testing::Test {
 protected:
  explicit HwmonSmmTest(const Scenario& scenario = DefaultScenario()) {
    board_ = InstallBoard(machine_, scenario);
    dxe_ = std::make_unique<DxeCore>(machine_);
    smm_ = std::make_unique<SmmCore>(machine_, *dxe_);
    registrar_a_ =
        std::make_unique<RegistrarProvider>(machine_, *dxe_, RegistrarProvider::Which::kA);
    registrar_b_ =
        std::make_unique<RegistrarProvider>(machine_, *dxe_, RegistrarProvider::Which::kB);
    table_ = InstallBoardSmbiosTable(machine_);
  }

  // The scenario's SMM protocols, then the image started by the DXE dispatcher.
  EFI_STATUS LoadHwmon(const std::vector<std::string>& protocols = {
                           kProtocolSmmAccess, kProtocolSmmBase, kProtocolSmmSwDispatch,
                           kProtocolSmmSxDispatch}) {
    for (const std::string& name : protocols) EXPECT_TRUE(smm_->InstallProtocol(name)) << name;
    dxe_handle_ = dxe_->LoadImage("hwmon_smm");
    return dxe_->StartImage(dxe_handle_);
  }

  Image* dxe_image() { return dxe_->FindImage(dxe_handle_); }
  Image* smram_image() { return smm_->SmramImageOf("hwmon_smm"); }

  // A module global of the SMRAM copy.
  template <typename T>
  T& SmmGlobal(const std::string& name) {
    Image* image = smram_image();
    EXPECT_NE(image, nullptr);
    return *static_cast<T*>(image->Symbol(name));
  }

  // Calls a function of the SMRAM copy as code running in SMM.
  template <typename Fn, typename... Args>
  auto CallInSmm(const std::string& name, Args... args) {
    Machine::Context context(machine_, "hwmon_smm", true);
    return smram_image()->Function<Fn>(name)(args...);
  }

  // Software outside the system writes the APM control port.
  void RaiseSmi(uint8_t value) { PortWrite8(SW_SMI_COMMAND_PORT, value); }

  std::vector<uint8_t> HwmonRegistersRead(size_t from = 0) const {
    std::vector<uint8_t> registers;
    const auto& log = board_.bus->log();
    for (size_t i = from; i < log.size(); i++) {
      if (log[i].address == HwMonitor::kAddress && log[i].via == "host") {
        registers.push_back(log[i].command);
      }
    }
    return registers;
  }

  void SetHwmonRegister(uint8_t reg, uint8_t value) { board_.hwmon->Set(0, reg, value); }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  BoardDevices board_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<RegistrarProvider> registrar_a_;
  std::unique_ptr<RegistrarProvider> registrar_b_;
  SmbiosTableLocation table_;
  EFI_HANDLE dxe_handle_ = nullptr;
};

}  // namespace sim

#endif  // BOARD_TESTS_SMM_HWMON_FIXTURE_H_
