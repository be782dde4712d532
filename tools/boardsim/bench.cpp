#include "tools/boardsim/bench.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace boardsim {
namespace {

constexpr int kSmisPerRun = 200;

struct BootFigures {
  double host_s = 0;
  double virtual_s = 0;
  double pei_host_s = 0;
};

BootFigures TimeBoots(const sim::Scenario& scenario, const BootOptions& options, int boots) {
  BootFigures figures;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < boots; i++) {
    BoardSession session(scenario, options);
    BootOutcome outcome = session.Boot();
    figures.virtual_s += outcome.report["virtual_time_us"]["total"].get<double>() / 1e6;
    figures.pei_host_s += outcome.report["host_time_ms"].value("pei", 0.0) / 1e3;
  }
  figures.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return figures;
}

}  // namespace

void RunBenchmark(const sim::Scenario& scenario, BootOptions options, int boots,
                  std::ostream& out, bool json_output) {
  options.vars_dir.clear();
  sim::Scenario smi_scenario = scenario;
  smi_scenario.runtime.events.assign(kSmisPerRun, "smi:0x77");

  nlohmann::json result = {{"boots", boots},
                           {"smis_per_run", kSmisPerRun},
                           {"modules", options.firmware_dir.empty() ? "host" : "efi"}};
  for (bool trace : {true, false}) {
    options.trace = trace;
    BootFigures boot = TimeBoots(scenario, options, boots);

    BoardSession session(smi_scenario, options);
    nlohmann::json report = session.Boot().report;
    result[trace ? "with_tracing" : "without_tracing"] = {
        {"boots_per_second", boots / boot.host_s},
        {"pei_host_ms", 1000.0 * boot.pei_host_s / boots},
        {"rest_host_ms", 1000.0 * (boot.host_s - boot.pei_host_s) / boots},
        {"virtual_per_host", boot.virtual_s / boot.host_s},
        {"smi_0x77_host_us", report["host_time_ms"]["runtime"].get<double>() * 1000.0 / kSmisPerRun},
        {"smi_0x77_virtual_us", report["virtual_time_us"]["runtime"].get<double>() / kSmisPerRun}};
  }
  if (json_output) {
    out << result.dump(2) << "\n";
    return;
  }
  char line[256];
  out << "boardsim benchmark: " << boots << " boots of the scenario ("
      << result["modules"].get<std::string>() << " modules); " << kSmisPerRun
      << " software SMIs 0x77 after one boot\n\n";
  out << "                   boots/s         PEI  rest of a boot  virtual/host  host per SMI 0x77  "
         "virtual per SMI\n";
  for (const char* key : {"with_tracing", "without_tracing"}) {
    const nlohmann::json& r = result[key];
    std::snprintf(line, sizeof(line),
                  "%-16s %9.2f  %7.1f ms  %11.1f ms  %12.4f  %14.1f us  %12.1f us\n",
                  std::string(key) == "with_tracing" ? "with tracing" : "without tracing",
                  r["boots_per_second"].get<double>(), r["pei_host_ms"].get<double>(),
                  r["rest_host_ms"].get<double>(), r["virtual_per_host"].get<double>(),
                  r["smi_0x77_host_us"].get<double>(), r["smi_0x77_virtual_us"].get<double>());
    out << line;
  }
  out << "\nPEI: host time per boot of the 32-bit PEI phase; rest of a boot: the 64-bit side.\n"
         "virtual/host: simulated board time per second of host time (above 1: faster than the "
         "board).\n";
}

}  // namespace boardsim
