/*
 * Carries out the signal guard declared in guard.h. The guarded signals are blocked in the calling
 * thread, so threads started after it inherit the mask, and one detached thread takes them with
 * sigwait. The guard classes add and remove entries in shared sets under one mutex, so that thread
 * sees what is live when a signal comes. On exit it first takes the critical-section lock, then
 * ends and reaps the registered children, removes the registered paths and calls _exit.
 */
#include "tools/boardsim/guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace boardsim {
namespace {

std::mutex g_lists;  // guards the two sets and g_deferred
// Multisets: two live objects may register the same path or pid, and each destructor removes a
// single entry, so the other registration stays.
std::multiset<std::string> g_paths;
std::multiset<pid_t> g_children;
int g_deferred = 0;
std::atomic<int> g_stop_signal{0};  // the signal that asked a deferred stop, 0 when none
// Recursive, so critical sections can nest in one thread.
std::recursive_mutex g_critical;  // held by critical sections; the exit takes it first

sigset_t GuardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void ExitOnSignal(int signal) {
  // Taken before g_lists, and while holding g_critical this thread never waits for anything else,
  // so a section in progress finishes before the children are killed or the paths removed.
  g_critical.lock();  // held until the process ends: no save starts or is cut short
  std::lock_guard<std::mutex> lists(g_lists);
  for (pid_t child : g_children) {
    kill(child, SIGTERM);
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const auto& path : g_paths) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  _exit(128 + signal);
}

void WaitForSignals() {
  const sigset_t set = GuardedSignals();
  for (;;) {
    int signal = 0;
    // A failed sigwait is retried.
    if (sigwait(&set, &signal) != 0) continue;
    {
      std::lock_guard<std::mutex> lists(g_lists);
      // SIGHUP is never deferred. The first SIGINT or SIGTERM under a DeferredStop is only
      // recorded, and a later one fails the exchange and falls through to the exit.
      if (g_deferred > 0 && signal != SIGHUP) {
        int none = 0;
        if (g_stop_signal.compare_exchange_strong(none, signal)) continue;
        // A second signal while deferred: the user means it.
      }
    }
    ExitOnSignal(signal);
  }
}

}  // namespace

void InstallSignalGuard() {
  const sigset_t set = GuardedSignals();
  // The signal thread is created after the mask is set, so it inherits the block, which sigwait
  // needs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitForSignals).detach();
}

CleanupPath::CleanupPath(std::string path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> lists(g_lists);
  g_paths.insert(path_);
}

CleanupPath::~CleanupPath() {
  std::lock_guard<std::mutex> lists(g_lists);
  // The constructor inserted this path, so find always hits an entry.
  g_paths.erase(g_paths.find(path_));
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid) {
  std::lock_guard<std::mutex> lists(g_lists);
  g_children.insert(pid_);
}

ChildProcess::~ChildProcess() {
  std::lock_guard<std::mutex> lists(g_lists);
  g_children.erase(g_children.find(pid_));
}

CriticalSection::CriticalSection() { g_critical.lock(); }
CriticalSection::~CriticalSection() { g_critical.unlock(); }

DeferredStop::DeferredStop() {
  std::lock_guard<std::mutex> lists(g_lists);
  g_deferred++;
}

DeferredStop::~DeferredStop() {
  std::lock_guard<std::mutex> lists(g_lists);
  g_deferred--;
}

bool StopRequested() { return g_stop_signal.load() != 0; }
int StopSignal() { return g_stop_signal.load(); }

}  // namespace boardsim
