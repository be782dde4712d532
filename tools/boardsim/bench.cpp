/*
 * Measures how fast the board simulator boots and how long one software SMI 0x77 takes.
 * RunBenchmark runs two passes, traced and then untraced. Each pass times boots through TimeBoots,
 * with a fresh BoardSession per boot and clocks read around it. It then runs up to kMaxSmiRounds
 * boots of a scenario copy whose run-time phase raises kSmisPerRun SMIs, and TimeSmis divides that
 * phase's time among them. SpreadOf reduces the per-round lists to median and percentiles, written
 * as a text table or one JSON object; StopRequested is checked between boots so an interrupt ends
 * after the boot in progress.
 */
#include "tools/boardsim/bench.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/profile.h"
#include "tools/boardsim/guard.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Each SMI round's run-time phase times are divided by this count to give the share of one SMI.
constexpr int kSmisPerRun = 200;
// Caps the SMI rounds per pass, since each round is a whole boot followed by the SMIs; a pass runs
// min(boots, 9) of them.
constexpr int kMaxSmiRounds = 9;

// Counts CPU time of every thread in the process, so work done on other threads during a boot is
// included.
double ProcessCpuS() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Steady clock: only differences between two reads mean anything, so callers always subtract a
// start value.
double WallS() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Median and spread of per-round figures.
struct Spread {
  double median = 0, min = 0, max = 0, p10 = 0, p90 = 0;
};

// Takes the values by copy because it sorts them. Percentiles use the rounded rank q*(n-1)+0.5,
// truncated: for 10 values the median is index 5 (4.5+0.5), p10 index 1 (1.4) and p90 index 8
// (8.6). An empty list gives all zeros.
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1) + 0.5)]; };
  s.median = at(0.5);
  s.min = values.front();
  s.max = values.back();
  s.p10 = at(0.1);
  s.p90 = at(0.9);
  return s;
}

// The scale turns seconds into the caller's unit: 1e3 for milliseconds, 1e6 for microseconds.
json SpreadJson(const Spread& s, double scale) {
  return {{"median", s.median * scale},
          {"min", s.min * scale},
          {"max", s.max * scale},
          {"p10", s.p10 * scale},
          {"p90", s.p90 * scale}};
}

// Per boot: process CPU time and wall time (whole boot, board set-up included), and the parts.
struct BootRounds {
  std::vector<double> cpu_s, wall_s, pei_cpu_s;
  // Overwritten by every boot, so it holds the last boot's figure.
  double virtual_s = 0;  // of one boot (the same in every boot)
  double wall_total_s = 0;
  // Every boot pushes one entry to each list, so the length of cpu_s is the boot count.
  int boots() const { return static_cast<int>(cpu_s.size()); }
};

// Progress on a terminal: boots done, the rate, the time left; rewritten in place twice a second.
class Progress {
 public:
  // Drawn only when stderr is a terminal, so redirected output gets no control sequences.
  Progress(const char* what, int total) : what_(what), total_(total), shown_(isatty(2) != 0) {}
  ~Progress() {
    // Erases the last progress line so later output does not start after it.
    if (shown_ && drawn_) std::fprintf(stderr, "\r\033[K");
  }
  void Update(int done, double elapsed_s) {
    // Redraws at most every half second; since next_s_ starts at 0.5, elapsed_s is at least 0.5
    // when the rate is computed, so the division never is by zero.
    if (!shown_ || elapsed_s < next_s_) return;
    next_s_ = elapsed_s + 0.5;
    double rate = done / elapsed_s;
    std::fprintf(stderr, "\r\033[K%s: %d/%d boots, %.1f boots/s, %.0f s left (Ctrl-C stops)", what_,
                 done, total_, rate, rate > 0 ? (total_ - done) / rate : 0.0);
    drawn_ = true;
  }

 private:
  const char* what_;
  int total_;
  bool shown_;
  bool drawn_ = false;
  double next_s_ = 0.5;
};

// Phase virtual times are in nanoseconds; with only null every phase counts, otherwise just the
// phases of that name.
double PhaseVirtualS(const BootOutcome& outcome, const char* only = nullptr) {
  double total = 0;
  for (const auto& p : outcome.phases) {
    if (only == nullptr || p.name == only) total += (p.virtual_end - p.virtual_start) / 1e9;
  }
  return total;
}

// Measured times include building the session, that is board set-up. The i == 0 test makes the
// first boot run even if a stop was already asked for, so a pass with boots > 0 always has one
// figure.
BootRounds TimeBoots(const sim::Scenario& scenario, const BootOptions& options, int boots,
                     const char* what) {
  BootRounds rounds;
  Progress progress(what, boots);
  const double start = WallS();
  for (int i = 0; i < boots && (i == 0 || !StopRequested()); i++) {
    const double cpu0 = ProcessCpuS(), wall0 = WallS();
    BoardSession session(scenario, options);
    BootOutcome outcome = session.Boot();
    rounds.cpu_s.push_back(ProcessCpuS() - cpu0);
    rounds.wall_s.push_back(WallS() - wall0);
    double pei_cpu_ms = 0;
    for (const auto& p : outcome.phases) {
      // Sums every phase named "pei", in case the outcome holds several.
      if (p.name == "pei") pei_cpu_ms += p.cpu_ms;
    }
    rounds.pei_cpu_s.push_back(pei_cpu_ms / 1e3);
    rounds.virtual_s = PhaseVirtualS(outcome);
    progress.Update(rounds.boots(), WallS() - start);
  }
  rounds.wall_total_s = WallS() - start;
  return rounds;
}

// Per software SMI 0x77: the run-time phase of boots that end with kSmisPerRun of them.
struct SmiRounds {
  std::vector<double> cpu_s, wall_s;
  double virtual_s = 0;
};

// Unlike TimeBoots, a stop asked before the first round leaves the lists empty. Example: a
// run-time phase of 40 ms CPU gives 40 / 1e3 / 200 = 200 us per SMI.
SmiRounds TimeSmis(const sim::Scenario& smi_scenario, const BootOptions& options, int rounds) {
  SmiRounds smi;
  for (int i = 0; i < rounds && !StopRequested(); i++) {
    BoardSession session(smi_scenario, options);
    BootOutcome outcome = session.Boot();
    for (const auto& p : outcome.phases) {
      if (p.name != "runtime") continue;
      smi.cpu_s.push_back(p.cpu_ms / 1e3 / kSmisPerRun);
      smi.wall_s.push_back(p.host_ms / 1e3 / kSmisPerRun);
      smi.virtual_s = (p.virtual_end - p.virtual_start) / 1e9 / kSmisPerRun;
    }
  }
  return smi;
}

// Each part's share is of the sum over all parts; per-boot figures divide by max(boots, 1) so zero
// boots cannot divide by zero. The kOther part gets no entry count.
void PrintProfile(std::ostream& out, int boots) {
  uint64_t total = 0;
  for (int i = 0; i < static_cast<int>(sim::ProfilePart::kCount); i++) {
    total += sim::Profile::Nanoseconds(static_cast<sim::ProfilePart>(i));
  }
  char line[256];
  // snprintf into the fixed buffer cuts an over-long line rather than overflowing it.
  std::snprintf(line, sizeof(line), "\nwhere the host time of %d untraced boots went (%.2f ms a boot, "
                "profiled):\n", boots, total / 1e6 / std::max(boots, 1));
  out << line;
  for (int i = 0; i < static_cast<int>(sim::ProfilePart::kCount); i++) {
    const auto part = static_cast<sim::ProfilePart>(i);
    const uint64_t ns = sim::Profile::Nanoseconds(part);
    const uint64_t entries = sim::Profile::Entries(part);
    std::snprintf(line, sizeof(line), "  %-42s %5.1f%%  %8.3f ms/boot", sim::Profile::Name(part),
                  total ? 100.0 * ns / total : 0.0, ns / 1e6 / std::max(boots, 1));
    out << line;
    if (part != sim::ProfilePart::kOther) {
      std::snprintf(line, sizeof(line), "  %9.0f entries/boot", double(entries) / std::max(boots, 1));
      out << line;
    }
    out << "\n";
  }
  out << "(each part's own time: a hook's time is not in the guest execution that made the call, "
         "a call into an image from a hook is guest execution again; two clock reads per entry "
         "make a profiled boot slower than a plain one)\n";
}

// The same per-boot figures as PrintProfile, keyed by part name.
json ProfileJson(int boots) {
  json parts = json::object();
  for (int i = 0; i < static_cast<int>(sim::ProfilePart::kCount); i++) {
    const auto part = static_cast<sim::ProfilePart>(i);
    parts[sim::Profile::Name(part)] = {
        {"ms_per_boot", sim::Profile::Nanoseconds(part) / 1e6 / std::max(boots, 1)},
        {"entries_per_boot", double(sim::Profile::Entries(part)) / std::max(boots, 1)}};
  }
  return parts;
}

}  // namespace

void RunBenchmark(const sim::Scenario& scenario, BootOptions options, int boots, std::ostream& out,
                  bool json_output, bool profile) {
  options.vars_dir.clear();
  sim::Scenario smi_scenario = scenario;
  // Replaces whatever run-time events the scenario had with kSmisPerRun copies of SMI 0x77.
  smi_scenario.runtime.events.assign(kSmisPerRun, "smi:0x77");

  // An interrupt ends the benchmark after the boot in progress, with the figures so far.
  DeferredStop stop_on_interrupt;
  // Built in both modes; the text rows read their figures back out of it.
  json result = {{"boots", boots},
                 {"smis_per_run", kSmisPerRun},
                 {"modules", options.firmware_dir.empty() ? "host" : "efi"},
                 {"report_built", false}};
  char line[320];
  if (!json_output) {
    // The header goes out before the first boot, each row when its boots are done.
    out << "boardsim benchmark: " << boots << " boots of the scenario ("
        << result["modules"].get<std::string>() << " modules, no report built); " << kSmisPerRun
        << " software SMIs 0x77 after one boot\n\n";
    out << "                   boots/s  CPU ms/boot (p10-p90)  wall ms/boot  virtual/CPU  "
           "virtual/host  SMI 0x77 CPU us  virtual/CPU\n";
    out.flush();
  }
  // Traced as a boardsim boot is: entries go through the trace's tap, and only what the report
  // reads stays in memory. The report itself is not built: a benchmark reads the phases' times.
  options.keep_whole_trace = false;
  options.trace_file = nullptr;
  options.build_report = false;
  for (bool trace : {true, false}) {
    options.trace = trace;
    const char* what = trace ? "with tracing" : "without tracing";
    // Profiling covers only the untraced pass and is switched off right after, so the profile's
    // counts describe plain boots.
    if (profile && !trace) sim::Profile::Enable(true);
    BootRounds boot = TimeBoots(scenario, options, boots, what);
    std::string profile_text;
    if (profile && !trace) {
      if (json_output) result["profile"] = ProfileJson(boot.boots());
      std::ostringstream text;
      PrintProfile(text, boot.boots());
      profile_text = text.str();
      sim::Profile::Enable(false);
    }
    // Only possible when boots is 0 or less, since TimeBoots always runs a first boot; leaving
    // here avoids dividing by the empty figures.
    if (boot.boots() == 0) break;

    const Spread cpu = SpreadOf(boot.cpu_s), wall = SpreadOf(boot.wall_s);
    const Spread pei = SpreadOf(boot.pei_cpu_s);
    json& r = result[trace ? "with_tracing" : "without_tracing"];
    // rest_cpu_ms is the median total minus the median PEI time, not a median of per-boot
    // differences.
    r = {{"boots_done", boot.boots()},
         {"boots_per_second", boot.boots() / boot.wall_total_s},
         {"cpu_ms_per_boot", SpreadJson(cpu, 1e3)},
         {"wall_ms_per_boot", SpreadJson(wall, 1e3)},
         {"pei_cpu_ms", pei.median * 1e3},
         {"rest_cpu_ms", (cpu.median - pei.median) * 1e3},
         {"virtual_ms_per_boot", boot.virtual_s * 1e3},
         {"virtual_per_cpu", boot.virtual_s / cpu.median},
         {"virtual_per_host", boot.virtual_s / wall.median}};
    // The SMI rounds are skipped once a stop was asked for; their columns stay empty.
    SmiRounds smi;
    // At most min(boots, 9) SMI rounds per pass.
    if (!StopRequested()) smi = TimeSmis(smi_scenario, options, std::min(boots, kMaxSmiRounds));
    if (!smi.cpu_s.empty()) {
      const Spread smi_cpu = SpreadOf(smi.cpu_s), smi_wall = SpreadOf(smi.wall_s);
      r["smi_0x77"] = {{"rounds", smi.cpu_s.size()},
                       {"cpu_us", SpreadJson(smi_cpu, 1e6)},
                       {"wall_us", SpreadJson(smi_wall, 1e6)},
                       {"virtual_us", smi.virtual_s * 1e6},
                       {"virtual_per_cpu", smi.virtual_s / smi_cpu.median},
                       {"virtual_per_host", smi.virtual_s / smi_wall.median}};
    }
    if (!json_output) {
      std::snprintf(line, sizeof(line), "%-16s %9.2f  %7.3f (%.3f-%.3f)  %12.3f  %11.2f  %12.2f  ",
                    what, r["boots_per_second"].get<double>(), cpu.median * 1e3, cpu.p10 * 1e3,
                    cpu.p90 * 1e3, wall.median * 1e3, r["virtual_per_cpu"].get<double>(),
                    r["virtual_per_host"].get<double>());
      out << line;
      if (r.contains("smi_0x77")) {
        std::snprintf(line, sizeof(line), "%15.1f  %11.2f\n",
                      r["smi_0x77"]["cpu_us"]["median"].get<double>(),
                      r["smi_0x77"]["virtual_per_cpu"].get<double>());
        out << line;
      } else {
        // Dashes keep the columns aligned when no SMI round ran.
        out << "              -            -\n";
      }
      out.flush();
    }
    // A stop after the traced pass skips the untraced one; the pending profile text is then not
    // printed.
    if (StopRequested()) {
      result["interrupted"] = {{"boots_done", boot.boots()}, {"tracing", trace}};
      if (!json_output) {
        out << "(interrupted: " << boot.boots() << " of " << boots << " boots " << what << ")\n";
      }
      break;
    }
    // The profile follows the untraced row in the table.
    if (!json_output) out << profile_text;
  }
  // JSON mode writes nothing until the end, then the whole object at once.
  if (json_output) {
    out << result.dump(2) << "\n";
    return;
  }
  out << "\nwith tracing: every access recorded, as a boardsim boot does (kept only where the report "
         "reads it).\n"
         "CPU ms/boot: process CPU time of one boot (board set-up to the last run-time event), "
         "median of the boots and\nthe 10th to 90th percentile; wall: elapsed time, median.\n"
         "virtual/CPU: simulated board time per second of CPU time (above 1: faster than the "
         "board); virtual/host: the same\nper second of wall time. SMI 0x77: CPU time of one, "
         "median over up to " << kMaxSmiRounds << " runs of " << kSmisPerRun << ".\n";
}

}  // namespace boardsim
