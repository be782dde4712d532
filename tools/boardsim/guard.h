// How boardsim ends on SIGINT, SIGTERM and SIGHUP. The signals are blocked in every thread and taken
// by one thread of their own, which removes the temporary files and ends the child process
// registered here, waits for a critical section (a save of the variable store) to finish, and exits
// with status 128 + the signal. While a stop is deferred (a benchmark), a signal only asks the
// work to stop at its next convenient point.
#ifndef BOARD_TOOLS_BOARDSIM_GUARD_H_
#define BOARD_TOOLS_BOARDSIM_GUARD_H_

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace boardsim {

// Call once, before any other thread starts. Without it the classes below only keep their lists.
void InstallSignalGuard();

// A path removed (with everything under it) when boardsim ends on a signal while the object lives.
class CleanupPath {
 public:
  explicit CleanupPath(std::string path);
  ~CleanupPath();
  CleanupPath(const CleanupPath&) = delete;
  CleanupPath& operator=(const CleanupPath&) = delete;

 private:
  std::string path_;
};

// A child process ended (SIGTERM, then reaped) when boardsim ends on a signal while it runs.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  pid_t pid_;
};

// Work a signal does not cut short: the exit waits until the object ends.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
};

// While one lives, SIGINT and SIGTERM set StopRequested() instead of ending the process.
class DeferredStop {
 public:
  DeferredStop();
  ~DeferredStop();
  DeferredStop(const DeferredStop&) = delete;
  DeferredStop& operator=(const DeferredStop&) = delete;
};
bool StopRequested();
// The signal that asked for the stop (SIGINT, SIGTERM), 0 when none did: a run that stopped early
// ends with status 128 + it, as one ended by the signal would.
int StopSignal();

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_GUARD_H_
