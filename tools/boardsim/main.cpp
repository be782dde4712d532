// boardsim: one boot (or several) of the board's firmware on the simulated board, from a scenario.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardsim/scenario_toml.h"

namespace {

constexpr int kExitScenarioError = 2;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Boots the board's firmware on the simulated board and shows what it did."};
  std::string scenario_file;
  std::vector<std::string> overrides;
  bool print_default = false;
  bool print_scenario = false;
  app.add_option("scenario", scenario_file, "Scenario file (TOML); default: the board as shipped");
  app.add_option("--set", overrides, "Override one scenario key: --set setup.bytes.209=1")
      ->take_all()
      ->allow_extra_args(false);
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
  return 0;
}
