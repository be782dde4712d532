// boardsim: boots the board's firmware on the simulated board from a scenario and shows what it
// did.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardsim/bench.h"
#include "sim/emu/efi_runner.h"
#include "tools/boardsim/boot.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/scenario_toml.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitScenarioError = 2;

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitScenarioError;
  }
  if (!host_modules) {
    options.firmware_dir = firmware_dir.empty() ? sim::emu::DefaultFirmwareDirectory() : firmware_dir;
  }

  if (print_default) {
    std::cout << boardsim::ScenarioToToml(sim::DefaultScenario());
    return 0;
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
    return 0;
  }
  std::string source = scenario_file.empty() ? "the board as shipped" : scenario_file;
  for (const auto& assignment : overrides) source += ", --set " + assignment;

  try {
    if (bench > 0) {
      boardsim::RunBenchmark(loader.scenario(), options, bench, std::cout);
      return 0;
    }
    options.trace_lines = !trace_file.empty();
    boardsim::BoardSession session(loader.scenario(), options);
    nlohmann::json earlier = nlohmann::json::array();
    nlohmann::json last;
    std::string trace;
    std::vector<uint8_t> dump;
    for (int boot = 1; boot <= boots; boot++) {
      boardsim::BootOutcome outcome = session.Boot();
      if (!trace_file.empty()) {
        trace +=
            nlohmann::json({{"kind", "boot"}, {"boot", boot}}).dump() + "\n" + outcome.trace_lines;
      }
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
    if (!trace_file.empty() && !WriteFile(trace_file, trace)) {
      std::cerr << "boardsim: cannot write " << trace_file << "\n";
      return kExitFailure;
    }
    if (!smbios_dump_file.empty()) {
      if (dump.empty()) {
        std::cerr << "boardsim: no SMBIOS table to dump\n";
        return kExitFailure;
      }
      if (!WriteFile(smbios_dump_file, std::string(dump.begin(), dump.end()))) {
        std::cerr << "boardsim: cannot write " << smbios_dump_file << "\n";
        return kExitFailure;
      }
    }
  } catch (const boardsim::BoardError& error) {
    std::cerr << "boardsim: the board cannot be built: " << error.what() << "\n";
    return kExitScenarioError;
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kExitFailure;
  }
  return 0;
}
