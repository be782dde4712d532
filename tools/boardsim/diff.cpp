// boardsim diff: boots two scenarios and names the facts in which the boots differ.
#include <filesystem>
#include <optional>
#include <set>
#include <iostream>

#include <CLI/CLI.hpp>

#include "tools/boardsim/commands.h"
#include "tools/boardsim/compare.h"
#include "tools/boardsim/parallel_boots.h"
#include "tools/boardsim/scenario_toml.h"
#include "tools/boardsim/module_options.h"
#include "tools/boardsim/outputs.h"
#include "tools/boardsim/report_groups.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Exit statuses besides 0: 1 when at least one fact differs after the --only filter, 2 for any
// trouble (bad options, scenario, image, coverage output or boot).
constexpr int kExitDifferent = 1;
constexpr int kExitTrouble = 2;

// The failure a parallel boot reported, or empty.
std::string BootFailure(const json& report) {
  // A board error is checked before a plain error, so a report carrying both is reported as a
  // board that cannot be built.
  if (report.contains("board_error")) {
    return "the board cannot be built: " + report["board_error"].get<std::string>();
  }
  if (report.contains("error")) return report["error"].get<std::string>();
  return "";
}

// The images that differ between the boots, by content: "board_dxe": sha256 A -> sha256 B.
std::vector<FactChange> CompareImages(const json& a, const json& b) {
  std::vector<FactChange> out;
  // The digest for one side: "-" when that side's modules are not an object or lack the image, "?"
  // when the entry has no "sha256", otherwise "sha256 " and the first 16 characters of the digest.
  auto digest = [](const json& modules, const std::string& name) -> std::string {
    if (!modules.is_object() || !modules.contains(name)) return "-";
    return "sha256 " + modules[name].value("sha256", std::string("?")).substr(0, 16);
  };
  // The union of the image names of both sides, in std::set order, so the changes come out sorted
  // by name and an image present on only one side shows "-" on the other.
  std::set<std::string> names;
  for (const json* modules : {&a, &b}) {
    if (!modules->is_object()) continue;
    for (const auto& [name, m] : modules->items()) names.insert(name);
  }
  for (const auto& name : names) {
    const std::string da = digest(a, name), db = digest(b, name);
    if (da != db) out.push_back({"images", name, da, db});
  }
  return out;
}

}  // namespace

// With no file or "default", no file is loaded and the loader starts from the board as shipped.
// The overrides are applied in order after the file, and Finish runs after every Set and before
// the scenario is read. ScenarioError is left to the caller. Example: "b.toml" with
// "setup.bytes.209=1" gives the source "b.toml, --set setup.bytes.209=1".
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

// Parses and checks the options, loads the two scenarios, boots both, optionally writes coverage,
// and compares the reports. The only thing it prints to stdout is the comparison.
int RunDiffCommand(int argc, char** argv) {
  CLI::App app{
      "Boots two scenarios, or one scenario with two sets of EFI images (--firmware-a DIR\n"
      "--firmware-b DIR), and prints the facts in which the boots differ, in the report's words:\n"
      "BoardInfoPpi and policy HOB fields, GPIO, hardware-monitor and settings-device registers,\n"
      "SMBus transactions (aligned), mailbox, RTC and CMOS, chipset register, codec verbs, config\n"
      "items, \"Setup\" bytes the boot wrote, SMBIOS probes, SMIs. Exit status: 0 when no fact\n"
      "differs, 1 when one does, 2 on a bad scenario or image.",
      "boardsim diff"};
  std::vector<std::string> files;
  std::string firmware_a, firmware_b;
  std::vector<std::string> overrides;
  bool json_output = false;
  BootOptions options;
  options.keep_whole_trace = false;  // the reports need only the entries they read
  app.add_option("scenarios", files,
                 "Scenario files (or `default` for the board as shipped): A and B; with "
                 "--firmware-a or --firmware-b one scenario for both boots, or none (the board "
                 "as shipped)")
      ->type_name("SCENARIO")
      ->expected(0, 2);
  app.add_option("--set", overrides,
                 "Override one key of B (of the one scenario, when both boots share one), e.g. "
                 "--set setup.bytes.209=1")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  // The option pointers are kept so that --host-modules can be made exclusive with them below.
  auto* image_a = app.add_option("--firmware-a", firmware_a,
                                 "EFI images of boot A (default: --firmware, else the build's)")
                      ->type_name("DIR")
                      ->check(CLI::ExistingDirectory);
  auto* image_b = app.add_option("--firmware-b", firmware_b,
                                 "EFI images of boot B (default: --firmware, else the build's)")
                      ->type_name("DIR")
                      ->check(CLI::ExistingDirectory);
  app.add_flag("--json", json_output,
               "Print {a, b, equal, facts_compared, scenario: [...], changes: [{group, fact, a, "
               "b}]}");
  std::string only;
  app.add_option("--only", only,
                 "Compare only the facts of these groups of the report: " + ReportGroupNames())
      ->type_name("GROUP[,GROUP]");
  std::string coverage_file;
  app.add_option("--coverage", coverage_file,
                 "Write the source lines of the EFI images that ran in either boot, as an lcov "
                 "tracefile (see boardsim --help)")
      ->type_name("FILE");
  ModuleOptions modules;
  modules.AddTo(app);
  // The exclusion is set up only when ModuleOptions registered --host-modules. It has to come
  // before parse, since CLI11 rejects the combination while parsing.
  if (auto* host = app.get_option_no_throw("--host-modules")) {
    image_a->excludes(host);
    image_b->excludes(host);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return boardsim::ParseFailure(app, error, "boardsim diff");
  }
  if (auto refusal = modules.Refused(app)) {
    std::cerr << "boardsim diff: " << *refusal << "\n";
    return kExitTrouble;
  }
  modules.ApplyTo(options);
  std::set<std::string> groups;
  // Without --only, groups stays empty, and OnlyGroups then keeps every change.
  if (app.count("--only") > 0) {
    if (auto refusal = ParseGroups(only, &groups)) {
      std::cerr << "boardsim diff: " << *refusal << "\n";
      return kExitTrouble;
    }
  }
  // Two image sets: one scenario (or none) for both boots. Otherwise two scenarios.
  const bool two_image_sets = !firmware_a.empty() || !firmware_b.empty();
  // With --firmware-a or --firmware-b, zero or one scenario is accepted. Otherwise exactly two are
  // required. For example, `boardsim diff a.toml` without image options is refused with status 2.
  if (two_image_sets ? files.size() > 1 : files.size() != 2) {
    std::cerr << "boardsim diff: "
              << (two_image_sets ? "with --firmware-a or --firmware-b, give one scenario or none"
                                 : "give two scenarios, A and B (or --firmware-a/--firmware-b)")
              << "; see boardsim diff --help\n";
    return kExitTrouble;
  }
  // No scenario means "default"; one scenario is used for both boots.
  const std::string file_a = files.empty() ? "default" : files[0];
  const std::string file_b = files.size() < 2 ? file_a : files[1];
  for (const auto* file : {&file_a, &file_b}) {
    // "default" is exempt because LoadScenario reads no file for it.
    if (*file != "default" && !std::filesystem::exists(*file)) {
      std::cerr << "boardsim diff: " << *file << ": no such scenario file\n";
      return kExitTrouble;
    }
  }
  // Each boot gets its own copy of the options, so setting only --firmware-b leaves A with
  // whatever firmware_dir the shared options already had.
  BootOptions options_a = options, options_b = options;
  if (!firmware_a.empty()) options_a.firmware_dir = firmware_a;
  if (!firmware_b.empty()) options_b.firmware_dir = firmware_b;
  std::string source_a, source_b;
  std::vector<sim::Scenario> scenarios;
  try {
    // When two scenarios are compared, --set changes only B, so source_a lists no overrides. When
    // the boots share one scenario, both get the overrides and differ only in their images.
    scenarios.push_back(LoadScenario(file_a, two_image_sets ? overrides : std::vector<std::string>{},
                                     &source_a));
    scenarios.push_back(LoadScenario(file_b, overrides, &source_b));
  } catch (const ScenarioError& error) {
    std::cerr << "boardsim diff: " << error.what() << "\n";
    return kExitTrouble;
  }
  if (two_image_sets) {
    source_a += ", images from " + options_a.firmware_dir;
    source_b += ", images from " + options_b.firmware_dir;
  }
  std::optional<OutputFile> coverage_out;
  // Coverage is refused before anything boots, so a bad --coverage costs no boot.
  if (auto refusal = CoverageRefused(app, coverage_file, {file_a, file_b},
                                     {options_a.firmware_dir, options_b.firmware_dir})) {
    std::cerr << "boardsim diff: " << *refusal << "\n";
    return kExitTrouble;
  }

  std::vector<json> reports;
  sim::emu::CoverageData coverage;
  try {
    // Opening the output and booting sit in the try, so an exception from either ends with status
    // 2. Coverage is collected only when there is somewhere to write it.
    if (!coverage_file.empty()) coverage_out.emplace("--coverage", coverage_file);
    reports = BootEach(scenarios, {options_a, options_b}, 2,
                       coverage_out ? &coverage : nullptr);
  } catch (const std::exception& error) {
    std::cerr << "boardsim diff: " << error.what() << "\n";
    return kExitTrouble;
  }
  // A boot that fails comes back as a report with an error rather than as an exception. A is
  // checked first, so when both fail only A's failure is printed.
  for (size_t i = 0; i < 2; i++) {
    std::string failure = BootFailure(reports[i]);
    if (!failure.empty()) {
      std::cerr << "boardsim diff: " << (i == 0 ? source_a : source_b) << ": " << failure << "\n";
      return kExitTrouble;
    }
  }
  // Coverage is written only after both boots succeeded.
  if (coverage_out &&
      !WriteCoverage(*coverage_out, coverage_file, coverage, "boardsim diff", /*commit=*/true)) {
    return kExitTrouble;
  }
  // --only filters only the fact changes; the scenario keys and images are always compared in
  // full.
  ReportFacts facts_a = ListFacts(reports[0]), facts_b = ListFacts(reports[1]);
  std::vector<FactChange> changes = OnlyGroups(CompareFacts(facts_a, facts_b), groups);
  std::vector<FactChange> inputs = CompareScenarios(reports[0]["scenario"], reports[1]["scenario"]);
  std::vector<FactChange> images = CompareImages(reports[0]["modules"], reports[1]["modules"]);

  if (json_output) {
    // "equal" is computed from the fact changes alone, and "facts_compared" counts the facts
    // listed for A, without the sequence items. "scenario" and "images" are always included, even
    // when the boots share a scenario or images.
    json out = {{"a", source_a},
                {"b", source_b},
                {"equal", changes.empty()},
                {"facts_compared", facts_a.facts.size()},
                {"scenario", ChangesToJson(inputs)},
                {"images", ChangesToJson(images)},
                {"changes", ChangesToJson(changes)}};
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << "boardsim diff\n  A: " << source_a << "\n  B: " << source_b << "\n";
    std::cout << "\nScenario keys that differ:" << (inputs.empty() ? " none" : "") << "\n";
    for (const auto& c : inputs)
      std::cout << "  " << c.name << ": " << c.a << " -> " << c.b << "\n";
    // Images are listed only in two-image mode, because with shared images they cannot differ by
    // choice.
    if (two_image_sets) {
      std::cout << "Images that differ:" << (images.empty() ? " none" : "") << "\n";
      for (const auto& c : images)
        std::cout << "  " << c.name << ": " << c.a << " -> " << c.b << "\n";
    }
    // Empty unless --only was given, e.g. " within --only pei,dxe" appended to the summary line.
    const std::string within = groups.empty() ? "" : " within --only " + only;
    if (changes.empty()) {
      std::cout << "\nNo fact differs" << within << " (" << facts_a.facts.size()
                << " facts compared, and the SMBus transactions and SMIs in order).\n";
    } else {
      // With one change in one group this prints "1 fact differs in 1 group (A -> B):" followed by
      // the rendered changes.
      std::vector<std::string> changed = ChangedGroups(changes);
      std::cout << "\n"
                << changes.size() << (changes.size() == 1 ? " fact differs" : " facts differ")
                << " in " << changed.size() << (changed.size() == 1 ? " group" : " groups")
                << within << " (A -> B):\n"
                << RenderChanges(changes, "  ");
    }
  }
  // Differing scenario keys or images alone still give 0; only a differing fact gives 1.
  return changes.empty() ? 0 : kExitDifferent;
}

}  // namespace boardsim
