// The PEI phase in its own 32-bit process: the runner builds the board from the scenario (a JSON
// file), optionally restores a machine state over it (a later boot of the same board), runs PEI and
// writes the handoff: {"machine": state, "hob_list": hex, "board_info_ppi": hex|null}.
#ifndef BOARD_TOOLS_BOARDSIM_PEI_PROCESS_H_
#define BOARD_TOOLS_BOARDSIM_PEI_PROCESS_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boardsim {

struct ProgramRun {
  int exit_code = -1;
  std::string output;     // standard output and error, interleaved
  bool emulated = false;  // ran through qemu-i386
};

// Runs a program and waits for it. When the kernel cannot execute it (a 32-bit program on a kernel
// without 32-bit support), runs it through qemu-i386 instead. Throws std::runtime_error when
// neither works.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args);

struct PeiHandoff {
  nlohmann::json machine;
  std::vector<uint8_t> hob_list;
  std::optional<std::vector<uint8_t>> board_info_ppi;
  std::vector<uint32_t> faults_fired;  // calls each fault rule failed in PEI, by rule
  bool emulated = false;
};

// Runs the PEI runner on the scenario and, when given, the machine state to start from; throws
// std::runtime_error with the runner's output when it fails.
PeiHandoff RunPeiRunner(const std::string& runner, const nlohmann::json& scenario,
                        const nlohmann::json* machine_state);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_PEI_PROCESS_H_
