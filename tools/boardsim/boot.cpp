#include "tools/boardsim/boot.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "common/setup_record.h"
#include "sim/core/image.h"
#include "sim/core/input_file.h"
#include "sim/core/profile.h"
#include "sim/core/image_fault.h"
#include "sim/devices/board.h"
#include "sim/dxe/dxe_core.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/linker_map.h"
#include "sim/emu/pei_image_memory.h"
#include "sim/emu/reuse.h"
#include "sim/pei/pei_phase.h"
#include "tools/boardsim/gdb_server.h"
#include "sim/emu/sha256.h"
#include "sim/platform/platform_providers.h"
#include "sim/platform/smbus_hc_protocol.h"
#include "sim/scenario_json.h"
#include "sim/smm/registrar.h"
#include "sim/smm/smbios_table.h"
#include "sim/smm/smm_core.h"
#include "tools/boardsim/bus_view.h"
#include "tools/boardsim/facts.h"
#include "tools/boardsim/guard.h"
#include "tools/boardsim/pei_process.h"
#include "tools/boardsim/timeline.h"
#include "tools/boardsim/trace_lines.h"
#include "tools/boardsim/trace_stream.h"

namespace boardsim {
namespace {

using nlohmann::json;
using sim::Time;

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

std::optional<std::vector<uint8_t>> StoredSetup(const sim::VariableStore& store) {
  auto variable = store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  if (!variable) return std::nullopt;
  return variable->data;
}

// The user's setup keys over a "Setup" loaded from a variable directory: single bytes are written
// into the stored record; keys that would build another record are refused. Returns the offsets
// applied, for the report ("209, 210"; empty when none).
std::string ApplySetupKeys(sim::VariableStore& store, const std::string& file,
                           const sim::Scenario& scenario,
                           const std::map<std::string, std::string>& keys) {
  sim::Variable setup = *store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid);
  const std::string bytes_prefix = "setup.bytes.";
  const sim::Scenario::Setup& given = scenario.setup;
  // Keys that agree with the stored record (a scenario printed in full) change nothing.
  const std::map<std::string, bool> agrees = {
      {"setup.bytes", true},
      {"setup.present", given.present},
      {"setup.size", given.size == setup.data.size()},
      {"setup.fill", given.fill == sim::DefaultScenario().setup.fill},
      {"setup.file", given.file.empty()}};
  std::string applied;
  for (const auto& [key, where] : keys) {
    if (auto it = agrees.find(key); it != agrees.end() && it->second) continue;
    if (key.rfind(bytes_prefix, 0) != 0) {
      throw InputError(where + ": " + key + ": \"Setup\" comes from " + file +
                       " (--vars); only setup.bytes apply on top of a stored record");
    }
    size_t offset = std::stoul(key.substr(bytes_prefix.size()));
    if (offset >= setup.data.size()) {
      throw InputError(where + ": " + key + ": offset " + std::to_string(offset) +
                       " lies beyond the " + std::to_string(setup.data.size()) +
                       "-byte record stored in " + file);
    }
    applied += (applied.empty() ? "" : ", ") + std::to_string(offset);
  }
  // All keys checked: now the bytes go into the record.
  for (const auto& [offset, value] : scenario.setup.bytes) {
    if (keys.count(bytes_prefix + std::to_string(offset))) setup.data[offset] = value;
  }
  store.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, setup.attributes, std::move(setup.data));
  return applied;
}

// Virtual and host time of the phases of one boot.
class PhaseClock {
 public:
  // `stream`, when there is one, gets the phase marks for the trace file.
  PhaseClock(sim::Machine& machine, TraceStream* stream, GdbServer* gdb)
      : machine_(machine), stream_(stream), gdb_(gdb) {}
  void Start(const std::string& name) {
    Stop();
    if (gdb_) gdb_->SetPhase(name);
    current_ = Phase{name,          machine_.now(), machine_.now(), std::chrono::steady_clock::now(),
                     {},            ProcessCpuMs(), 0,              machine_.trace().count(),
                     0};
    if (stream_) stream_->BeginPhase(name, machine_.now());
  }
  void Stop() {
    if (!current_) return;
    current_->virtual_end = machine_.now();
    current_->end_entry = machine_.trace().count();
    if (stream_) stream_->EndPhase(current_->virtual_end);
    current_->host_end = std::chrono::steady_clock::now();
    current_->cpu_end = ProcessCpuMs();
    phases_.push_back(*current_);
    current_.reset();
  }
  // The phase a time falls in, as the report names it (see PhaseAt in the report): the phases so
  // far, the current one up to now.
  std::string PhaseOf(Time time) const {
    for (const auto& p : phases_) {
      if (time >= p.virtual_start && time <= p.virtual_end) return p.name;
    }
    if (current_ && time >= current_->virtual_start && time <= machine_.now()) return current_->name;
    const Phase* first = !phases_.empty() ? &phases_.front() : current_ ? &*current_ : nullptr;
    return !first || time < first->virtual_start ? "before" : "after";
  }
  std::vector<PhaseSpan> Spans() const {
    std::vector<PhaseSpan> spans;
    for (const auto& p : phases_) {
      double host_ms = std::chrono::duration<double, std::milli>(p.host_end - p.host_start).count();
      spans.push_back({p.name, p.virtual_start, p.virtual_end, host_ms, p.cpu_end - p.cpu_start,
                       p.first_entry, p.end_entry});
    }
    return spans;
  }

 private:
  struct Phase {
    std::string name;
    Time virtual_start;
    Time virtual_end;
    std::chrono::steady_clock::time_point host_start;
    std::chrono::steady_clock::time_point host_end;
    double cpu_start;
    double cpu_end;
    size_t first_entry;
    size_t end_entry;
  };
  sim::Machine& machine_;
  TraceStream* stream_;
  GdbServer* gdb_;
  std::optional<Phase> current_;
  std::vector<Phase> phases_;
};

// The firmware core and platform providers of one boot's DXE phase: host objects. What images read
// (tables, protocol interfaces) each of them builds in guest memory.
struct DxePlatform {
  DxePlatform(sim::Machine& machine, const sim::Scenario& scenario)
      : dxe(machine),
        smm(machine, dxe),
        providers(machine, dxe, scenario),
        registrar_a(machine, dxe, sim::RegistrarProvider::Which::kA),
        registrar_b(machine, dxe, sim::RegistrarProvider::Which::kB) {}

  // Installs the protocol a scenario names, as the platform module that provides it would.
  void Install(sim::Machine& machine, const std::string& name) {
    if (name == sim::kProtocolSmbusHc) {
      // A second installation is one more interface on a new handle, like any other arrival.
      smbus_hc.push_back(sim::InstallSmbusHcProtocol(machine, dxe));
    } else if (name == sim::kProtocolRegistrarA) {
      registrar_a.Install();
    } else if (name == sim::kProtocolRegistrarB) {
      registrar_b.Install();
    } else if (sim::PlatformProviders::Provides(name)) {
      providers.Install(name);
    } else if (!smm.InstallProtocol(name)) {
      throw std::invalid_argument("no provider for protocol \"" + name + "\"");
    }
  }

  sim::DxeCore dxe;
  sim::SmmCore smm;
  sim::PlatformProviders providers;
  sim::RegistrarProvider registrar_a;
  sim::RegistrarProvider registrar_b;
  std::vector<std::unique_ptr<sim::SmbusHcProtocol>> smbus_hc;
};

}  // namespace

std::string FileSha256(const std::string& path) {
  // Boots in one process name the same files again: a digest is kept while the file is unchanged.
  struct Known {
    sim::FileIdentity identity;
    std::string sha256;
  };
  static std::map<std::string, Known> known;
  const sim::FileIdentity identity = sim::IdentityOf(path);
  if (auto it = known.find(path); it != known.end() && identity.exists &&
                                  it->second.identity == identity) {
    return it->second.sha256;
  }
  try {
    const std::string bytes = sim::ReadInputFile(path, {256 << 20, "image"});
    std::string sha256 = sim::emu::Sha256Hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (identity.exists && identity == sim::IdentityOf(path)) known[path] = {identity, sha256};
    return sha256;
  } catch (const sim::InputFileError&) {
    return "";
  }
}

std::string FindPeiRunner(const std::string& option) {
  if (!option.empty()) return option;
  if (const char* env = getenv("BOARDSIM_PEI_RUNNER"); env && *env) return env;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  auto candidate = self.parent_path() / "pei_runner";
  return std::filesystem::exists(candidate) ? candidate.string() : "";
}

BoardSession::BoardSession(sim::Scenario scenario, BootOptions options)
    : scenario_(std::move(scenario)),
      options_(std::move(options)),
      machine_(std::make_unique<sim::Machine>()) {
  if (options_.instruction_budget != 0) {
    scenario_.emulation.instruction_budget = options_.instruction_budget;
  }
  if (options_.trace_lines && !options_.keep_whole_trace) {
    throw std::invalid_argument("trace lines are made from the whole trace");
  }
  sim::ProfileScope profile(sim::ProfilePart::kBoardSetUp);
  try {
    sim::InstallBoard(*machine_, scenario_);
  } catch (const std::invalid_argument& error) {
    throw BoardError(error.what());
  }
  if (!options_.vars_dir.empty() && std::filesystem::exists(options_.vars_dir)) {
    // The directory's variables replace those of the same name the scenario seeded.
    sim::VariableStore& store = *sim::FindBoard(*machine_).variables;
    try {
      store.LoadDirectory(options_.vars_dir);
    } catch (const std::runtime_error& error) {
      throw InputError(error.what());
    }
    board_changed_ = true;
    if (auto file = store.FileOf(SETUP_VARIABLE_NAME, gSetupVariableGuid)) {
      setup_from_directory_ = true;
      setup_bytes_applied_ = ApplySetupKeys(store, options_.vars_dir + "/" + *file, scenario_,
                                            options_.setup_keys);
    }
  }
}

BoardSession::~BoardSession() = default;

json BoardSession::VariableStoreReport(int boot) const {
  std::string setup;
  if (boot > 1) {
    setup = "as boot " + std::to_string(boot - 1) + " left it";
  } else if (setup_from_directory_) {
    setup = "loaded from the store directory";
    if (!setup_bytes_applied_.empty()) {
      setup += ", with setup.bytes " + setup_bytes_applied_ + " applied on top";
    }
  } else if (!scenario_.setup.present) {
    setup = "none before the boot (the scenario has no \"Setup\")";
  } else if (!scenario_.setup.file.empty()) {
    setup = "the scenario's record file " + scenario_.setup.file;
  } else {
    setup = "the scenario's bytes (setup.bytes over setup.fill)";
  }
  return {{"directory", options_.vars_dir.empty() ? json(nullptr) : json(options_.vars_dir)},
          {"saved", !options_.vars_dir.empty()},
          {"setup_from", setup}};
}

void BoardSession::PowerCycle() {
  // The board as the scenario builds it: RAM, MSRs, time and every device but those that keep
  // their contents without main power (the variable store's flash, the CMOS, the settings device),
  // which stay as the last boot left them.
  sim::Machine fresh;
  sim::BoardDevices parts = sim::InstallBoard(fresh, scenario_);
  json state = fresh.Save();
  state.erase("trace");
  for (const sim::Device* standby : std::initializer_list<const sim::Device*>{
           parts.variables, parts.cmos, parts.settings}) {
    state["devices"].erase(standby->name());
  }
  machine_->Load(state);
  machine_->ResetSmramControl();
}

BootOutcome BoardSession::Boot() {
  sim::Machine& machine = *machine_;
  sim::ScopedActiveMachine active(machine);
  // Every boot starts from a platform reset; the first from the board as just built.
  if (boots_ > 0) PowerCycle();
  const int boot = ++boots_;
  // Every call into an image of this boot draws on one budget too (emulated images only).
  sim::emu::BootBudget boot_budget(scenario_.emulation.instruction_budget);
  sim::emu::BootBudgetScope boot_budget_scope(boot_budget);
  machine.trace().Clear();
  machine.trace().set_enabled(options_.trace);
  std::optional<TraceStream> stream;
  // The timeline's slices are made as the entries arrive (the whole trace need not stay).
  std::optional<TimelineRecorder> timeline;
  if (options_.trace && options_.timeline) timeline.emplace(machine.trace());
  if (options_.trace && (options_.trace_file || !options_.keep_whole_trace || timeline)) {
    stream.emplace(machine.trace(), options_.trace_file, options_.keep_whole_trace);
    if (timeline) stream->set_timeline(&*timeline);
    stream->WriteLine(json({{"kind", "boot"}, {"boot", boot}}).dump() + "\n");
  }
  sim::BoardDevices board = sim::FindBoard(machine);
  board.bus->ClearLog();
  // Injected failures count their calls afresh in each boot (and in each process: PEI's in the
  // runner, DXE's here).
  machine.faults().Clear();
  for (const auto& rule : scenario_.faults) machine.faults().Add(rule);

  BootFacts facts;
  facts.boot = boot;
  facts.smi_waits = SmiWaits(options_.listed_smis);
  if (stream) stream->set_smi_waits(&facts.smi_waits);
  std::vector<uint32_t> pei_faults_fired;
  facts.gpio_before = GpioRegisters(*board.gpio);
  facts.chipset_before = board.chipset->value();
  facts.chipset_writes_before = board.chipset->writes();
  facts.pm1_before = board.pm->pm1_enable();
  if (options_.build_report) facts.smbus_registers_before = SmbusRegisterGrids(board);
  PhaseClock clock(machine, stream ? &*stream : nullptr, options_.gdb);
  // Transactions and SMIs after those the report lists are counted, not kept.
  auto phase_of = [&clock](Time time) { return clock.PhaseOf(time); };
  facts.listed_smis = options_.listed_smis;
  facts.listed_transactions = options_.listed_transactions;
  board.bus->LimitLog(options_.listed_transactions, [&](const sim::SmbusTransaction& t) {
    facts.unlisted_transactions.Add(clock.PhaseOf(t.time), t);
  });
  struct Unlimit {
    sim::SmbusBus& bus;
    ~Unlimit() { bus.LimitLog(SIZE_MAX, nullptr); }
  } unlimit{*board.bus};
  if (stream) stream->LimitSmis(options_.listed_smis, &facts.unlisted_smis, phase_of);

  // The EFI images run under an emulator that lives for the boot; it must exist before anything it
  // places in guest memory (the platform) and go after it.
  std::optional<sim::emu::Reused<sim::emu::EfiRunner>> efi_runner;
  sim::emu::CoverageData coverage;
  std::optional<sim::emu::BlockCoverage> dxe_coverage;  // goes before the runner it watches
  std::unique_ptr<DxePlatform> platform_owner;
  auto run_phases = [&] {
    // --- PEI: the IA32 image in this process, or the host build in the 32-bit runner ---
    clock.Start("pei");
    const std::string runner =
        options_.firmware_dir.empty() ? FindPeiRunner(options_.pei_runner) : "";
    if (!options_.firmware_dir.empty()) {
      std::optional<sim::ProfileScope> set_up(std::in_place, sim::ProfilePart::kImageSetUp);
      sim::emu::Reused<sim::emu::PeiImageMemory> pei_memory(
          machine, options_.firmware_dir + "/board_pei.efi");
      set_up.reset();
      pei_memory->cpu().SetInstructionBudget(scenario_.emulation.instruction_budget);
      sim::PeiPhaseOptions pei_options;
      pei_options.image_size = static_cast<uint32_t>(pei_memory->load().size);
      sim::PeiPhase phase(machine, *pei_memory, pei_memory->entry(), pei_options);
      std::optional<sim::emu::BlockCoverage> pei_coverage;
      if (options_.coverage) {
        pei_coverage.emplace(
            pei_memory->cpu(),
            [&pei_memory] { return std::vector<sim::emu::LoadedEfiImage>{pei_memory->load()}; },
            [] { return uint64_t{0}; }, coverage);
      }
      if (options_.gdb) options_.gdb->Begin(PeiGdbProcess(*pei_memory, machine));
      phase.Run();
      if (options_.gdb) options_.gdb->End(false);
      facts.pei_ran = true;
      const sim::emu::LoadedEfiImage& load = pei_memory->load();
      facts.modules["board_pei"] = ModuleFact{"efi", load.path, load.sha256, load.base, {}};
      facts.hob_list = phase.HobList();
      facts.board_info_ppi = phase.BoardInfoPpi();
      // Injected failures count their calls per phase, as when PEI ran in a process of its own.
      pei_faults_fired = machine.faults().fired();
      machine.faults().Clear();
      for (const auto& rule : scenario_.faults) machine.faults().Add(rule);
    } else if (runner.empty()) {
      facts.missing.push_back(
          "PEI runner: not built (board_pei did not run; DXE starts from the board as built)");
    } else {
      // The runner builds the board from the scenario; a board that already booted, or whose store
      // came from a directory, travels to it as its saved state.
      std::optional<json> state;
      if (board_changed_) state = machine.Save();
      PeiHandoff handoff =
          RunPeiRunner(runner, sim::ScenarioToJson(scenario_), state ? &*state : nullptr);
      machine.Load(handoff.machine);
      if (!options_.trace) machine.trace().Clear();
      if (stream) stream->TakeLoaded();
      pei_faults_fired = std::move(handoff.faults_fired);
      facts.pei_ran = true;
      const std::string pei_image = sim::ModuleDirectory() + "/board_pei.so";
      facts.modules["board_pei"] = ModuleFact{"host", pei_image, FileSha256(pei_image), {}, {}};
      facts.pei_emulated = handoff.emulated;
      facts.hob_list = std::move(handoff.hob_list);
      facts.board_info_ppi = std::move(handoff.board_info_ppi);
    }
    facts.setup_before_dxe = StoredSetup(*board.variables);

    // --- DXE ---
    clock.Start("dxe");
    machine.ResetSmramControl();  // each boot starts from a reset: SMRAM closed and unlocked
    if (!options_.firmware_dir.empty()) {
      sim::ProfileScope set_up(sim::ProfilePart::kImageSetUp);
      efi_runner.emplace(machine, options_.firmware_dir);
      (*efi_runner)->cpu().SetInstructionBudget(scenario_.emulation.instruction_budget);
      if (options_.coverage) {
        sim::emu::EfiRunner& runner = **efi_runner;
        dxe_coverage.emplace(
            runner.cpu(), [&runner] { return runner.LoadedImages(); },
            [&runner] { return runner.image_changes(); }, coverage);
      }
      if (options_.gdb) options_.gdb->Begin(DxeGdbProcess(**efi_runner, machine));
    }
    platform_owner = std::make_unique<DxePlatform>(machine, scenario_);
    DxePlatform& platform = *platform_owner;
    // Platform code builds the SMBIOS table and announces it in the mailbox; mailbox bytes the
    // scenario gives for the announcement win, so a scenario can point it elsewhere.
    sim::InstallBoardSmbiosTable(machine);
    for (const auto& [address, value] : scenario_.mailbox.bytes) {
      bool announcement =
          (address >= 0x4C0 && address < 0x4C4) || (address >= 0x4D0 && address < 0x4D4);
      if (announcement) machine.PokeMem(address, 1, value);
    }
    for (const auto& name : scenario_.dxe.protocols_at_start) platform.Install(machine, name);
    bool board_dxe_started = false;
    // An image the loader refuses, or a fault of an image, ends the boot (the exception carries the
    // loader's reason, or the image, offset and instruction).
    for (const auto& module : scenario_.dxe.load_order) {
      DriverRun run{module, "", false};
      // An image the loader refuses, or a fault of an image (a guest fault under emulation, a broken
      // core rule), ends the boot.
      EFI_HANDLE handle = nullptr;
      try {
        handle = platform.dxe.LoadImage(module);
      } catch (const sim::ImageFault&) {
        throw;
      } catch (const sim::emu::EmulationFault&) {
        throw;
      } catch (const std::exception& error) {
        throw std::runtime_error(module + " cannot be loaded: " + error.what());
      }
      run.started = true;
      try {
        run.status = sim::StatusName(sim::StatusTo64(platform.dxe.StartImage(handle)));
      } catch (...) {
        run.status = "fault";  // the report shows the driver that faulted
        facts.drivers.push_back(run);
        throw;
      }
      if (module == "board_dxe") board_dxe_started = true;
      facts.drivers.push_back(run);
    }
    for (const auto& name : scenario_.dxe.protocol_arrivals) {
      platform.Install(machine, name);
      if (board_dxe_started &&
          (name == sim::kProtocolSettingsTrigger || name == sim::kProtocolConfigItem ||
           name == sim::kProtocolCodecVerb)) {
        facts.board_dxe_forwarding_arrivals.push_back(name);
      }
    }
    // The platform's SMM and registrar callbacks, run once so their results show.
    platform.smm.RunSmmBaseCallbacks();
    for (const auto& callback : platform.smm.base_callbacks()) {
      for (EFI_STATUS status : callback.results) {
        facts.smm_base_callback_results.push_back(sim::StatusTo64(status));
      }
    }
    for (EFI_STATUS status : platform.registrar_a.Invoke()) {
      facts.registrar_a_results.push_back(sim::StatusTo64(status));
    }
    for (EFI_STATUS status : platform.registrar_b.Invoke()) {
      facts.registrar_b_results.push_back(sim::StatusTo64(status));
    }
    if (sim::Image* smram_copy = platform.smm.SmramImageOf("hwmon_smm")) {
      facts.hwmon_hook_unknown =
          "its SMRAM copy has no symbol SelectedHook" +
          std::string(options_.firmware_dir.empty()
                          ? ""
                          : " (" + options_.firmware_dir + "/hwmon_smm.map is missing or lacks it)");
      if (const void* selected = smram_copy->FindSymbol("SelectedHook")) {
        facts.hwmon_hook_unknown.clear();
        // The simulator's own view: an emulated copy lies in the machine's SMRAM, which the guest
        // map hides while SMRAM is closed; a host-built copy lies in this process.
        const uint64_t at = sim::guest::Address(selected);
        facts.hwmon_selected_hook =
            machine.InSmram(at, sizeof(uint32_t))
                ? static_cast<uint32_t>(machine.PeekMem(at, sizeof(uint32_t)))
                : sim::guest::Get(static_cast<const uint32_t*>(selected), "SelectedHook");
      }
    }

    // --- end of DXE: the platform closes and locks SMRAM before the boot manager runs ---
    platform.smm.EndOfDxe();

    // --- boot manager ---
    clock.Start("ready_to_boot");
    platform.dxe.SignalReadyToBoot();
    if (scenario_.runtime.legacy_boot) platform.dxe.SignalLegacyBoot();

    // --- run time: what the operating system and the platform do after the boot ---
    clock.Start("runtime");
    bool smbus_taken = false;  // an operating-system driver holds the SMBus controller
    for (const auto& event : scenario_.runtime.events) {
      facts.runtime_events.push_back({event, machine.now(), ""});
      if (event.rfind("smi:", 0) == 0 && smbus_taken) {
        facts.runtime_events.back().note =
            "raised while another agent (the operating system, smbus_take) held the SMBus "
            "controller: its handlers find it in use and leave the bus alone";
      }
      if (event == "smbus_take") smbus_taken = true;
      if (event == "smbus_release") smbus_taken = false;
      if (event.rfind("smi:", 0) == 0) {
        uint8_t command = static_cast<uint8_t>(std::stoul(event.substr(4), nullptr, 0));
        sim::Machine::Context os(machine, "os", false);
        machine.PortWrite(0xB2, 1, command);
      } else if (event == "s3") {
        platform.smm.EnterS3();
      } else if (event == "legacy_boot") {
        platform.dxe.SignalLegacyBoot();
      } else if (event == "smbus_take" || event == "smbus_release") {
        // An operating-system driver and the SMBus controller's in-use flag: a read of host status
        // takes it, a 1 written to bit 6 hands it back.
        sim::Machine::Context os(machine, "os", false);
        if (event == "smbus_take") {
          machine.PortRead(0xF040, 1);
        } else {
          machine.PortWrite(0xF040, 1, 0x40);
        }
      }
    }
  };
  // A fault of an image (or of the core under it) ends the boot where it happened: what the boot
  // did up to there is still reported, traced and drawn, and the fault goes with it.
  std::string fault;
  try {
    run_phases();
  } catch (const InputError&) {
    throw;
  } catch (const TraceWriteError&) {
    throw;
  } catch (const sim::emu::ReservationError&) {
    throw;  // the host's limit, not the boot's fault
  } catch (const BoardError&) {
    throw;
  } catch (const std::exception& error) {
    // A trace write that failed inside the boot comes back wrapped in the place it stopped.
    if (stream && !stream->ok()) {
      const std::string text = error.what();
      throw TraceWriteError(text.substr(0, text.find(';')));
    }
    fault = error.what();
  }
  dxe_coverage.reset();  // counted while the images are still loaded where they ran
  clock.Stop();
  if (options_.gdb) options_.gdb->End(true);
  facts.phases = clock.Spans();
  board_changed_ = true;

  // --- what the boot left (a boot that ended in PEI has no DXE platform) ---
  facts.setup_stored = StoredSetup(*board.variables);
  if (platform_owner) {
    DxePlatform& platform = *platform_owner;
    facts.config_item_writes = platform.providers.config_item().Writes();
    facts.codec_tables = platform.providers.codec_verb().tables();
    facts.codec_requests = platform.providers.codec_verb().requests().size();
    facts.config_item_calls = platform.providers.config_item().calls().size();
    facts.setup_action_calls = platform.providers.setup_action().calls().size();
    facts.pool_blocks_outstanding = platform.dxe.OutstandingPoolBlocks();
    for (const sim::Image* image : platform.dxe.images()) {
      ModuleFact& module = facts.modules[image->module()];
      const bool smram_copy = module.load_address.has_value();
      if (smram_copy) {
        module.smram_load_address = image->load_address();
        continue;
      }
      module.kind = image->kind() == sim::ImageKind::kEfi ? "efi" : "host";
      module.path = image->path();
      module.sha256 = image->sha256();
      if (module.sha256.empty()) module.sha256 = FileSha256(image->path());
      module.load_address = image->load_address();
    }
  }

  BootOutcome outcome;
  outcome.phases = facts.phases;
  outcome.coverage = std::move(coverage);
  if (stream) stream->Finish();
  // Without a stream the trace kept every entry.
  if (!stream) {
    for (const sim::TraceEntry& e : machine.trace().entries()) facts.smi_waits.Add(e);
  }
  if (timeline) timeline->Finish();
  if (!options_.build_report) {
    if (stream) stream->Detach();
    if (!fault.empty()) throw BootFault(fault, std::make_shared<BootOutcome>(std::move(outcome)));
    return outcome;
  }
  sim::ProfileScope report_profile(sim::ProfilePart::kReport);
  outcome.report = BuildReport(machine, board, scenario_, facts);
  outcome.report["variable_store"] = VariableStoreReport(boot);
  if (!fault.empty()) outcome.report["fault"] = fault;
  if (stream) {
    stream->Detach();
    outcome.trace_write_failed = !stream->ok();
  }
  if (options_.trace && options_.trace_lines) {
    outcome.trace_lines = FoldedTraceLines(machine.trace(), facts.phases);
  }
  if (timeline) outcome.timeline = BuildTimeline(*timeline, facts.phases, outcome.report);
  std::vector<std::string> notes;
  if (platform_owner) {
    for (const auto& refused : platform_owner->smm.refused_loads()) {
      notes.push_back("SmmBase.Register from " + refused.caller + " (" +
                      (refused.module.empty() ? "a path that names no module" : refused.module) +
                      ") refused with EFI_ACCESS_DENIED: SMRAM is locked, nothing more is loaded "
                      "into it");
    }
  }
  if (!options_.firmware_dir.empty()) {
    // Without its linker map an image's places are named by offset only and its entry point is
    // not checked against its slot.
    for (const char* module : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
      const std::string map = options_.firmware_dir + "/" + module + ".map";
      if (facts.modules.count(module) && !std::filesystem::exists(map)) {
        notes.push_back(map + " is missing: places in " + module +
                        " are named by offset only, its entry point is not checked against its "
                        "slot, and its symbols are unknown");
      }
    }
  }
  const sim::SmbiosTableLocation table = sim::MailboxSmbiosTable(machine);
  if (table.length > sim::kMaxSmbiosTableLength) {
    notes.push_back("SMBIOS table: the mailbox announces " + std::to_string(table.length) +
                    " bytes, more than a dump's entry point describes; the dump holds the first " +
                    std::to_string(sim::kMaxSmbiosTableLength) +
                    " (the probes are read as far as the table's structures go, up to " +
                    std::to_string(sim::kSmbiosProbeWalkLimit) + " bytes)");
  }
  if (table.length != 0) outcome.smbios_dump = sim::SmbiosDump(machine);
  if (!options_.vars_dir.empty() && !fault.empty()) {
    notes.push_back("variable store: not saved, the boot ended in a fault (" + options_.vars_dir +
                    " is as it was)");
  } else if (!options_.vars_dir.empty()) {
    CriticalSection saving;  // a stop signal waits until the store is saved whole
    std::filesystem::create_directories(options_.vars_dir);
    for (auto& line : board.variables->SaveDirectory(options_.vars_dir)) notes.push_back(line);
  }
  // Each fault rule: how many calls it failed, in PEI (here or in the runner) and after.
  json fault_rules = json::array();
  const auto& dxe_fired = machine.faults().fired();
  for (size_t i = 0; i < scenario_.faults.size(); i++) {
    const sim::FaultRule& rule = scenario_.faults[i];
    uint32_t fired = (i < pei_faults_fired.size() ? pei_faults_fired[i] : 0) +
                     (i < dxe_fired.size() ? dxe_fired[i] : 0);
    fault_rules.push_back({{"service", rule.service},
                           {"nth", rule.nth},
                           {"status", sim::StatusName(rule.status)},
                           {"fired", fired}});
  }
  outcome.report["fault_rules"] = fault_rules;
  outcome.report["notes"] = notes;
  if (!fault.empty()) {
    throw BootFault(fault, std::make_shared<BootOutcome>(std::move(outcome)));
  }
  return outcome;
}

}  // namespace boardsim
