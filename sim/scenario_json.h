// The scenario as JSON, with the keys and checks of the scenario files (sim/scenario_schema.h): the
// 64-bit tool hands the scenario to the 32-bit PEI runner this way, and reports print it. Numbers
// are JSON numbers and map keys decimal strings ("209"); ScenarioFromJson also accepts hex ("0x0A").
#ifndef BOARD_SIM_SCENARIO_JSON_H_
#define BOARD_SIM_SCENARIO_JSON_H_

#include <nlohmann/json.hpp>

#include "sim/scenario.h"

namespace sim {

nlohmann::json ScenarioToJson(const Scenario& scenario);
// Missing keys keep the default scenario's values. Throws std::invalid_argument naming the key when
// a key is unknown or a value is one a scenario file could not hold.
Scenario ScenarioFromJson(const nlohmann::json& json);

}  // namespace sim

#endif  // BOARD_SIM_SCENARIO_JSON_H_
