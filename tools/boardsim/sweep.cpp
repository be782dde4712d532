// boardsim sweep: one boot per value of one scenario key, all cores busy, and a table of the facts
// each value changes against the base scenario.
#include <algorithm>
#include <cstdio>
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

constexpr int kExitTrouble = 2;
constexpr size_t kMaxValues = 100000;

// The groups that only the policy HOBs make up: what PEI hands to the chipset modules, not yet the
// hardware.
bool BeyondHobs(const std::vector<std::string>& groups) {
  for (const auto& g : groups) {
    if (g != "PlatformPolicyHob" && g != "ChipsetPolicyHob" && g != "TaggedPolicyHob") return true;
  }
  return false;
}

bool ParseNumber(const std::string& text, long long* value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *value = std::stoll(text, &used, 0);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size();
}

// "0-7, 9, 12-14": the values, joined into runs where they are consecutive numbers.
std::string Runs(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    long long first = 0, n = 0;
    if (ParseNumber(values[i], &first)) {
      while (j + 1 < values.size() && ParseNumber(values[j + 1], &n) &&
             n == first + static_cast<long long>(j + 1 - i)) {
        j++;
      }
    }
    out += (out.empty() ? "" : ", ") + values[i] + (j > i ? "-" + values[j] : "");
    i = j + 1;
  }
  return out.empty() ? "none" : out;
}

}  // namespace

std::vector<std::string> ExpandValues(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (const auto& token : tokens) {
    size_t start = 0;
    while (start <= token.size()) {
      size_t comma = token.find(',', start);
      std::string part = token.substr(start, comma == std::string::npos ? comma : comma - start);
      start = comma == std::string::npos ? token.size() + 1 : comma + 1;
      if (part.empty()) continue;
      size_t dots = part.find("..");
      long long low = 0, high = 0;
      if (dots != std::string::npos && ParseNumber(part.substr(0, dots), &low) &&
          ParseNumber(part.substr(dots + 2), &high)) {
        if (high < low) throw std::invalid_argument(part + ": the range runs backwards");
        if (static_cast<unsigned long long>(high - low) >= kMaxValues) {
          throw std::invalid_argument(part + ": more than 100000 values");
        }
        for (long long v = low; v <= high; v++) out.push_back(std::to_string(v));
      } else {
        out.push_back(part);
      }
      if (out.size() > kMaxValues) throw std::invalid_argument("more than 100000 values");
    }
  }
  return out;
}

int RunSweepCommand(int argc, char** argv) {
  CLI::App app{
      "Boots the base scenario once per value of one key, in parallel on all cores, and prints\n"
      "which facts each value changes against the base (see `boardsim diff`). With --value, KEY\n"
      "names a table and each value one of its entries: `sweep setup.bytes 0..308 --value 1`\n"
      "sets Setup byte 0, then 1, ... to 1. Without it each value is KEY's value:\n"
      "`sweep cpu.temperature_target 80..110`. VALUES: numbers, ranges a..b (inclusive), lists\n"
      "a,b,c, or words.",
      "boardsim sweep"};
  std::string key, value, scenario_file;
  std::vector<std::string> tokens, overrides;
  bool json_output = false, detail = false;
  int jobs = 0;
  BootOptions options;
  app.add_option("KEY", key, "Scenario key, e.g. setup.bytes or cpu.temperature_target")
      ->required();
  app.add_option("VALUES", tokens, "Values, ranges a..b or lists a,b,c")->required();
  app.add_option("--value", value, "KEY is a table: set entry VALUE of it to this, per value")
      ->type_name("V");
  app.add_option("--scenario", scenario_file, "Base scenario file (default: the board as shipped)")
      ->check(CLI::ExistingFile);
  app.add_option("--set", overrides, "Override one key of the base scenario")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_flag("--detail", detail, "Print each value's changed facts under the table");
  app.add_flag("--json", json_output,
               "Print {base, key, values: [{value, assignment, changed, groups, changes}]}");
  app.add_option("--jobs", jobs, "Boots at once (default: one per core)")
      ->check(CLI::Range(1, 256));
  ModuleOptions modules;
  modules.AddTo(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int code = app.exit(error);
    return code == 0 ? 0 : kExitTrouble;
  }
  modules.ApplyTo(options);

  std::vector<std::string> values;
  try {
    values = ExpandValues(tokens);
  } catch (const std::invalid_argument& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }
  std::string base_source;
  std::vector<sim::Scenario> scenarios;
  std::vector<std::string> assignments;
  try {
    scenarios.push_back(LoadScenario(scenario_file, overrides, &base_source));
    for (const auto& v : values) {
      std::string assignment = value.empty() ? key + "=" + v : key + "." + v + "=" + value;
      std::vector<std::string> all = overrides;
      all.push_back(assignment);
      scenarios.push_back(LoadScenario(scenario_file, all, nullptr));
      assignments.push_back(assignment);
    }
  } catch (const ScenarioError& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }

  std::vector<json> reports;
  try {
    reports = BootEach(scenarios, options, jobs);
  } catch (const std::exception& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }
  if (reports[0].contains("error") || reports[0].contains("board_error")) {
    std::cerr << "boardsim sweep: the base scenario does not boot: " << reports[0].dump() << "\n";
    return kExitTrouble;
  }
  const ReportFacts base = ListFacts(reports[0]);

  struct Row {
    std::string value, assignment, failure;
    std::vector<FactChange> changes;
    std::vector<std::string> groups;
  };
  std::vector<Row> rows;
  std::vector<std::string> changing, beyond, unchanged, failed;
  for (size_t i = 0; i < values.size(); i++) {
    Row row{values[i], assignments[i], "", {}, {}};
    const json& r = reports[i + 1];
    if (r.contains("board_error")) {
      row.failure = "the board cannot be built: " + r["board_error"].get<std::string>();
    } else if (r.contains("error")) {
      row.failure = r["error"].get<std::string>();
    } else {
      row.changes = CompareFacts(base, ListFacts(r));
      row.groups = ChangedGroups(row.changes);
    }
    if (!row.failure.empty()) {
      failed.push_back(row.value);
    } else if (row.changes.empty()) {
      unchanged.push_back(row.value);
    } else {
      changing.push_back(row.value);
      if (BeyondHobs(row.groups)) beyond.push_back(row.value);
    }
    rows.push_back(std::move(row));
  }

  if (json_output) {
    json out = {{"base", base_source}, {"key", key}, {"values", json::array()}};
    if (!value.empty()) out["value"] = value;
    for (const auto& row : rows) {
      json entry = {{"value", row.value},
                    {"assignment", row.assignment},
                    {"changed", !row.changes.empty()},
                    {"beyond_policy_hobs", BeyondHobs(row.groups)},
                    {"groups", row.groups},
                    {"changes", ChangesToJson(row.changes)}};
      if (!row.failure.empty()) entry["error"] = row.failure;
      out["values"].push_back(entry);
    }
    std::cout << out.dump(2) << "\n";
    return failed.empty() ? 0 : kExitTrouble;
  }

  std::cout << "boardsim sweep " << key << (value.empty() ? "" : " (each set to " + value + ")")
            << ", " << values.size() << " values against " << base_source << "\n\n";
  std::cout << changing.size() << " of " << values.size() << " values change a fact; "
            << beyond.size() << " of them beyond the policy HOBs.\n\n";
  size_t width = 5;
  for (const auto& row : rows) width = std::max(width, row.value.size());
  std::cout << "  " << std::string(width - 5, ' ') << "value  facts  groups changed\n";
  for (const auto& row : rows) {
    if (row.changes.empty() && row.failure.empty()) continue;
    std::string groups;
    for (const auto& g : row.groups) groups += (groups.empty() ? "" : ", ") + g;
    char count[16];
    std::snprintf(count, sizeof(count), "%5zu", row.changes.size());
    std::cout << "  " << std::string(width - row.value.size(), ' ') << row.value << "  "
              << (row.failure.empty() ? std::string(count) + "  " + groups
                                      : std::string("    -  ") + row.failure)
              << "\n";
  }
  std::cout << "\nvalues that change nothing: " << Runs(unchanged) << "\n";
  if (!failed.empty()) std::cout << "values that did not boot: " << Runs(failed) << "\n";
  if (detail) {
    for (const auto& row : rows) {
      if (row.changes.empty()) continue;
      std::cout << "\n" << row.assignment << ":\n" << RenderChanges(row.changes, "  ");
    }
  }
  return failed.empty() ? 0 : kExitTrouble;
}

}  // namespace boardsim
