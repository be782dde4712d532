#include "tools/boardsim/pei_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include "sim/devices/hex.h"
#include "tools/boardsim/guard.h"

extern char** environ;

namespace boardsim {
namespace {

constexpr int kAboveChildFiles = 16;

// A file in memory that a child reaches as /proc/self/fd/N: nothing is written to disk, and the
// file is gone with the last process that holds it, however boardsim ends.
class MemoryFile {
 public:
  // `child_fd`: the descriptor the file has in the child (see Spawn).
  MemoryFile(const char* name, int child_fd) : child_fd_(child_fd) {
    // Above every child descriptor, so that putting one file in place never overwrites another.
    const int fd = memfd_create(name, MFD_CLOEXEC);
    fd_ = fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, kAboveChildFiles);
    if (fd >= 0) close(fd);
    if (fd_ < 0) {
      throw std::runtime_error(std::string("cannot create an in-memory file: ") + strerror(errno));
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::pair<int, int> dup() const { return {fd_, child_fd_}; }
  std::string child_path() const { return "/proc/self/fd/" + std::to_string(child_fd_); }

  void Write(const std::string& text) const {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = pwrite(fd_, text.data() + done, text.size() - done, done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("in-memory file: ") + strerror(errno));
      done += static_cast<size_t>(n);
    }
  }
  std::string Read() const {
    struct stat info;
    if (fstat(fd_, &info) != 0) return "";
    std::string text(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = pread(fd_, text.data() + done, text.size() - done, done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    text.resize(done);
    return text;
  }

 private:
  int fd_;
  int child_fd_;
};

// Spawns argv[0] with `files` (descriptor here, descriptor in the child) in place; returns the
// errno of a failed exec, else 0.
int Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::vector<std::pair<int, int>>& files, int* exit_code) {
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
  for (const auto& [from, to] : files) posix_spawn_file_actions_adddup2(&actions, from, to);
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

namespace {

// Runs the program with standard output and error in one in-memory file, `inputs` in place.
ProgramRun RunWith(const std::string& program, const std::vector<std::string>& args,
                   std::vector<std::pair<int, int>> files) {
  MemoryFile output("output", STDOUT_FILENO);
  files.push_back(output.dup());
  files.push_back({STDOUT_FILENO, STDERR_FILENO});
  ProgramRun run;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  int error = Spawn(argv, {}, files, &run.exit_code);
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
    error = Spawn(argv, {"ASAN_OPTIONS=detect_leaks=0"}, files, &run.exit_code);
  }
  if (error != 0) throw std::runtime_error("cannot run " + program + ": " + strerror(error));
  run.output = output.Read();
  return run;
}

}  // namespace

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return RunWith(program, args, {});
}

PeiHandoff RunPeiRunner(const std::string& runner, const nlohmann::json& scenario,
                        const nlohmann::json* machine_state) {
  MemoryFile scenario_file("scenario.json", 3), handoff_file("handoff.json", 4),
      state_file("state.json", 5);
  scenario_file.Write(scenario.dump());
  std::vector<std::string> args = {scenario_file.child_path(), "--state-out",
                                   handoff_file.child_path()};
  std::vector<std::pair<int, int>> files = {scenario_file.dup(), handoff_file.dup()};
  if (machine_state) {
    state_file.Write(machine_state->dump());
    args.insert(args.end(), {"--state-in", state_file.child_path()});
    files.push_back(state_file.dup());
  }
  ProgramRun run = RunWith(runner, args, files);
  if (run.exit_code != 0) {
    throw std::runtime_error("the PEI runner failed (exit status " + std::to_string(run.exit_code) +
                             "):\n" + run.output);
  }
  nlohmann::json handoff;
  try {
    handoff = nlohmann::json::parse(handoff_file.Read());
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
