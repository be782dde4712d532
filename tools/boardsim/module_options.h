// Which modules a boardsim command boots: the EFI images (default: the build's, or --firmware DIR)
// or, with --host-modules, the host-built shared objects and the 32-bit PEI runner
// (--pei-runner); and the instruction budget of the emulated images. Shared by boot, diff and
// sweep.
#ifndef BOARD_TOOLS_BOARDSIM_MODULE_OPTIONS_H_
#define BOARD_TOOLS_BOARDSIM_MODULE_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/emu/efi_runner.h"
#include "tools/boardsim/boot.h"

namespace boardsim {

class ModuleOptions {
 public:
  void AddTo(CLI::App& app) {
    auto* firmware = app.add_option("--firmware", firmware_dir_,
                                    "Directory of the EFI images (<module>.efi) to boot "
                                    "(default: the images the build made)")
                         ->type_name("DIR")
                         ->check(CLI::ExistingDirectory);
    auto* host_modules =
        app.add_flag("--host-modules", host_modules_,
                     "Boot the host-built modules instead of the EFI images (for sanitizer runs)")
            ->excludes(firmware);
    // The EFI images run PEI under emulation: a runner given with them would go unused.
    app.add_option("--pei-runner", pei_runner_,
                   "With --host-modules: the 32-bit PEI runner (default: $BOARDSIM_PEI_RUNNER, "
                   "else next to boardsim)")
        ->type_name("PATH")
        ->needs(host_modules);
    app.add_option("--instruction-budget", instruction_budget_,
                   "Instructions one call into an EFI image may execute, nested calls included; "
                   "an image that runs past it stops the boot (default: the scenario's "
                   "emulation.instruction_budget)")
        ->type_name("N")
        ->check(CLI::Range(uint64_t{1}, uint64_t{INT64_MAX}));
  }
  // After parsing: options that would go unused with the modules chosen; nullopt when none.
  std::optional<std::string> Refused(const CLI::App& app) const {
    if (host_modules_ && app.count("--instruction-budget") > 0) {
      return std::string(
          "--instruction-budget limits the EFI images under emulation; the host-built modules "
          "(--host-modules) run natively and have none");
    }
    return std::nullopt;
  }
  // After parsing: sets where the EFI images come from, or none for the host-built modules.
  void ApplyTo(BootOptions& options) const {
    options.pei_runner = pei_runner_;
    options.instruction_budget = instruction_budget_;
    if (host_modules_) return;
    options.firmware_dir =
        firmware_dir_.empty() ? sim::emu::DefaultFirmwareDirectory() : firmware_dir_;
  }

 private:
  std::string firmware_dir_;
  bool host_modules_ = false;
  std::string pei_runner_;
  uint64_t instruction_budget_ = 0;
};

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_MODULE_OPTIONS_H_
