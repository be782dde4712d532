#include "tools/boardsim/bench.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tools/boardsim/guard.h"

namespace boardsim {
namespace {

constexpr int kSmisPerRun = 200;

struct BootFigures {
  int boots = 0;  // done; fewer than asked when stopped
  double host_s = 0;
  double virtual_s = 0;
  double pei_host_s = 0;
};

// Progress on a terminal: boots done, the rate, the time left; rewritten in place twice a second.
class Progress {
 public:
  Progress(const char* what, int total) : what_(what), total_(total), shown_(isatty(2) != 0) {}
  ~Progress() {
    if (shown_ && drawn_) std::fprintf(stderr, "\r\033[K");
  }
  void Update(int done, double elapsed_s) {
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

BootFigures TimeBoots(const sim::Scenario& scenario, const BootOptions& options, int boots,
                      const char* what) {
  BootFigures figures;
  Progress progress(what, boots);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < boots && (i == 0 || !StopRequested()); i++) {
    BoardSession session(scenario, options);
    BootOutcome outcome = session.Boot();
    figures.virtual_s += outcome.report["virtual_time_us"]["total"].get<double>() / 1e6;
    figures.pei_host_s += outcome.report["host_time_ms"].value("pei", 0.0) / 1e3;
    figures.boots++;
    progress.Update(figures.boots, elapsed());
  }
  figures.host_s = elapsed();
  return figures;
}

}  // namespace

void RunBenchmark(const sim::Scenario& scenario, BootOptions options, int boots, std::ostream& out,
                  bool json_output) {
  options.vars_dir.clear();
  sim::Scenario smi_scenario = scenario;
  smi_scenario.runtime.events.assign(kSmisPerRun, "smi:0x77");

  // An interrupt ends the benchmark after the boot in progress, with the figures so far.
  DeferredStop stop_on_interrupt;
  nlohmann::json result = {{"boots", boots},
                           {"smis_per_run", kSmisPerRun},
                           {"modules", options.firmware_dir.empty() ? "host" : "efi"}};
  char line[256];
  if (!json_output) {
    // The header goes out before the first boot, each row when its boots are done.
    out << "boardsim benchmark: " << boots << " boots of the scenario ("
        << result["modules"].get<std::string>() << " modules); " << kSmisPerRun
        << " software SMIs 0x77 after one boot\n\n";
    out << "                   boots/s         PEI  rest of a boot  virtual/host  host per SMI 0x77  "
           "virtual per SMI\n";
    out.flush();
  }
  // Traced as a boardsim boot is: entries go through the trace's tap, and only what the report
  // reads stays in memory.
  options.keep_whole_trace = false;
  options.trace_file = nullptr;
  for (bool trace : {true, false}) {
    options.trace = trace;
    const char* what = trace ? "with tracing" : "without tracing";
    BootFigures boot = TimeBoots(scenario, options, boots, what);
    if (boot.boots == 0) break;

    nlohmann::json& r = result[trace ? "with_tracing" : "without_tracing"];
    r = {{"boots_per_second", boot.boots / boot.host_s},
         {"pei_host_ms", 1000.0 * boot.pei_host_s / boot.boots},
         {"rest_host_ms", 1000.0 * (boot.host_s - boot.pei_host_s) / boot.boots},
         {"virtual_per_host", boot.virtual_s / boot.host_s}};
    // The SMI run is skipped once a stop was asked for; its columns stay empty.
    if (!StopRequested()) {
      BoardSession session(smi_scenario, options);
      nlohmann::json report = session.Boot().report;
      r["smi_0x77_host_us"] =
          report["host_time_ms"]["runtime"].get<double>() * 1000.0 / kSmisPerRun;
      r["smi_0x77_virtual_us"] = report["virtual_time_us"]["runtime"].get<double>() / kSmisPerRun;
    }
    if (!json_output) {
      std::snprintf(line, sizeof(line), "%-16s %9.2f  %7.1f ms  %11.1f ms  %12.4f  ", what,
                    r["boots_per_second"].get<double>(), r["pei_host_ms"].get<double>(),
                    r["rest_host_ms"].get<double>(), r["virtual_per_host"].get<double>());
      out << line;
      if (r.contains("smi_0x77_host_us")) {
        std::snprintf(line, sizeof(line), "%14.1f us  %12.1f us\n",
                      r["smi_0x77_host_us"].get<double>(), r["smi_0x77_virtual_us"].get<double>());
        out << line;
      } else {
        out << "             -                -\n";
      }
      out.flush();
    }
    if (StopRequested()) {
      result["interrupted"] = {{"boots_done", boot.boots}, {"tracing", trace}};
      if (!json_output) {
        out << "(interrupted: " << boot.boots << " of " << boots << " boots " << what << ")\n";
      }
      break;
    }
  }
  if (json_output) {
    out << result.dump(2) << "\n";
    return;
  }
  out << "\nwith tracing: every access recorded, as a boardsim boot does (kept only where the report "
         "reads it).\n"
         "PEI: host time per boot of the 32-bit PEI phase; rest of a boot: the 64-bit side.\n"
         "virtual/host: simulated board time per second of host time (above 1: faster than the "
         "board).\n";
}

}  // namespace boardsim
