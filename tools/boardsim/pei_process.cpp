#include "tools/boardsim/pei_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "sim/devices/hex.h"
#include "tools/boardsim/guard.h"

extern char** environ;

namespace boardsim {
namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Spawns argv[0] with its output in `output_file`; returns the errno of a failed exec, else 0.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::string& output_file, int* exit_code) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& extra : extra_env) {
      if (entry.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0)
        replaced = true;
    }
    if (!replaced) env_strings.push_back(entry);
  }
  for (const auto& extra : extra_env) env_strings.push_back(extra);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The child starts with no signal blocked (boardsim blocks them for its signal thread) and in a
  // process group of its own, so an interrupt at the terminal reaches boardsim, which ends it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid;
  int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return error;
  ChildProcess child(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

std::string FindInPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    auto candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  ScratchDirectory scratch;
  std::string output_file = (scratch.path() / "output").string();
  ProgramRun run;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  int error = Spawn(argv, {}, output_file, &run.exit_code);
  if (error == ENOEXEC) {
    // A 32-bit program on a kernel that cannot run one: through the user-mode emulator. Leak
    // checking needs ptrace, which the emulator lacks.
    std::string qemu = FindInPath("qemu-i386");
    if (qemu.empty()) {
      throw std::runtime_error(program +
                               " cannot run on this kernel and qemu-i386 is missing (install "
                               "qemu-user)");
    }
    argv.insert(argv.begin(), qemu);
    run.emulated = true;
    error = Spawn(argv, {"ASAN_OPTIONS=detect_leaks=0"}, output_file, &run.exit_code);
  }
  if (error != 0) throw std::runtime_error("cannot run " + program + ": " + strerror(error));
  run.output = ReadWhole(output_file);
  return run;
}

PeiHandoff RunPeiRunner(const std::string& runner, const nlohmann::json& scenario,
                        const nlohmann::json* machine_state) {
  ScratchDirectory scratch;
  auto scenario_file = scratch.path() / "scenario.json";
  auto state_file = scratch.path() / "state.json";
  auto handoff_file = scratch.path() / "handoff.json";
  std::ofstream(scenario_file) << scenario.dump();
  std::vector<std::string> args = {scenario_file.string(), "--state-out", handoff_file.string()};
  if (machine_state) {
    std::ofstream(state_file) << machine_state->dump();
    args.insert(args.end(), {"--state-in", state_file.string()});
  }
  ProgramRun run = RunProgram(runner, args);
  if (run.exit_code != 0) {
    throw std::runtime_error("the PEI runner failed (exit status " + std::to_string(run.exit_code) +
                             "):\n" + run.output);
  }
  nlohmann::json handoff;
  try {
    handoff = nlohmann::json::parse(ReadWhole(handoff_file));
  } catch (const nlohmann::json::exception& error) {
    throw std::runtime_error("the PEI runner wrote no readable handoff: " +
                             std::string(error.what()) + "\n" + run.output);
  }
  PeiHandoff out;
  out.machine = handoff.at("machine");
  out.hob_list = sim::UnhexBytes(handoff.value("hob_list", std::string()));
  if (handoff.contains("board_info_ppi") && handoff["board_info_ppi"].is_string()) {
    out.board_info_ppi = sim::UnhexBytes(handoff["board_info_ppi"].get<std::string>());
  }
  out.faults_fired = handoff.value("faults_fired", std::vector<uint32_t>());
  out.emulated = run.emulated;
  return out;
}

}  // namespace boardsim
