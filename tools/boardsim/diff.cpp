// boardsim diff: boots two scenarios and names the facts in which the boots differ.
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tools/boardsim/commands.h"
#include "tools/boardsim/compare.h"
#include "tools/boardsim/parallel_boots.h"
#include "tools/boardsim/scenario_toml.h"
#include "tools/boardsim/module_options.h"

namespace boardsim {
namespace {

using nlohmann::json;

constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;

// The failure a parallel boot reported, or empty.
std::string BootFailure(const json& report) {
  if (report.contains("board_error")) {
    return "the board cannot be built: " + report["board_error"].get<std::string>();
  }
  if (report.contains("error")) return report["error"].get<std::string>();
  return "";
}

}  // namespace

sim::Scenario LoadScenario(const std::string& file, const std::vector<std::string>& overrides,
                           std::string* source) {
  ScenarioLoader loader;
  const bool shipped = file.empty() || file == "default";
  if (!shipped) loader.LoadFile(file);
  for (const auto& assignment : overrides) loader.Set(assignment);
  loader.Finish();
  if (source) {
    *source = shipped ? "the board as shipped" : file;
    for (const auto& assignment : overrides) *source += ", --set " + assignment;
  }
  return loader.scenario();
}

int RunDiffCommand(int argc, char** argv) {
  CLI::App app{
      "Boots two scenarios and prints the facts in which the boots differ, in the report's words:\n"
      "BoardInfoPpi and policy HOB fields, GPIO, hardware-monitor and settings-device registers,\n"
      "SMBus transactions (aligned), mailbox, RTC and CMOS, chipset register, codec verbs, config\n"
      "items, \"Setup\" bytes the boot wrote, SMBIOS probes, SMIs. Exit status: 0 when no fact\n"
      "differs, 1 when one does, 2 on a bad scenario.",
      "boardsim diff"};
  std::string file_a, file_b;
  std::vector<std::string> overrides;
  bool json_output = false;
  BootOptions options;
  app.add_option("A", file_a, "Scenario file, or `default` for the board as shipped")->required();
  app.add_option("B", file_b, "Scenario file, or `default` for the board as shipped")->required();
  app.add_option("--set", overrides, "Override one key of B, e.g. --set setup.bytes.209=1")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_flag("--json", json_output,
               "Print {a, b, equal, facts_compared, scenario: [...], changes: [{group, fact, a, "
               "b}]}");
  ModuleOptions modules;
  modules.AddTo(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitTrouble;
  }
  modules.ApplyTo(options);
  for (const auto* file : {&file_a, &file_b}) {
    if (*file != "default" && !std::filesystem::exists(*file)) {
      std::cerr << "boardsim diff: " << *file << ": no such scenario file\n";
      return kExitTrouble;
    }
  }
  std::string source_a, source_b;
  std::vector<sim::Scenario> scenarios;
  try {
    scenarios.push_back(LoadScenario(file_a, {}, &source_a));
    scenarios.push_back(LoadScenario(file_b, overrides, &source_b));
  } catch (const ScenarioError& error) {
    std::cerr << "boardsim diff: " << error.what() << "\n";
    return kExitTrouble;
  }

  std::vector<json> reports;
  try {
    reports = BootEach(scenarios, options, 2);
  } catch (const std::exception& error) {
    std::cerr << "boardsim diff: " << error.what() << "\n";
    return kExitTrouble;
  }
  for (size_t i = 0; i < 2; i++) {
    std::string failure = BootFailure(reports[i]);
    if (!failure.empty()) {
      std::cerr << "boardsim diff: " << (i == 0 ? source_a : source_b) << ": " << failure << "\n";
      return kExitTrouble;
    }
  }
  ReportFacts facts_a = ListFacts(reports[0]), facts_b = ListFacts(reports[1]);
  std::vector<FactChange> changes = CompareFacts(facts_a, facts_b);
  std::vector<FactChange> inputs = CompareScenarios(reports[0]["scenario"], reports[1]["scenario"]);

  if (json_output) {
    json out = {{"a", source_a},
                {"b", source_b},
                {"equal", changes.empty()},
                {"facts_compared", facts_a.facts.size()},
                {"scenario", ChangesToJson(inputs)},
                {"changes", ChangesToJson(changes)}};
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << "boardsim diff\n  A: " << source_a << "\n  B: " << source_b << "\n";
    std::cout << "\nScenario keys that differ:" << (inputs.empty() ? " none" : "") << "\n";
    for (const auto& c : inputs)
      std::cout << "  " << c.name << ": " << c.a << " -> " << c.b << "\n";
    if (changes.empty()) {
      std::cout << "\nNo fact differs (" << facts_a.facts.size()
                << " facts compared, and the SMBus transactions and SMIs in order).\n";
    } else {
      std::vector<std::string> groups = ChangedGroups(changes);
      std::cout << "\n"
                << changes.size() << (changes.size() == 1 ? " fact differs" : " facts differ")
                << " in " << groups.size() << (groups.size() == 1 ? " group" : " groups")
                << " (A -> B):\n"
                << RenderChanges(changes, "  ");
    }
  }
  return changes.empty() ? 0 : kExitDifferent;
}

}  // namespace boardsim
