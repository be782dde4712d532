// One board and its boots: the board a scenario describes, booted as firmware boots it. PEI runs as
// 32-bit code in the PEI runner (a child process, through qemu-i386 where this kernel cannot run
// 32-bit programs); its handoff (machine state and HOB list) is restored here for DXE: the platform
// protocols present at start, the DXE drivers in the scenario's order, the protocols arriving
// later, hwmon_smm's second pass in SMM, ready-to-boot (and legacy boot), then the run-time events.
//
// Each boot ends with its report: one JSON document (the keys of `boardsim --json`) gathered while
// the firmware core and the providers still hold what the modules handed them.
#ifndef BOARD_TOOLS_BOARDSIM_BOOT_H_
#define BOARD_TOOLS_BOARDSIM_BOOT_H_

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/machine.h"
#include "sim/emu/coverage.h"
#include "sim/scenario.h"
#include "tools/boardsim/facts.h"

namespace boardsim {

class GdbServer;

struct BootOptions {
  bool trace = true;         // keep the access and service trace (benchmarks turn it off)
  bool trace_lines = false;  // hand the trace back as JSON lines (for a trace file)
  bool timeline = false;     // hand the boot back as a timeline (Chrome trace-event format)
  std::string pei_runner;  // the PEI runner; empty: $BOARDSIM_PEI_RUNNER, else next to this program
  // Directory of the EFI images (<module>.efi): the X64 drivers run from it under emulation. Empty:
  // the host-built modules run instead.
  std::string firmware_dir;
  std::string
      vars_dir;  // efivarfs directory: loaded over the scenario's store, saved after each boot
  // Setup keys the scenario file or --set gave, key -> where. With a "Setup" loaded from vars_dir,
  // setup.bytes.N apply on top of it; the other setup keys cannot and are refused.
  std::map<std::string, std::string> setup_keys;
  // The trace as JSON lines (a "boot" line, then the entries, polls folded), written as the boot
  // runs. When the whole trace is not kept, only the entries the report reads stay in memory.
  std::FILE* trace_file = nullptr;
  bool keep_whole_trace = true;
  // False: the boot ends without its report (benchmarks read the phases' times only).
  bool build_report = true;
  // How many software SMIs and SMBus transactions the report lists one by one (the rest it counts).
  size_t listed_smis = kListedSmis;
  size_t listed_transactions = kListedSmbusTransactions;
  // Instructions per call into an emulated image; 0: the scenario's emulation.instruction_budget.
  uint64_t instruction_budget = 0;
  // gdb follows the boot of the EFI images through this server (one boot).
  GdbServer* gdb = nullptr;
  // Count the blocks of the EFI images that run (BootOutcome::coverage).
  bool coverage = false;
};

struct BootOutcome {
  nlohmann::json report;    // the keys of --json
  std::string trace_lines;  // JSON lines, polls folded (when tracing)
  nlohmann::json timeline;  // trace-event document (when asked for)
  std::vector<uint8_t>
      smbios_dump;  // entry point at 0, table at 0x20; empty when there is no table
  bool trace_write_failed = false;  // a write to BootOptions::trace_file failed
  std::vector<PhaseSpan> phases;    // virtual, host and CPU time of each phase
  sim::emu::CoverageData coverage;  // with BootOptions::coverage: the blocks that ran, up to a fault
};

// A scenario value the board cannot be built from, found when building it.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input the session refuses when it starts: a variable directory whose files the store cannot take
// back unchanged, setup keys that cannot apply to the "Setup" stored there.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A boot that ended in a fault of an image (or of the core serving it): what() names the fault,
// outcome() holds what the boot did up to it (its report carries the fault under "fault"; the
// trace and timeline end where it happened).
class BootFault : public std::runtime_error {
 public:
  BootFault(const std::string& what, std::shared_ptr<BootOutcome> outcome)
      : std::runtime_error(what), outcome_(std::move(outcome)) {}
  BootOutcome& outcome() const { return *outcome_; }

 private:
  std::shared_ptr<BootOutcome> outcome_;  // shared: an exception is copied
};

class BoardSession {
 public:
  // Builds the board (throws BoardError for a scenario the board cannot take) and loads the
  // variable directory, if any.
  BoardSession(sim::Scenario scenario, BootOptions options);
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  // The next boot over the same board and store, from power-on to the last run-time event. Throws
  // BootFault when an image faults.
  BootOutcome Boot();

  sim::Machine& machine() { return *machine_; }
  // The report's "variable_store": the directory (or null), and where "Setup" came from in boot N.
  nlohmann::json VariableStoreReport(int boot) const;
  const sim::Scenario& scenario() const { return scenario_; }

 private:
  sim::Scenario scenario_;
  BootOptions options_;
  // Between boots: the machine as a reset leaves it (see boot.cpp).
  void PowerCycle();

  std::unique_ptr<sim::Machine> machine_;
  int boots_ = 0;
  bool board_changed_ = false;  // the board is no longer what the scenario alone builds
  bool setup_from_directory_ = false;  // the store directory held "Setup" when it was loaded
  std::string setup_bytes_applied_;    // setup.bytes offsets written over that "Setup"
};

// SHA-256 of a file, in hex ("" when it cannot be read).
std::string FileSha256(const std::string& path);

// Where the PEI runner is: the option, $BOARDSIM_PEI_RUNNER, or "pei_runner" next to this program;
// empty when there is none.
std::string FindPeiRunner(const std::string& option);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_BOOT_H_
