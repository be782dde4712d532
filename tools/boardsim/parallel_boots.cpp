#include "tools/boardsim/parallel_boots.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tools/boardsim/guard.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Boots one scenario and writes its report (or what went wrong) to `path`. Runs in the child.
[[noreturn]] void BootInChild(const sim::Scenario& scenario, const BootOptions& options,
                              const std::string& path, pid_t parent) {
  // The parent's signal thread is not here: stop signals end this process, as by default, and so
  // does the end of the parent, however it ends.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) _exit(4);  // the parent ended before the line above
  json result;
  try {
    BoardSession session(scenario, options);
    result = session.Boot().report;
  } catch (const BoardError& error) {
    result = {{"board_error", error.what()}};
  } catch (const std::exception& error) {
    result = {{"error", error.what()}};
  }
  std::ofstream out(path, std::ios::binary);
  out << result.dump();
  out.close();
  // No exit handlers: they belong to the parent's state, copied into this process.
  _exit(out ? 0 : 3);
}

// Boots scenario i with options_of(i).
std::vector<json> BootEachWith(const std::vector<sim::Scenario>& scenarios,
                               const std::function<const BootOptions&(size_t)>& options_of,
                               int jobs);

}  // namespace

int CoreCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

std::vector<json> BootEach(const std::vector<sim::Scenario>& scenarios, const BootOptions& options,
                           int jobs) {
  return BootEachWith(scenarios, [&](size_t) -> const BootOptions& { return options; }, jobs);
}

std::vector<json> BootEach(const std::vector<sim::Scenario>& scenarios,
                           const std::vector<BootOptions>& options, int jobs) {
  if (options.size() != scenarios.size()) {
    throw std::invalid_argument("BootEach: one set of options per scenario");
  }
  return BootEachWith(scenarios, [&](size_t i) -> const BootOptions& { return options[i]; }, jobs);
}

namespace {

std::vector<json> BootEachWith(const std::vector<sim::Scenario>& scenarios,
                               const std::function<const BootOptions&(size_t)>& options_of,
                               int jobs) {
  if (jobs <= 0) jobs = CoreCount();
  ScratchDirectory scratch;
  const std::filesystem::path& dir = scratch.path();
  auto result_path = [&](size_t i) { return (dir / (std::to_string(i) + ".json")).string(); };

  std::map<pid_t, size_t> running;
  std::vector<int> exit_codes(scenarios.size(), -1);
  size_t next = 0;
  auto wait_one = [&] {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) throw std::runtime_error("waitpid failed");
    auto it = running.find(pid);
    if (it == running.end()) return;
    exit_codes[it->second] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    running.erase(it);
  };
  std::cout.flush();
  std::cerr.flush();
  while (next < scenarios.size() || !running.empty()) {
    if (next < scenarios.size() && static_cast<int>(running.size()) < jobs) {
      const pid_t parent = getpid();
      pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("cannot start a boot process");
      if (pid == 0) BootInChild(scenarios[next], options_of(next), result_path(next), parent);
      running[pid] = next++;
      continue;
    }
    wait_one();
  }

  std::vector<json> reports;
  for (size_t i = 0; i < scenarios.size(); i++) {
    std::ifstream in(result_path(i), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (exit_codes[i] != 0 || text.str().empty()) {
      reports.push_back({{"error", "the boot process ended with status " +
                                       std::to_string(exit_codes[i]) + " and no report"}});
    } else {
      reports.push_back(json::parse(text.str()));
    }
  }
  return reports;
}

}  // namespace

}  // namespace boardsim
