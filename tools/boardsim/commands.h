// The commands of boardsim besides a plain boot: `boardsim diff` and `boardsim sweep`. Each takes
// the arguments after its name and returns the exit status.
#ifndef BOARD_TOOLS_BOARDSIM_COMMANDS_H_
#define BOARD_TOOLS_BOARDSIM_COMMANDS_H_

#include <string>
#include <vector>

#include "sim/scenario.h"

namespace boardsim {

// A scenario file ("default", or empty: the board as shipped) with overrides on top; `source` gets
// the words that name it ("the board as shipped, --set setup.bytes.209=1"). Throws ScenarioError.
sim::Scenario LoadScenario(const std::string& file, const std::vector<std::string>& overrides,
                           std::string* source);

// boardsim diff A B [--set KEY=VALUE]... [--json]: 0 when the boots agree, 1 when they differ, 2 on
// a bad scenario.
int RunDiffCommand(int argc, char** argv);

// boardsim sweep KEY VALUES... [--value V] [--scenario FILE] [--set KEY=VALUE]... [--json]
int RunSweepCommand(int argc, char** argv);

// "0..3" -> 0 1 2 3 (decimal or 0x hex, inclusive), "1,5" -> 1 5, anything else as it is.
// Throws std::invalid_argument for a range that runs backwards, for more than 100000 values in all
// (counted before any is kept), and for no value at all ("", ",,,").
std::vector<std::string> ExpandValues(const std::vector<std::string>& tokens);
size_t CountValues(const std::vector<std::string>& tokens);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_COMMANDS_H_
