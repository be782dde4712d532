// Fuzz target for scenario files: any text is either refused with a ScenarioError or loaded, and a
// loaded scenario printed as TOML loads back to the same scenario.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/scenario_json.h"
#include "tools/boardsim/scenario_toml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  boardsim::ScenarioLoader loader;
  try {
    loader.LoadText(text, "fuzz.toml", "/nonexistent");
    loader.Finish();
  } catch (const boardsim::ScenarioError&) {
    return 0;
  }
  std::string printed = boardsim::ScenarioToToml(loader.scenario());
  boardsim::ScenarioLoader again;
  try {
    again.LoadText(printed, "printed.toml", "/nonexistent");
    if (sim::ScenarioToJson(again.Finish()) != sim::ScenarioToJson(loader.scenario())) std::abort();
  } catch (const boardsim::ScenarioError&) {
    std::abort();  // the printed form of a good scenario must load
  }
  return 0;
}
