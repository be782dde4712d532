// The scenario as JSON, with the same key names as the scenario files: the 64-bit tool hands the
// scenario to the 32-bit PEI runner this way, and reports print it. Map keys are decimal strings
// ("209"); ScenarioFromJson also accepts hex ("0x0A").
#ifndef BOARD_SIM_SCENARIO_JSON_H_
#define BOARD_SIM_SCENARIO_JSON_H_

#include <nlohmann/json.hpp>

#include "sim/scenario.h"

namespace sim {

nlohmann::json ScenarioToJson(const Scenario& scenario);
// Missing keys keep the default scenario's values. Throws std::invalid_argument naming the key when
// a value has the wrong type or does not fit its field.
Scenario ScenarioFromJson(const nlohmann::json& json);

}  // namespace sim

#endif  // BOARD_SIM_SCENARIO_JSON_H_
