/*
 * Builds the default scenario: member initializers plus one SMI 0x77 run-time event.
 */
#include "sim/scenario.h"

namespace sim {

Scenario DefaultScenario() {
  Scenario scenario;
  scenario.runtime.events = {"smi:0x77"};
  return scenario;
}

}  // namespace sim
