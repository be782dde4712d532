// boardsim: boots the board's firmware on the simulated board from a scenario and shows what it
// did.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/boardsim/bench.h"
#include "tools/boardsim/boot.h"
#include "tools/boardsim/commands.h"
#include "tools/boardsim/gdb_server.h"
#include "tools/boardsim/guard.h"
#include "tools/boardsim/module_options.h"
#include "tools/boardsim/outputs.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/report_groups.h"
#include "tools/boardsim/scenario_toml.h"
#include "tools/boardsim/timeline.h"
#include "tools/boardsim/trace_stream.h"
#include "sim/vars/variable_store.h"

namespace {

// Exit statuses: 1 when the run fails, 2 when the options, scenario or board description are
// refused. A run cut short by a signal ends with 128 + the signal.
constexpr int kExitFailure = 1;
constexpr int kExitScenarioError = 2;

// True only when every byte was written and the flush succeeded, so on false the caller can report
// errno.
bool WriteAll(std::FILE* file, const std::vector<uint8_t>& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
         std::fflush(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: signals end runs cleanly.
  boardsim::InstallSignalGuard();
  // The subcommands are dispatched before CLI11 parses anything, so they parse their own options.
  // Passing argv + 1 makes the command name their argv[0].
  if (argc > 1 && std::string(argv[1]) == "diff") return boardsim::RunDiffCommand(argc - 1, argv + 1);
  if (argc > 1 && std::string(argv[1]) == "sweep") {
    return boardsim::RunSweepCommand(argc - 1, argv + 1);
  }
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
  std::string timeline_file;
  bool no_host_times = false;
  boardsim::BootOptions options;
  int boots = 1;
  int bench = 0;
  std::string only;
  bool bench_profile = false;
  app.add_option("scenario", scenario_file, "Scenario file (TOML); default: the board as shipped")
      ->check(CLI::ExistingFile);
  app.add_option(
         "--set", overrides,
         "Override one scenario key, e.g. --set setup.bytes.209=1, --set cpu.platform_id=2, "
         "--set 'dxe.protocols_at_start=[smbus_hc,smm_base]'")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);  // one assignment per --set; a scenario file may follow
  app.footer(
      "Commands:\n"
      "  boardsim diff A B [--set KEY=VALUE]...   what differs between two boots, fact by fact\n"
      "  boardsim sweep KEY VALUES... [--value V] one boot per value: which facts each changes\n"
      "(`boardsim diff --help`, `boardsim sweep --help`)");
  app.add_flag("--json", json_output,
               "Print the report as one JSON document; with --boots N (N > 1), "
               "{\"boots\": [report of boot 1, ..., report of boot N]}");
  app.add_option("--only", only,
                 "Show only these groups of the report, text or JSON: " +
                     boardsim::ReportGroupNames())
      ->type_name("GROUP[,GROUP]");
  app.add_flag("--no-host-times", no_host_times,
               "Leave out host times (the only part of the report that differs between runs)");
  app.add_option("--trace", trace_file,
                 "Write the ordered access and service trace as JSON lines (polls folded)")
      ->type_name("FILE");
  app.add_option("--timeline", timeline_file,
                 "Write the (last) boot on a virtual time line: FILE.json in the Chrome "
                 "trace-event format (Perfetto, chrome://tracing), FILE.html as one "
                 "self-contained page")
      ->type_name("FILE");
  app.add_option("--smbios-dump", smbios_dump_file,
                 "Write the SMBIOS table after the run as a dump for `dmidecode --from-dump FILE`")
      ->type_name("FILE");
  std::string coverage_file;
  app.add_option("--coverage", coverage_file,
                 "Write the source lines of the EFI images that ran, and those that did not, as "
                 "an lcov tracefile (from the images' debug companions; for genhtml)")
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
  app.add_flag("--bench-profile", bench_profile,
               "With --bench: where the host time of the untraced boots goes (guest execution, "
               "port and memory hooks, service entries, image set-up, ...)");
  std::string gdb_address;
  app.add_option("--gdb", gdb_address,
                 "Serve the GDB remote protocol on [HOST:]PORT (default host 127.0.0.1) and wait "
                 "for gdb before the first instruction of the boot; in gdb: target "
                 "extended-remote HOST:PORT")
      ->type_name("[HOST:]PORT");
  boardsim::ModuleOptions modules;
  modules.AddTo(app);
  app.add_flag("--print-default", print_default,
               "Print the default scenario as a commented TOML file and exit");
  app.add_flag("--print-scenario", print_scenario,
               "Print the scenario after the file and the overrides, and exit");
  try {
    // On a parse error, ParseFailure produces the status that is returned.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return boardsim::ParseFailure(app, error, "boardsim");
  }
  // The refusals are checked one after another, and the first one found is printed and ends the
  // run with status 2 before any scenario is read.
  if (auto refusal = boardsim::RefusedCombination(app, bench)) {
    std::cerr << "boardsim: " << *refusal << "\n";
    return kExitScenarioError;
  }
  if (auto refusal = modules.Refused(app)) {
    std::cerr << "boardsim: " << *refusal << "\n";
    return kExitScenarioError;
  }
  // The module options must be applied before the gdb check, which reads firmware_dir. As the
  // message says, an empty firmware_dir stands for --host-modules, which have no EFI images to
  // debug.
  modules.ApplyTo(options);
  if (!gdb_address.empty() && (bench > 0 || boots > 1 || options.firmware_dir.empty())) {
    std::cerr << "boardsim: --gdb debugs one boot of the EFI images: not with --bench, --boots "
                 "or --host-modules\n";
    return kExitScenarioError;
  }
  if (auto refusal =
          boardsim::CoverageRefused(app, coverage_file, {scenario_file}, {options.firmware_dir})) {
    std::cerr << "boardsim: " << *refusal << "\n";
    return kExitScenarioError;
  }
  std::set<std::string> groups;
  // Without --only, groups stays empty, and that empty set is what the renderers get.
  if (app.count("--only") > 0) {
    if (auto refusal = boardsim::ParseGroups(only, &groups)) {
      std::cerr << "boardsim: " << *refusal << "\n";
      return kExitScenarioError;
    }
    if (no_host_times && groups.count("host_time") > 0) {
      std::cerr << "boardsim: --only host_time and --no-host-times ask to show and to leave out the "
                   "same group\n";
      return kExitScenarioError;
    }
  }

  // Printed before any scenario file or override is read, so a bad file or key does not keep the
  // default from printing.
  if (print_default) {
    std::cout << boardsim::ScenarioToToml(sim::DefaultScenario());
    return boardsim::FinishStdout();
  }
  boardsim::ScenarioLoader loader;
  try {
    // The file first, then each --set in command-line order, before Finish.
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
  // The report header and the timeline title name the source, e.g. "a.toml, --set
  // cpu.platform_id=2", or "the board as shipped, --set ..." when no file is given.
  std::string source = scenario_file.empty() ? "the board as shipped" : scenario_file;
  for (const auto& assignment : overrides) source += ", --set " + assignment;

  try {
    if (bench > 0) {
      // The benchmark returns before any output file is opened or the store is locked.
      boardsim::RunBenchmark(loader.scenario(), options, bench, std::cout, json_output,
                             bench_profile);
      if (int status = boardsim::FinishStdout(); status != 0) return status;
      // Stopped early: the figures so far are out, and the status says the run was cut short.
      return boardsim::StopSignal() != 0 ? 128 + boardsim::StopSignal() : 0;
    }
    // A name longer than five characters is needed, so "t.html" is HTML while a bare ".html"
    // matches neither suffix and is refused.
    const bool timeline_html = timeline_file.size() > 5 &&
                               timeline_file.compare(timeline_file.size() - 5, 5, ".html") == 0;
    const bool timeline_json = timeline_file.size() > 5 &&
                               timeline_file.compare(timeline_file.size() - 5, 5, ".json") == 0;
    if (!timeline_file.empty() && !timeline_html && !timeline_json) {
      std::cerr << "boardsim: --timeline " << timeline_file << ": the name ends in .json or .html\n";
      return kExitScenarioError;
    }
    // Before anything is opened: no output may be an input, a file of the store or another output.
    const sim::Scenario::Setup& setup = loader.scenario().setup;
    if (auto collision = boardsim::OutputCollision(
            {{"--trace", trace_file}, {"--timeline", timeline_file},
             {"--smbios-dump", smbios_dump_file}, {"--coverage", coverage_file}},
            boardsim::BootInputs(scenario_file, setup.present ? setup.file : "",
                                 options.firmware_dir,
                                 options.firmware_dir.empty()
                                     ? boardsim::FindPeiRunner(options.pei_runner)
                                     : ""),
            options.firmware_dir, options.vars_dir)) {
      std::cerr << "boardsim: " << *collision << "\n";
      return kExitScenarioError;
    }
    // Every output is opened (as a temporary beside it) before the boot, so a path that cannot be
    // written fails at once, before a new store directory is made; each is put in place only
    // when the run succeeds.
    boardsim::OutputFile trace("--trace", trace_file);
    boardsim::OutputFile timeline_out("--timeline", timeline_file);
    boardsim::OutputFile dump_out("--smbios-dump", smbios_dump_file);
    boardsim::OutputFile coverage_out("--coverage", coverage_file);
    options.coverage = !coverage_file.empty();
    sim::emu::CoverageData coverage;  // of all the boots
    std::optional<sim::VariableDirectoryLock> store_lock;
    // The store lock lives in this try scope, so it is held through every boot and every commit.
    if (!options.vars_dir.empty()) store_lock.emplace(options.vars_dir);
    // The trace goes to its file as the boot runs, and the timeline's slices are made from it as
    // it goes; only what the report reads stays in memory.
    options.trace_file = trace.get();
    options.timeline = !timeline_file.empty();
    options.keep_whole_trace = false;
    options.setup_keys = loader.KeysSet("setup");
    nlohmann::json timeline;
    // Listening before the boot: a port in use is refused at once.
    std::optional<boardsim::GdbServer> gdb;
    if (!gdb_address.empty()) {
      // Constructed before the session, so its GdbError reaches the catch below and ends the run
      // with status 1 before any boot.
      gdb.emplace(gdb_address, options.firmware_dir);
      options.gdb = &*gdb;
      options.keep_whole_trace = true;  // for `monitor trace`
    }
    // Every boot of the loop runs on this one session.
    boardsim::BoardSession session(loader.scenario(), options);
    std::vector<uint8_t> dump;
    bool trace_failed = false;
    // Each report goes out when its boot is done; none is kept. With --json and several boots the
    // text is that of {"boots": [...]} printed whole, each report indented one level deeper.
    if (json_output && boots > 1) std::cout << "{\n  \"boots\": [\n";
    // A boot that faults ends the run: its report, trace and timeline go out up to the fault.
    std::optional<std::string> fault;
    // The loop stops after the first boot that faults.
    for (int boot = 1; boot <= boots && !fault; boot++) {
      boardsim::BootOutcome outcome;
      try {
        outcome = session.Boot();
      } catch (const boardsim::BootFault& error) {
        // The faulted boot's partial outcome is then handled like a finished one: reported, merged
        // and written.
        outcome = std::move(error.outcome());
        fault = error.what();
      }
      // Accumulated over the boots, so a trace write failure in any boot fails the run.
      trace_failed |= outcome.trace_write_failed;
      sim::emu::MergeCoverage(coverage, outcome.coverage);
      if (no_host_times) outcome.report.erase("host_time_ms");
      // Overwritten on each boot, so the SMBIOS dump and the timeline are those of the last boot
      // that ran.
      dump = std::move(outcome.smbios_dump);
      timeline = std::move(outcome.timeline);
      if (!json_output) {
        std::cout << boardsim::RenderReport(outcome.report, source, groups);
      } else if (boots == 1) {
        std::cout << boardsim::JsonReport(outcome.report, groups).dump(2) << "\n";
      } else {
        std::string text = boardsim::JsonReport(outcome.report, groups).dump(2);
        // Every line of the report gets four more spaces, e.g. "{\n  \"a\": 1\n}" becomes "    {\n
        // \"a\": 1\n    }", to nest it inside the "boots" array.
        std::string indented = "    ";
        indented.reserve(text.size() + text.size() / 8);
        for (char c : text) {
          indented += c;
          if (c == '\n') indented += "    ";
        }
        // Every report but the last gets a comma. A faulted boot ends the array, so its report
        // gets none either.
        std::cout << indented << (boot < boots && !fault ? ",\n" : "\n");
      }
    }
    if (json_output && boots > 1) std::cout << "  ]\n}\n";
    // The trace is checked first and closed here. errno from the failed write or close is the
    // reason printed.
    if (trace_failed || !trace.Close()) {
      std::cerr << "boardsim: cannot write " << trace_file << " (--trace): " << strerror(errno)
                << "\n";
      return kExitFailure;
    }
    if (timeline_out.get()) {
      // The title uses the count of boots asked for, e.g. "boardsim: boot 3 of a.toml".
      std::string title = "boardsim: boot " + std::to_string(boots) + " of " + source;
      const std::string text =
          timeline_html ? boardsim::TimelineHtml(timeline, title) : timeline.dump(1);
      if (!WriteAll(timeline_out.get(), std::vector<uint8_t>(text.begin(), text.end())) ||
          !timeline_out.Close()) {
        std::cerr << "boardsim: cannot write " << timeline_file << " (--timeline): "
                  << strerror(errno) << "\n";
        return kExitFailure;
      }
    }
    // After a fault the dump is only skipped with a note. It does not change the status.
    if (dump_out.get() && fault) {
      std::cerr << "boardsim: " << smbios_dump_file
                << " (--smbios-dump) is not written: the boot did not finish\n";
    } else if (dump_out.get()) {
      // A boot that finished without an SMBIOS table fails the run, since --smbios-dump was asked
      // for.
      if (dump.empty()) {
        std::cerr << "boardsim: no SMBIOS table to dump\n";
        return kExitFailure;
      }
      if (!WriteAll(dump_out.get(), dump) || !dump_out.Close()) {
        std::cerr << "boardsim: cannot write " << smbios_dump_file << " (--smbios-dump): "
                  << strerror(errno) << "\n";
        return kExitFailure;
      }
    }
    if (coverage_out.get() &&
        !boardsim::WriteCoverage(coverage_out, coverage_file, coverage, "boardsim")) {
      return kExitFailure;
    }
    // Standard output must succeed before any temporary is committed. If it fails, no output file
    // replaces its target.
    if (int status = boardsim::FinishStdout(); status != 0) return status;
    // The run succeeded, or its boot faulted: each output takes the place of its file (the
    // SMBIOS dump only after a whole boot).
    for (auto [output, path] : {std::pair{&trace, &trace_file}, {&timeline_out, &timeline_file},
                                {&dump_out, &smbios_dump_file}, {&coverage_out, &coverage_file}}) {
      // After a fault the dump temporary is never committed, so an existing file at that path
      // stays.
      if (fault && output == &dump_out) continue;
      if (!output->Commit()) {
        std::cerr << "boardsim: cannot write " << *path << ": " << strerror(errno) << "\n";
        return kExitFailure;
      }
    }
    // The fault is printed last, after its partial outputs are in place, and the run fails with
    // status 1.
    if (fault) {
      std::cerr << "boardsim: " << *fault << "\n";
      return kExitFailure;
    }
  } catch (const boardsim::GdbError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kExitFailure;
  } catch (const boardsim::TraceWriteError& error) {
    std::cerr << "boardsim: cannot write " << trace_file << " (--trace): " << error.what()
              << "; the boot stopped there\n";
    return kExitFailure;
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
  // Reached only when every boot finished and every output was committed.
  return 0;
}
