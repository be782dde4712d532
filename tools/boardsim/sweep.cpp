// boardsim sweep: one boot per value of one scenario key, all cores busy, and a table of the facts
// each value changes against the base scenario.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "tools/boardsim/commands.h"
#include "tools/boardsim/compare.h"
#include "tools/boardsim/guard.h"
#include "tools/boardsim/parallel_boots.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/report_groups.h"
#include "tools/boardsim/scenario_toml.h"
#include "tools/boardsim/module_options.h"
#include "tools/boardsim/outputs.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Exit code for a refused command line, a failing base, an unusable output or any value that did
// not boot.
constexpr int kExitTrouble = 2;
// The most values one sweep expands to; longer lists or ranges are refused before any boot.
constexpr size_t kMaxValues = 100000;

// The groups that only the policy HOBs make up: what PEI hands to the chipset modules, not yet the
// hardware.
bool BeyondHobs(const std::vector<std::string>& groups) {
  // True when any changed group is not one of the three policy HOB groups; an empty list gives
  // false.
  for (const auto& g : groups) {
    if (g != "PlatformPolicyHob" && g != "ChipsetPolicyHob" && g != "TaggedPolicyHob") return true;
  }
  return false;
}

// Base 0 lets stoll take "0x1F" as hex and a leading 0 as octal; used == size refuses trailing
// text such as "12abc", and out-of-range text throws and gives false.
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
  // A run grows while each next value parses to first plus its distance from i:
  // {"0","1","2","7","x"} gives "0-2, 7, x"; words stand alone, and runs print the values as
  // written.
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
  // Printed after "values that change nothing:" and the like, so an empty list reads "none".
  return out.empty() ? "none" : out;
}

}  // namespace

namespace {

// Marks a "[...]" value on its way through the option library (a control character no one types).
constexpr char kListMark[] = "\x1E";

// Calls `each` with every value the tokens name, in order; throws std::invalid_argument for a
// range that runs backwards or would pass the limit.
template <typename Each>
void ForEachValue(const std::vector<std::string>& tokens, size_t limit, Each&& each) {
  // count covers every value handed to each across all tokens, so the limit holds for the whole
  // sweep.
  size_t count = 0;
  auto add = [&](std::string value) {
    if (++count > limit) {
      throw std::invalid_argument("more than " + std::to_string(limit) + " values");
    }
    each(std::move(value));
  };
  for (const auto& token : tokens) {
    // A list ("[smbus_hc,smm_base]", for a list-valued key) is one value, commas and all.
    if (!token.empty() && token.front() == '[') {
      add(token);
      continue;
    }
    // A marked token gets its brackets back: kListMark followed by "a,b" becomes "[a,b]".
    if (token.rfind(kListMark, 0) == 0) {
      add("[" + token.substr(std::strlen(kListMark)) + "]");
      continue;
    }
    size_t start = 0;
    // start moves past the end after the last part, which ends the loop; empty parts, as in "1,,2"
    // or a token of only commas, are skipped.
    while (start <= token.size()) {
      size_t comma = token.find(',', start);
      std::string part = token.substr(start, comma == std::string::npos ? comma : comma - start);
      start = comma == std::string::npos ? token.size() + 1 : comma + 1;
      if (part.empty()) continue;
      size_t dots = part.find("..");
      long long low = 0, high = 0;
      // A range needs numbers on both sides of the first "..": "0..3" gives 0, 1, 2, 3, while
      // "a..b" or "..3" is taken as one word.
      if (dots != std::string::npos && ParseNumber(part.substr(0, dots), &low) &&
          ParseNumber(part.substr(dots + 2), &high)) {
        if (high < low) throw std::invalid_argument(part + ": the range runs backwards");
        // In unsigned arithmetic: INT64_MIN..INT64_MAX has no signed width.
        const unsigned long long span =
            static_cast<unsigned long long>(high) - static_cast<unsigned long long>(low);
        // span is one less than the range's count, so the whole range is refused before any of it
        // is added: with limit 100000 and nothing taken yet, 0..99999 passes and 0..100000 does
        // not; count never exceeds limit, so limit - count cannot wrap.
        if (span >= limit - count) {
          throw std::invalid_argument(part + ": more than " + std::to_string(limit) + " values");
        }
        for (long long v = low;; v++) {
          add(std::to_string(v));
          if (v == high) break;  // before the increment: high may be INT64_MAX
        }
      } else {
        add(std::move(part));
      }
    }
  }
  // Tokens of only commas leave nothing to boot.
  if (count == 0) throw std::invalid_argument("no values (an empty list)");
}

}  // namespace

size_t CountValues(const std::vector<std::string>& tokens) {
  size_t count = 0;
  // Runs the expansion keeping nothing, so its count and its refusals match those of ExpandValues
  // exactly.
  ForEachValue(tokens, kMaxValues, [&](std::string) { count++; });
  return count;
}

std::vector<std::string> ExpandValues(const std::vector<std::string>& tokens) {
  const size_t count = CountValues(tokens);  // refuses before anything is kept
  std::vector<std::string> out;
  out.reserve(count);
  // The second pass fills space reserved for exactly count values.
  ForEachValue(tokens, kMaxValues, [&](std::string v) { out.push_back(std::move(v)); });
  return out;
}

int RunSweepCommand(int argc, char** argv) {
  CLI::App app{
      "Boots the base scenario once per value of one key, in parallel on all cores, and prints\n"
      "which facts each value changes against the base (see `boardsim diff`). With --value, KEY\n"
      "names a table and each value one of its entries: `sweep setup.bytes 0..308 --value 1`\n"
      "sets Setup byte 0, then 1, ... to 1. Without it each value is KEY's value:\n"
      "`sweep cpu.temperature_target 80..110`. VALUES: numbers, ranges a..b (inclusive), lists\n"
      "a,b,c, or words; for a list-valued key each value is one list: '[smbus_hc]' '[]'.",
      "boardsim sweep"};
  std::string key, value, scenario_file;
  std::vector<std::string> tokens, overrides;
  bool json_output = false, detail = false;
  int jobs = 0;
  BootOptions options;
  options.keep_whole_trace = false;  // the reports need only the entries they read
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
  std::string only;
  app.add_option("--only", only,
                 "Count only the facts of these groups of the report: " + ReportGroupNames())
      ->type_name("GROUP[,GROUP]");
  std::string coverage_file;
  app.add_option("--coverage", coverage_file,
                 "Write the source lines of the EFI images that ran in all the boots (the base "
                 "once, and each value), as an lcov tracefile (see boardsim --help)")
      ->type_name("FILE");
  ModuleOptions modules;
  modules.AddTo(app);
  // The option library would take "[a,b]" apart into two values: a list (for a list-valued key)
  // goes through it marked, and comes back whole in ForEachValue.
  std::vector<std::string> args(argv, argv + argc);
  // argv[0] is skipped; any later argument that is exactly "[...]" is rewritten as kListMark plus
  // its inside before CLI11 can split it at commas.
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i].size() >= 2 && args[i].front() == '[' && args[i].back() == ']') {
      args[i] = kListMark + args[i].substr(1, args[i].size() - 2);
    }
  }
  // marked points into the strings of args, which stay alive through the parse.
  std::vector<char*> marked;
  for (auto& arg : args) marked.push_back(arg.data());
  try {
    app.parse(static_cast<int>(marked.size()), marked.data());
  } catch (const CLI::ParseError& error) {
    return boardsim::ParseFailure(app, error, "boardsim sweep");
  }
  if (auto refusal = modules.Refused(app)) {
    std::cerr << "boardsim sweep: " << *refusal << "\n";
    return kExitTrouble;
  }
  modules.ApplyTo(options);
  std::set<std::string> groups;
  // Without --only, groups stays empty.
  if (app.count("--only") > 0) {
    if (auto refusal = ParseGroups(only, &groups)) {
      std::cerr << "boardsim sweep: " << *refusal << "\n";
      return kExitTrouble;
    }
  }

  std::vector<std::string> values;
  try {
    // Expanded before any scenario is loaded, so a backwards or too long range is refused first.
    values = ExpandValues(tokens);
  } catch (const std::invalid_argument& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }
  std::string base_source;
  auto assignment_of = [&](size_t i) {
    // Without --value each value is KEY's value ("cpu.temperature_target=80"); with it each value
    // names an entry that is set to --value ("setup.bytes.209=1").
    return value.empty() ? key + "=" + values[i] : key + "." + values[i] + "=" + value;
  };
  auto scenario_of = [&](size_t i) {  // 0: the base; i: value i - 1
    std::vector<std::string> all = overrides;
    if (i > 0) all.push_back(assignment_of(i - 1));
    // Each scenario is rebuilt from the file and the overrides, with this value's assignment
    // applied last so that it wins over a --set of the same key.
    return LoadScenario(scenario_file, all, nullptr);
  };
  // Loading the base also fills base_source, which the report prints as "base" and after
  // "against".
  try {
    // Every scenario is checked before the first boot (and not kept: the workers build their own).
    LoadScenario(scenario_file, overrides, &base_source);
  } catch (const ScenarioError& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }
  // Every value is loaded in turn before the first boot, so a value the scenario readers refuse
  // ends the sweep with nothing booted.
  for (size_t i = 1; i <= values.size(); i++) {
    try {
      scenario_of(i);
    } catch (const ScenarioError& error) {
      // Said with what the user typed: the value (and --value), not the assignment made of them.
      std::string text = error.what();
      const std::string made = "--set " + assignment_of(i - 1) + ": ";
      // Messages from Set begin with "--set ASSIGNMENT: "; that prefix is cut so that the message
      // names the value as typed instead.
      if (text.rfind(made, 0) == 0) text = text.substr(made.size());
      std::cerr << "boardsim sweep: "
                << (value.empty() ? "value " + values[i - 1]
                                  : "value " + values[i - 1] + " with --value " + value)
                << ": " << text;
      if (!value.empty() && text.find("unknown key") != std::string::npos) {
        std::cerr << " (with --value, KEY names a table and each value one of its entries, as in "
                     "`sweep setup.bytes 200..220 --value 1`)";
      }
      std::cerr << "\n";
      return kExitTrouble;
    }
  }

  if (auto refusal = CoverageRefused(app, coverage_file, {scenario_file}, {options.firmware_dir})) {
    std::cerr << "boardsim sweep: " << *refusal << "\n";
    return kExitTrouble;
  }
  // Opened before any boot, so an output that cannot be created ends the sweep before the work
  // starts.
  std::optional<OutputFile> coverage_out;
  try {
    if (!coverage_file.empty()) coverage_out.emplace("--coverage", coverage_file);
  } catch (const std::exception& error) {
    std::cerr << "boardsim sweep: " << error.what() << "\n";
    return kExitTrouble;
  }

  // Each worker boots the base once and keeps its facts; per value it sends back only what the
  // table (and --detail or --json) shows. With --coverage, each result carries the blocks its boot
  // ran; the base's go with task 0 only, so they count once however many workers booted it.
  std::optional<ReportFacts> base_facts;
  json base_failure;
  sim::emu::CoverageData base_coverage;
  // The first call in a worker boots the base; afterwards base_facts or base_failure is set, and
  // the base is not booted again there.
  auto task = [&](size_t i) -> json {
    if (!base_facts && base_failure.is_null()) {
      json report = BootReport(scenario_of(0), options, coverage_out ? &base_coverage : nullptr);
      // A report with "error" or "board_error" has no facts to compare; it is kept and returned
      // for every later value, which then counts as failed.
      if (report.contains("error") || report.contains("board_error")) {
        base_failure = report;
      } else {
        base_facts = ListFacts(report);
      }
    }
    // Task 0 stands for the base: once it booted, it sends an empty object, plus the base's
    // coverage with --coverage; that coverage goes out only here, so it is merged once.
    if (i == 0 || !base_facts) {
      json out = base_facts ? json::object() : base_failure;
      if (i == 0 && coverage_out) out["coverage"] = sim::emu::CoverageToJson(base_coverage);
      return out;
    }
    sim::emu::CoverageData counted;
    json report = BootReport(scenario_of(i), options, coverage_out ? &counted : nullptr);
    json out;
    if (report.contains("error") || report.contains("board_error")) {
      out = report;
    } else {
      std::vector<FactChange> changes =
          OnlyGroups(CompareFacts(*base_facts, ListFacts(report)), groups);
      // Only the count and changed groups travel back by default; the changes themselves go with
      // --json and the rendered text with --detail.
      out = {{"count", changes.size()}, {"groups", ChangedGroups(changes)}};
      if (json_output) out["changes"] = ChangesToJson(changes);
      if (detail && !changes.empty()) out["detail"] = RenderChanges(changes, "  ");
    }
    if (coverage_out) out["coverage"] = sim::emu::CoverageToJson(counted);
    return out;
  };

  struct Row {
    bool done = false;  // false: the sweep was stopped before this value booted
    std::string failure;
    size_t count = 0;
    std::vector<std::string> groups;
    json changes;        // with --json
    std::string detail;  // with --detail
  };
  std::vector<Row> rows(values.size());
  json base_result;
  sim::emu::CoverageData coverage;  // of the boots that finished
  // Runs for each result as it arrives, with i as in task: 0 is the base, and any other i fills
  // row i - 1.
  auto take = [&](size_t i, json r) {
    if (r.contains("coverage")) {
      // Coverage is merged and then erased, so the rows never hold it.
      sim::emu::MergeCoverage(coverage, sim::emu::CoverageFromJson(r["coverage"]));
      r.erase("coverage");
    }
    if (i == 0) {
      base_result = std::move(r);
      return;
    }
    Row& row = rows[i - 1];
    row.done = true;
    // A report that holds both is shown by its board_error.
    if (r.contains("board_error")) {
      row.failure = "the board cannot be built: " + r["board_error"].get<std::string>();
    } else if (r.contains("error")) {
      row.failure = r["error"].get<std::string>();
    } else {
      row.count = r["count"].get<size_t>();
      row.groups = r["groups"].get<std::vector<std::string>>();
      if (r.contains("changes")) row.changes = std::move(r["changes"]);
      if (r.contains("detail")) row.detail = r["detail"].get<std::string>();
    }
  };
  {
    // Ctrl-C (or SIGTERM) stops the sweep where it is: the values that finished are printed.
    DeferredStop stop_on_interrupt;
    try {
      // values.size() + 1 tasks: the base as task 0 and one per value.
      RunInWorkers(values.size() + 1, task, take, jobs);
    } catch (const std::exception& error) {
      std::cerr << "boardsim sweep: " << error.what() << "\n";
      return kExitTrouble;
    }
  }
  // Nonzero when a signal stopped the sweep; the rows not done are then the values never booted.
  const int stop_signal = StopSignal();
  // Checked only once the workers are done, since the base's result arrives as task 0; with a
  // failing base, nothing of the values is printed.
  if (base_result.contains("error") || base_result.contains("board_error")) {
    std::cerr << "boardsim sweep: the base scenario does not boot: "
              << (base_result.contains("board_error")
                      ? "the board cannot be built: " + base_result["board_error"].get<std::string>()
                      : base_result["error"].get<std::string>())
              << "\n";
    return kExitTrouble;
  }
  // Written only after the base is known to boot, and before any table.
  if (coverage_out &&
      !WriteCoverage(*coverage_out, coverage_file, coverage, "boardsim sweep", /*commit=*/true)) {
    return kExitTrouble;
  }

  std::vector<std::string> changing, beyond, unchanged, failed, unfinished;
  // Each value falls in one class, tested in this order: not booted, failed, unchanged, changing;
  // beyond is a subset of changing.
  for (size_t i = 0; i < values.size(); i++) {
    const Row& row = rows[i];
    if (!row.done) {
      unfinished.push_back(values[i]);
    } else if (!row.failure.empty()) {
      failed.push_back(values[i]);
    } else if (row.count == 0) {
      unchanged.push_back(values[i]);
    } else {
      changing.push_back(values[i]);
      if (BeyondHobs(row.groups)) beyond.push_back(values[i]);
    }
  }

  if (json_output) {
    json out = {{"base", base_source}, {"key", key}, {"values", json::array()}};
    if (!value.empty()) out["value"] = value;
    // Only a stopped sweep lists the values that never booted.
    if (stop_signal != 0) {
      out["stopped_by_signal"] = stop_signal;
      out["unfinished"] = unfinished;
    }
    for (size_t i = 0; i < values.size(); i++) {
      const Row& row = rows[i];
      // Values never booted get no entry; a failed one gets an entry with "error", and changed
      // false.
      if (!row.done) continue;
      json entry = {{"value", values[i]},
                    {"assignment", assignment_of(i)},
                    {"changed", row.count != 0},
                    {"beyond_policy_hobs", BeyondHobs(row.groups)},
                    {"groups", row.groups},
                    {"changes", row.changes.is_null() ? json::array() : row.changes}};
      if (!row.failure.empty()) entry["error"] = row.failure;
      out["values"].push_back(entry);
    }
    std::cout << out.dump(2) << "\n";
    // A signal gives 128 plus its number (SIGINT: 130) even when values failed; otherwise any
    // failed value gives kExitTrouble.
    return stop_signal != 0 ? 128 + stop_signal : failed.empty() ? 0 : kExitTrouble;
  }

  std::cout << "boardsim sweep " << key << (value.empty() ? "" : " (each set to " + value + ")")
            << ", " << CountOf(values.size(), "value") << " against " << base_source << "\n\n";
  if (stop_signal != 0) {
    std::cout << "Stopped (" << strsignal(stop_signal) << ") after " << values.size() - unfinished.size()
              << " of " << values.size() << " values; not booted: " << Runs(unfinished) << "\n\n";
  }
  const size_t finished = values.size() - unfinished.size();
  // Counts against the values that finished, so a stopped sweep reads, e.g., "3 of 40 values
  // change a fact".
  std::cout << changing.size() << " of " << finished << (finished == 1 ? " value changes" : " values change")
            << " a fact; " << beyond.size() << " of them beyond the policy HOBs.\n\n";
  // The value column is at least as wide as the header "value", and values are right-aligned to
  // the longest one.
  size_t width = 5;
  for (const auto& v : values) width = std::max(width, v.size());
  std::cout << "  " << std::string(width - 5, ' ') << "value  facts  groups changed\n";
  for (size_t i = 0; i < values.size(); i++) {
    const Row& row = rows[i];
    // Only changing and failed values get a row; unchanged ones are listed as runs below the
    // table.
    if (!row.done || (row.count == 0 && row.failure.empty())) continue;
    std::string groups;
    for (const auto& g : row.groups) groups += (groups.empty() ? "" : ", ") + g;
    char count[16];
    // %5zu lines the counts up under "facts"; a failed row shows "-" there, followed by its
    // message.
    std::snprintf(count, sizeof(count), "%5zu", row.count);
    std::cout << "  " << std::string(width - values[i].size(), ' ') << values[i] << "  "
              << (row.failure.empty() ? std::string(count) + "  " + groups
                                      : std::string("    -  ") + row.failure)
              << "\n";
  }
  std::cout << "\nvalues that change nothing: " << Runs(unchanged) << "\n";
  if (!failed.empty()) std::cout << "values that did not boot: " << Runs(failed) << "\n";
  if (detail) {
    for (size_t i = 0; i < values.size(); i++) {
      // Values with a count of 0 (unchanged, failed or never booted) print no detail.
      if (rows[i].count == 0) continue;
      std::cout << "\n" << assignment_of(i) << ":\n" << rows[i].detail;
    }
  }
  // The same exit codes as the --json branch.
  return stop_signal != 0 ? 128 + stop_signal : failed.empty() ? 0 : kExitTrouble;
}

}  // namespace boardsim
