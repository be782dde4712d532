// What one boot did, gathered from the board, the trace and the platform providers into the report
// document (the keys of `boardsim --json`).
#ifndef BOARD_TOOLS_BOARDSIM_FACTS_H_
#define BOARD_TOOLS_BOARDSIM_FACTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/efi/efi_base.h"
#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/devices/smbus_bus.h"
#include "sim/platform/codec_verb_provider.h"
#include "sim/platform/config_item_provider.h"
#include "sim/scenario.h"

namespace boardsim {

struct PhaseSpan {
  std::string name;  // "pei", "dxe", "ready_to_boot", "runtime"
  sim::Time virtual_start = 0;
  sim::Time virtual_end = 0;
  double host_ms = 0;
  double cpu_ms = 0;  // process CPU time (not in the report: benchmarks read it)
  size_t first_entry = 0;  // the phase's trace entries: [first_entry, end_entry)
  size_t end_entry = 0;
};

struct DriverRun {
  std::string module;
  std::string status;  // the entry point's status
  bool started = false;
};

// The report lists this many SMBus transactions and software SMIs one by one, in order; those after
// them are counted in groups (see Unlisted*), so a run of any length keeps a bounded report.
constexpr size_t kListedSmbusTransactions = 5000;
constexpr size_t kListedSmis = 1000;

// SMBus transactions after the listed ones, counted by phase, device, operation and path.
struct UnlistedTransactions {
  struct Key {
    std::string phase;
    uint8_t address = 0;
    int operation = 0;
    std::string via;
    auto operator<=>(const Key&) const = default;
  };
  struct Count {
    size_t count = 0;
    size_t unanswered = 0;
    size_t pec = 0;
  };
  std::map<Key, Count> groups;
  size_t count = 0;

  void Add(const std::string& phase, const sim::SmbusTransaction& t);
};

// Software SMIs after the listed ones, counted by command, raiser, phase and handlers.
struct UnlistedSmis {
  struct Key {
    uint64_t command = 0;
    std::string raised_by;
    std::string phase;
    std::vector<std::string> handlers;
    auto operator<=>(const Key&) const = default;
  };
  struct Count {
    size_t count = 0;
    double longest_us = 0;
    double total_us = 0;
    size_t over_100_us = 0;
  };
  std::map<Key, Count> groups;
  size_t count = 0;

  void Add(Key key, double virtual_us);
};

// Where the handlers of each listed software SMI waited: from each of their entries that reads the
// SMBus host controller's status or the delay port (a poll, and the pause between polls) to their
// next entry, merged into runs. Fed every entry of the boot in order (the trace need not be kept);
// SMIs are counted as the report lists them, from their SoftwareSmi event over the SMM entries
// right after it.
class SmiWaits {
 public:
  using Run = std::pair<sim::Time, sim::Time>;  // [start, end) in virtual ns
  explicit SmiWaits(size_t listed = kListedSmis) : listed_(listed) {}
  void Add(const sim::TraceEntry& entry);
  // Per listed SMI, in order.
  const std::vector<std::vector<Run>>& runs() const { return runs_; }

 private:
  size_t listed_;
  std::vector<std::vector<Run>> runs_;
  bool open_ = false;                    // the entries belong to the last SMI of runs_
  std::optional<sim::Time> poll_since_;  // the SMI's latest entry is a poll, made then
};

// Facts the boot itself collects (the rest is read from the board when the report is built).
// A module that ran in this boot: which file, of which kind, and where it lay.
struct ModuleFact {
  std::string kind;  // "efi" or "host"
  std::string path;
  std::string sha256;
  std::optional<uint64_t> load_address;        // unknown for a module run in another process
  std::optional<uint64_t> smram_load_address;  // the SMM base protocol's second copy
};

struct BootFacts {
  int boot = 1;
  std::vector<std::string> missing;  // pieces that did not run, and why
  std::vector<PhaseSpan> phases;

  std::map<uint16_t, uint32_t> gpio_before;  // port -> value before PEI
  uint16_t chipset_before = 0;
  uint16_t pm1_before = 0;

  bool pei_ran = false;
  bool pei_emulated = false;
  std::vector<uint8_t> hob_list;
  std::optional<std::vector<uint8_t>> board_info_ppi;
  std::optional<std::vector<uint8_t>> setup_before_dxe;
  std::optional<std::vector<uint8_t>> setup_stored;

  std::vector<DriverRun> drivers;
  // Arrivals after board_dxe started whose notification forwards to a hook action.
  std::vector<std::string> board_dxe_forwarding_arrivals;
  nlohmann::json smbus_registers_before;  // SmbusRegisterGrids at power-on
  std::optional<uint32_t> hwmon_selected_hook;  // read from hwmon_smm's SMRAM copy
  // Why SelectedHook could not be read when hwmon_smm has an SMRAM copy (empty: it was read, or
  // there is no copy).
  std::string hwmon_hook_unknown;
  // The run-time events as they ran: the event, its virtual time, and what the report should say
  // of it (an SMI raised while another agent held the SMBus controller).
  struct RuntimeEvent {
    std::string event;
    sim::Time time = 0;
    std::string note;
  };
  std::vector<RuntimeEvent> runtime_events;
  std::vector<uint64_t> smm_base_callback_results;
  std::vector<uint64_t> registrar_a_results;
  std::vector<uint64_t> registrar_b_results;

  std::vector<sim::ConfigItemCall> config_item_writes;
  std::vector<sim::CodecTableSent> codec_tables;
  size_t codec_requests = 0;
  size_t config_item_calls = 0;
  size_t setup_action_calls = 0;
  size_t pool_blocks_outstanding = 0;
  uint32_t chipset_writes_before = 0;
  std::map<std::string, ModuleFact> modules;
  size_t listed_transactions = kListedSmbusTransactions;
  size_t listed_smis = kListedSmis;
  UnlistedTransactions unlisted_transactions;
  UnlistedSmis unlisted_smis;
  SmiWaits smi_waits;
};

// The name of image `index` of the trace, "?" for an index it does not hold.
const std::string& ImageName(const sim::Trace& trace, uint16_t index);

// The bytes of a hex string of the report (a non-string gives none).
std::vector<uint8_t> ReportBytes(const nlohmann::json& hex);

// The thirteen GPIO registers by port, as firmware reads them (inputs applied).
std::map<uint16_t, uint32_t> GpioRegisters(const sim::GpioBlock& gpio);

// The data of the first GUID HOB of that name in a HOB list (after its 24-byte header, padding
// included), or nullopt. `ordinal`, when given, receives how many GUID HOBs come before it.
std::optional<std::vector<uint8_t>> FindGuidHob(const std::vector<uint8_t>& hob_list,
                                                const EFI_GUID& name, size_t* ordinal = nullptr);

// "0x1A" style text of a number, with at least `digits` hex digits.
std::string HexNumber(uint64_t value, int digits = 0);

// The report document of one boot.
nlohmann::json BuildReport(sim::Machine& machine, const sim::BoardDevices& board,
                           const sim::Scenario& scenario, const BootFacts& facts);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_FACTS_H_
