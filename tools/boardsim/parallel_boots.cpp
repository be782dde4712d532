#include "tools/boardsim/parallel_boots.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tools/boardsim/guard.h"

namespace boardsim {
namespace {

using nlohmann::json;

constexpr uint64_t kNoTask = ~uint64_t{0};  // tells a worker to end
constexpr int kStopCheckMs = 100;            // how often a wait for results looks for a stop
constexpr std::chrono::seconds kStuckAfter{10};  // no CPU used by a busy worker for this long

bool WriteFull(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadFull(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

json RunTask(const BootTask& task, size_t index) {
  try {
    return task(index);
  } catch (const BoardError& error) {
    return {{"board_error", error.what()}};
  } catch (const std::exception& error) {
    return {{"error", error.what()}};
  }
}

// The worker's loop: a task index in, its result (length, then JSON text) out, until told to end.
[[noreturn]] void WorkerMain(int tasks, int results, pid_t parent, const BootTask& task) {
  // The parent's signal thread is not here: stop signals end this process, as by default, and so
  // does the end of the parent, however it ends.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(4);  // the parent ended before the line above
  for (;;) {
    uint64_t index = 0;
    if (!ReadFull(tasks, &index, sizeof(index)) || index == kNoTask) _exit(0);
    const std::string text = RunTask(task, index).dump();
    const uint64_t header[2] = {index, text.size()};
    if (!WriteFull(results, header, sizeof(header)) ||
        !WriteFull(results, text.data(), text.size())) {
      _exit(3);
    }
  }
}

struct Worker {
  pid_t pid = -1;
  int tasks = -1;    // parent writes
  int results = -1;  // parent reads
  uint64_t busy = kNoTask;
  std::unique_ptr<ChildProcess> guard;
  // Progress of the busy task: the CPU time of the worker and its children when last seen to
  // grow, and when that was; `stuck` once it was ended for making none.
  uint64_t cpu_ticks = 0;
  std::chrono::steady_clock::time_point progressed;
  bool stuck = false;
};

// CPU time (clock ticks) used so far by a process and the processes under it; 0 when it is gone.
uint64_t TreeCpuTicks(pid_t pid, int depth = 0) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; i <= 17 && fields >> field; i++) {
    if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);  // utime stime cutime cstime
  }
  if (depth < 4) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    for (pid_t child; children >> child;) ticks += TreeCpuTicks(child, depth + 1);
  }
  return ticks;
}

Worker StartWorker(const BootTask& task, const std::vector<Worker>& others) {
  int to_worker[2], from_worker[2];
  if (pipe2(to_worker, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (pipe2(from_worker, O_CLOEXEC) != 0) {
    close(to_worker[0]);
    close(to_worker[1]);
    throw std::runtime_error("cannot make a pipe");
  }
  std::cout.flush();
  std::cerr.flush();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot start a boot process");
  if (pid == 0) {
    close(to_worker[1]);
    close(from_worker[0]);
    // The other workers' pipe ends belong to the parent: without them here, a worker's death
    // shows at once as the end of its result pipe.
    for (const Worker& w : others) {
      close(w.tasks);
      close(w.results);
    }
    WorkerMain(to_worker[0], from_worker[1], parent, task);
  }
  close(to_worker[0]);
  close(from_worker[1]);
  Worker w;
  w.pid = pid;
  w.tasks = to_worker[1];
  w.results = from_worker[0];
  w.guard = std::make_unique<ChildProcess>(pid);
  return w;
}

void StopWorker(Worker& w) {
  if (w.tasks >= 0) close(w.tasks);  // the worker reads the end of its task pipe and exits
  if (w.results >= 0) close(w.results);
  w.tasks = w.results = -1;
  int status = 0;
  if (w.pid > 0) {
    if (w.busy != kNoTask) kill(w.pid, SIGKILL);
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  w.pid = -1;
  w.guard.reset();  // after the reap: the guard's own SIGTERM finds nothing
}

// Boots scenario i with options_of(i), adding the blocks each ran to `coverage` (when not null).
std::vector<json> BootEachWith(const std::vector<sim::Scenario>& scenarios,
                               const std::function<const BootOptions&(size_t)>& options_of,
                               int jobs, sim::emu::CoverageData* coverage);

}  // namespace

int CoreCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

void RunInWorkers(size_t count, const BootTask& task, const BootResult& result, int jobs) {
  if (count == 0) return;
  if (jobs <= 0) jobs = CoreCount();
  if (static_cast<size_t>(jobs) > count) jobs = static_cast<int>(count);
  // A worker that dies makes its pipe's write end fail; that is seen as its end, not a signal.
  signal(SIGPIPE, SIG_IGN);
  std::vector<Worker> workers;
  size_t next = 0, done = 0;
  auto assign = [&](Worker& w) {
    if (next >= count) return;
    const uint64_t index = next++;
    w.busy = index;
    w.cpu_ticks = TreeCpuTicks(w.pid);
    w.progressed = std::chrono::steady_clock::now();
    WriteFull(w.tasks, &index, sizeof(index));  // a dead worker shows on its result pipe
  };
  try {
    for (int i = 0; i < jobs; i++) {
      workers.push_back(StartWorker(task, workers));
      assign(workers.back());
    }
    while (done < count) {
      // A stop the caller defers (Ctrl-C in a sweep) ends the work here: the tasks running are
      // dropped, those finished stay with the caller.
      if (StopRequested()) break;
      std::vector<pollfd> fds;
      for (const Worker& w : workers) fds.push_back({w.results, POLLIN, 0});
      const int ready = poll(fds.data(), fds.size(), kStopCheckMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll failed");
      }
      // A worker that uses no CPU for a while (stopped, or blocked for good) never answers: it
      // is ended, and its end is taken below as a death.
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < workers.size(); i++) {
        Worker& w = workers[i];
        if (fds[i].revents != 0 || w.busy == kNoTask || w.stuck) continue;
        const uint64_t ticks = TreeCpuTicks(w.pid);
        if (ticks != w.cpu_ticks) {
          w.cpu_ticks = ticks;
          w.progressed = now;
        } else if (now - w.progressed > kStuckAfter) {
          w.stuck = true;
          kill(w.pid, SIGKILL);
        }
      }
      for (size_t i = 0; i < workers.size(); i++) {
        if (fds[i].revents == 0) continue;
        Worker& w = workers[i];
        uint64_t header[2] = {};
        std::string text;
        bool ok = ReadFull(w.results, header, sizeof(header)) && header[0] == w.busy;
        if (ok) {
          text.resize(header[1]);
          ok = ReadFull(w.results, text.data(), text.size());
        }
        if (!ok) {
          // The worker died: its task fails, another worker takes its place.
          const uint64_t lost = w.busy;
          kill(w.pid, SIGKILL);
          int status = 0;
          while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
          }
          const std::string how =
              w.stuck ? "made no progress for " + std::to_string(kStuckAfter.count()) +
                            " s (stopped, or blocked for good), so it was ended,"
              : WIFSIGNALED(status)
                                      ? "was killed by signal " + std::to_string(WTERMSIG(status))
                                      : "ended with status " +
                                            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                                             : -1);
          close(w.tasks);
          close(w.results);
          w.tasks = w.results = -1;
          w.pid = -1;
          w.busy = kNoTask;
          w.guard.reset();
          // Ctrl-C at a terminal reaches the workers too: one that a stop signal ended takes no
          // task down with it when the parent stops as well (its signal thread may see the signal
          // a moment later).
          const bool was_stuck = w.stuck;
          w.stuck = false;
          if (!was_stuck && WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) {
            for (int wait = 0; wait < 10 && !StopRequested(); wait++) usleep(10000);
            if (StopRequested()) break;
          }
          if (lost != kNoTask) {
            done++;
            result(lost, {{"error", "the boot process " + how + " and gave no report"}});
          }
          std::vector<Worker> others;
          for (Worker& o : workers) {
            if (&o == &w || o.pid <= 0) continue;
            Worker pipes;  // only the pipe ends, for the new worker to close
            pipes.tasks = o.tasks;
            pipes.results = o.results;
            others.push_back(std::move(pipes));
          }
          if (next < count) {
            w = StartWorker(task, others);
            assign(w);
          }
          continue;
        }
        const uint64_t index = w.busy;
        w.busy = kNoTask;
        assign(w);
        done++;
        result(index, json::parse(text));
      }
      if (StopRequested()) break;
      // Workers with nothing left to do end now.
      for (Worker& w : workers) {
        if (w.pid > 0 && w.busy == kNoTask) StopWorker(w);
      }
      std::erase_if(workers, [](const Worker& w) { return w.pid < 0; });
    }
  } catch (...) {
    for (Worker& w : workers) {
      if (w.pid > 0) {
        w.busy = 1;  // killed, not asked
        StopWorker(w);
      }
    }
    throw;
  }
  for (Worker& w : workers) StopWorker(w);  // a busy one (after a stop) is killed
}

json BootReport(const sim::Scenario& scenario, const BootOptions& options,
                sim::emu::CoverageData* coverage) {
  return RunTask(
      [&](size_t) {
        BootOptions counted = options;
        counted.coverage = coverage != nullptr;
        BoardSession session(scenario, counted);
        try {
          BootOutcome outcome = session.Boot();
          if (coverage) sim::emu::MergeCoverage(*coverage, outcome.coverage);
          return outcome.report;
        } catch (const BootFault& fault) {
          if (coverage) sim::emu::MergeCoverage(*coverage, fault.outcome().coverage);
          throw;
        }
      },
      0);
}

std::vector<json> BootEach(const std::vector<sim::Scenario>& scenarios, const BootOptions& options,
                           int jobs, sim::emu::CoverageData* coverage) {
  return BootEachWith(
      scenarios, [&](size_t) -> const BootOptions& { return options; }, jobs, coverage);
}

std::vector<json> BootEach(const std::vector<sim::Scenario>& scenarios,
                           const std::vector<BootOptions>& options, int jobs,
                           sim::emu::CoverageData* coverage) {
  if (options.size() != scenarios.size()) {
    throw std::invalid_argument("BootEach: one set of options per scenario");
  }
  return BootEachWith(
      scenarios, [&](size_t i) -> const BootOptions& { return options[i]; }, jobs, coverage);
}

namespace {

std::vector<json> BootEachWith(const std::vector<sim::Scenario>& scenarios,
                               const std::function<const BootOptions&(size_t)>& options_of,
                               int jobs, sim::emu::CoverageData* coverage) {
  std::vector<json> reports(scenarios.size());
  RunInWorkers(
      scenarios.size(),
      [&](size_t i) -> json {
        // The worker's blocks travel back with the report; the parent adds them up.
        sim::emu::CoverageData counted;
        json report = BootReport(scenarios[i], options_of(i), coverage ? &counted : nullptr);
        if (!coverage) return report;
        return {{"report", std::move(report)}, {"coverage", sim::emu::CoverageToJson(counted)}};
      },
      [&](size_t i, json result) {
        if (coverage && result.contains("coverage")) {
          sim::emu::MergeCoverage(*coverage, sim::emu::CoverageFromJson(result["coverage"]));
          result = std::move(result["report"]);
        }
        reports[i] = std::move(result);
      },
      jobs);
  return reports;
}

}  // namespace

}  // namespace boardsim
