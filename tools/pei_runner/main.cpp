// pei_runner: runs the PEI phase of one boot as 32-bit code and writes the handoff for the DXE
// phase.
//
//   pei_runner (--default | SCENARIO.json) --state-out FILE [--state-in FILE] [--hob-fill BYTE]
//
// --state-in restores a saved machine state over the board the scenario builds (a later boot of the
// same board, or a variable store loaded from a directory) before PEI runs.
//
// FILE receives one JSON object:
//   {"machine": <Machine::Save()>, "hob_list": "<hex>", "board_info_ppi": "<hex>" | null,
//    "entry_status": "<status name>", "gpio_callback_status": "<status name>" | null}
// The 64-bit side builds the same board (InstallBoard with the same scenario) and restores the
// state with Machine::Load(handoff["machine"]). Exit status: 0 done, 1 the phase failed, 2 bad
// usage.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/devices/board.h"
#include "sim/pei/pei_phase.h"
#include "sim/scenario.h"
#include "sim/scenario_json.h"

namespace {

int Usage(const std::string& problem) {
  std::cerr << "pei_runner: " << problem << "\n"
            << "usage: pei_runner (--default | SCENARIO.json) --state-out FILE [--state-in FILE] "
               "[--hob-fill BYTE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario_file;
  std::string state_out;
  std::string state_in;
  bool use_default = false;
  sim::PeiPhaseOptions options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--default") {
      use_default = true;
    } else if (arg == "--state-out" && i + 1 < argc) {
      state_out = argv[++i];
    } else if (arg == "--state-in" && i + 1 < argc) {
      state_in = argv[++i];
    } else if (arg == "--hob-fill" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long fill = std::strtoul(argv[++i], &end, 0);
      if (*end != '\0' || fill > 0xFF) return Usage("--hob-fill takes a byte value");
      options.core.new_memory_fill = static_cast<uint8_t>(fill);
    } else if (!arg.empty() && arg[0] != '-' && scenario_file.empty()) {
      scenario_file = arg;
    } else {
      return Usage("unexpected argument " + arg);
    }
  }
  if (state_out.empty()) return Usage("--state-out FILE is required");
  if (use_default == !scenario_file.empty())
    return Usage("give either --default or a scenario file");

  try {
    sim::Scenario scenario = sim::DefaultScenario();
    if (!scenario_file.empty()) {
      std::ifstream in(scenario_file);
      if (!in) return Usage("cannot read " + scenario_file);
      scenario = sim::ScenarioFromJson(nlohmann::json::parse(in));
    }
    sim::Machine machine;
    sim::InstallBoard(machine, scenario);
    if (!state_in.empty()) {
      std::ifstream in(state_in);
      if (!in) return Usage("cannot read " + state_in);
      machine.Load(nlohmann::json::parse(in));
    }
    for (const auto& rule : scenario.faults) machine.faults().Add(rule);
    sim::PeiPhase phase(machine, options);
    phase.Run();

    nlohmann::json handoff = phase.ToHandoffJson();
    handoff["faults_fired"] = machine.faults().fired();
    handoff["entry_status"] = sim::StatusName(sim::StatusTo64(phase.entry_status()));
    handoff["gpio_callback_status"] =
        phase.chipset_status()
            ? nlohmann::json(sim::StatusName(sim::StatusTo64(*phase.chipset_status())))
            : nlohmann::json(nullptr);
    std::ofstream out(state_out);
    if (!out) {
      std::cerr << "pei_runner: cannot write " << state_out << "\n";
      return 1;
    }
    out << handoff.dump() << "\n";
    return out.good() ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "pei_runner: " << error.what() << "\n";
    return 1;
  }
}
