// boardsim: boots the board's firmware on the simulated board from a scenario and shows what it
// did.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardsim/bench.h"
#include "sim/emu/efi_runner.h"
#include "tools/boardsim/boot.h"
#include "tools/boardsim/guard.h"
#include "tools/boardsim/outputs.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/scenario_toml.h"
#include "sim/vars/variable_store.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitScenarioError = 2;

bool WriteAll(std::FILE* file, const std::vector<uint8_t>& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
         std::fflush(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Boots the board's firmware (board_pei, board_dxe, smbus_sync_dxe, hwmon_smm) on the "
      "simulated\n"
      "board described by a scenario, and reports what each module did to the board."};
  std::string scenario_file;
  std::vector<std::string> overrides;
  bool print_default = false;
  bool print_scenario = false;
  bool json_output = false;
  std::string trace_file;
  std::string smbios_dump_file;
  boardsim::BootOptions options;
  int boots = 1;
  int bench = 0;
  app.add_option("scenario", scenario_file, "Scenario file (TOML); default: the board as shipped")
      ->check(CLI::ExistingFile);
  app.add_option(
         "--set", overrides,
         "Override one scenario key, e.g. --set setup.bytes.209=1, --set cpu.platform_id=2, "
         "--set 'dxe.protocols_at_start=[smbus_hc,smm_base]'")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);  // one assignment per --set; a scenario file may follow
  app.add_flag("--json", json_output, "Print the report as one JSON document");
  app.add_option("--trace", trace_file,
                 "Write the ordered access and service trace as JSON lines (polls folded)")
      ->type_name("FILE");
  app.add_option("--smbios-dump", smbios_dump_file,
                 "Write the SMBIOS table after the run as a dump for `dmidecode --from-dump FILE`")
      ->type_name("FILE");
  app.add_option("--vars", options.vars_dir,
                 "Non-volatile variables in efivarfs layout: loaded before the first boot, saved "
                 "after each")
      ->type_name("DIR");
  app.add_option("--boots", boots, "Boot N times in a row over the same board and store")
      ->check(CLI::Range(1, 1000));
  app.add_option("--bench", bench,
                 "Benchmark: N boots with and without tracing; boots per second, host time per "
                 "software SMI 0x77, simulated board time against host time")
      ->check(CLI::Range(1, 100000));
  app.add_option("--pei-runner", options.pei_runner,
                 "The 32-bit PEI runner (default: $BOARDSIM_PEI_RUNNER, else next to boardsim)")
      ->type_name("PATH");
  std::string firmware_dir;
  bool host_modules = false;
  auto* firmware_option =
      app.add_option("--firmware", firmware_dir,
                     "Directory of the EFI images (<module>.efi) to boot (default: the images the "
                     "build made)")
          ->type_name("DIR")
          ->check(CLI::ExistingDirectory);
  app.add_flag("--host-modules", host_modules,
               "Boot the host-built modules instead of the EFI images (for sanitizer runs)")
      ->excludes(firmware_option);
  app.add_flag("--print-default", print_default,
               "Print the default scenario as a commented TOML file and exit");
  app.add_flag("--print-scenario", print_scenario,
               "Print the scenario after the file and the overrides, and exit");
  boardsim::InstallSignalGuard();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitScenarioError;
  }
  if (auto refusal = boardsim::RefusedCombination(app, bench)) {
    std::cerr << "boardsim: " << *refusal << "\n";
    return kExitScenarioError;
  }
  if (!host_modules) {
    options.firmware_dir = firmware_dir.empty() ? sim::emu::DefaultFirmwareDirectory() : firmware_dir;
  }

  if (print_default) {
    std::cout << boardsim::ScenarioToToml(sim::DefaultScenario());
    return boardsim::FinishStdout();
  }
  boardsim::ScenarioLoader loader;
  try {
    if (!scenario_file.empty()) loader.LoadFile(scenario_file);
    for (const auto& assignment : overrides) loader.Set(assignment);
    loader.Finish();
  } catch (const boardsim::ScenarioError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kExitScenarioError;
  }
  if (print_scenario) {
    std::cout << boardsim::ScenarioToToml(loader.scenario());
    return boardsim::FinishStdout();
  }
  std::string source = scenario_file.empty() ? "the board as shipped" : scenario_file;
  for (const auto& assignment : overrides) source += ", --set " + assignment;

  try {
    if (bench > 0) {
      boardsim::RunBenchmark(loader.scenario(), options, bench, std::cout);
      return boardsim::FinishStdout();
    }
    // Every output is opened before the boot, so a path that cannot be written fails at once.
    boardsim::OutputFile trace("--trace", trace_file);
    boardsim::OutputFile dump_out("--smbios-dump", smbios_dump_file);
    std::optional<sim::VariableDirectoryLock> store_lock;
    if (!options.vars_dir.empty()) store_lock.emplace(options.vars_dir);
    options.trace_file = trace.get();
    options.keep_whole_trace = false;
    options.setup_keys = loader.KeysSet("setup");
    boardsim::BoardSession session(loader.scenario(), options);
    nlohmann::json earlier = nlohmann::json::array();
    nlohmann::json last;
    std::vector<uint8_t> dump;
    bool trace_failed = false;
    for (int boot = 1; boot <= boots; boot++) {
      boardsim::BootOutcome outcome = session.Boot();
      trace_failed |= outcome.trace_write_failed;
      dump = std::move(outcome.smbios_dump);
      if (!json_output) std::cout << boardsim::RenderReport(outcome.report, source);
      if (boot < boots) earlier.push_back(outcome.report);
      last = std::move(outcome.report);
    }
    if (json_output) {
      // The last boot's keys at the top level, so scripts read one boot and many alike.
      if (boots > 1) last["earlier_boots"] = earlier;
      std::cout << last.dump(2) << "\n";
    }
    if (trace_failed || !trace.Close()) {
      std::cerr << "boardsim: cannot write " << trace_file << "\n";
      return kExitFailure;
    }
    if (dump_out.get()) {
      if (dump.empty()) {
        std::cerr << "boardsim: no SMBIOS table to dump\n";
        return kExitFailure;
      }
      if (!WriteAll(dump_out.get(), dump) || !dump_out.Close()) {
        std::cerr << "boardsim: cannot write " << smbios_dump_file << "\n";
        return kExitFailure;
      }
    }
    if (int status = boardsim::FinishStdout(); status != 0) return status;
  } catch (const boardsim::InputError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kExitScenarioError;
  } catch (const boardsim::BoardError& error) {
    std::cerr << "boardsim: the board cannot be built: " << error.what() << "\n";
    return kExitScenarioError;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kExitFailure;
  }
  return 0;
}
