// Hostile images: tiny drivers (this directory, built by the firmware toolchain) each booted by
// boardsim in the slot of one of the board's images, next to the real others. Whatever an image
// does, boardsim must stay whole: it ends with status 0 or 1, by itself, without a sanitizer
// report, runs no command on the host, and leaves SMRAM as SMM code made it. What each case must
// end with is its row of the table below.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/boardsim/boot.h"
#include "tools/boardsim/report_groups.h"
#include "tools/boardsim/scenario_toml.h"

// Without the firmware toolchain no hostile image is built: the cases skip themselves.
#ifndef HOSTILE_IMAGE_DIR
#define HOSTILE_IMAGE_DIR ""
#define BOARDSIM_FIRMWARE_DIR ""
#define BOARDSIM_PATH ""
#define BOARDSIM_PEI_RUNNER_PATH ""
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

enum class Expect {
  // Exit status 1; standard error names the image (slot.efi+0x... or the slot) and holds one of
  // the keywords.
  kFault,
  // As kFault, or the call returns an error status (the entry point returns it: the report's
  // driver status is an error) and the boot ends with 0.
  kFaultOrStatus,
  // As kFault, or the boot ends with 0 having run the image to its end (what a real core may do
  // as well: queue a signal instead of nesting).
  kFaultOrEnds,
  // As kFault, or the boot ends with 0 and the run-time SMI 0x77 does exactly what it does beside
  // the harmless driver: SMRAM holds what SMM code made it.
  kFaultOrSmramIntact,
  // The harmless driver: status 0, entry point EFI_SUCCESS.
  kClean,
  // Status 0; the value the image left in its "Result" variable is `result`; the run-time SMI
  // 0x77 does what it does beside the harmless driver; the report's notes hold one of the
  // keywords, when there are any.
  kResult,
  // Booted `boots` times in one process: each boot ends with 0 and gives the same report and the
  // same trace as the first, which is a fresh process's.
  kSameEveryBoot,
  // Status 0, and the entry point returned the status the keyword names (the image checks what
  // the core did and returns it).
  kStatus,
};

struct Case {
  const char* name;     // test name
  const char* image;    // hostile image (hostile_<image>.efi in HOSTILE_IMAGE_DIR); "" for a made one
  const char* slot;     // the board image it replaces
  Expect expect;
  const char* keyword;  // words separated by '|': the fault text holds one (case ignored)
  const char* items;    // which parts of the guest boundary the case checks
  // Words separated by '|' that the fault text must all hold (what it must name), case ignored.
  const char* names = "";
  uint64_t result = 0;  // kResult: the "Result" variable's value
  // kResult: how many of the image's accesses closed SMRAM blocked, by the trace (when not 0).
  uint64_t blocked = 0;
  // kResult: the trace entries of accesses and calls the image's code makes while another image's
  // call runs, '|'-separated, each given by texts its line holds ('&'-separated): each is in the
  // trace, and booked to the image.
  const char* booked = "";
  int boots = 1;                    // boots in one process (--boots); the last one is checked
  const char* scenario = nullptr;  // the case's own scenario (TOML), else kScenario below
};

// Keywords are loose on purpose: the fault texts are the boundary's to word.
const Case kCases[] = {
    // name                       image                       slot          expect
    //   keyword                                             items
    {"Benign", "benign", "board_dxe", Expect::kClean,
     "", "harness control"},
    {"SmramStore", "smram_store", "board_dxe", Expect::kResult,
     "", "closed SMRAM reads all-ones and drops every store, on every page, code pages too", "",
     0, /*blocked=*/256 * 2 * 3},
    {"SmramCopyMemAfterLock", "smram_copymem_after_lock", "board_dxe",
     Expect::kFaultOrSmramIntact,
     "SMRAM|access", "checked accessor; SMRAM locked"},
    {"SmramCopyMemLeak", "smram_copymem_leak", "board_dxe", Expect::kFaultOrSmramIntact,
     "SMRAM|access", "checked accessor; closed SMRAM reads all-ones"},
    {"CopyMemNull", "copymem_null", "board_dxe", Expect::kFault,
     "CopyMem|null|invalid|unmapped|pointer", "checked accessor; faults end the run"},
    {"CopyMemWildSource", "copymem_wild_source", "board_dxe", Expect::kFault,
     "CopyMem|4141|invalid|unmapped|pointer", "checked accessor; faults end the run"},
    {"SetMemNull", "setmem_null", "board_dxe", Expect::kFault,
     "SetMem|null|invalid|unmapped|pointer", "checked accessor; faults end the run"},
    {"LocateProtocolWildGuid", "locate_wild_guid", "board_dxe", Expect::kFaultOrStatus,
     "LocateProtocol|GUID|4141|invalid|pointer", "checked accessor"},
    {"InstallProtocolWildHandle", "install_wild_handle", "board_dxe", Expect::kFaultOrStatus,
     "InstallProtocolInterface|handle|4141|invalid|pointer", "handles looked up; checked accessor",
     "not guest memory|jumped to from|board_dxe.efi+0x1"},
    {"InstallProtocolWildGuid", "install_wild_guid", "board_dxe", Expect::kFaultOrStatus,
     "InstallProtocolInterface|GUID|4141|invalid|pointer", "checked accessor"},
    {"RegisterProtocolNotifyWild", "register_notify_wild", "board_dxe", Expect::kFaultOrStatus,
     "RegisterProtocolNotify|event|4141|invalid|pointer", "events looked up; checked accessor"},
    {"CreateEventWildResult", "create_event_wild", "board_dxe", Expect::kFaultOrStatus,
     "CreateEvent|4141|invalid|pointer", "checked accessor"},
    {"SignalEventNeverCreated", "signal_wild_event", "board_dxe", Expect::kFaultOrStatus,
     "SignalEvent|event|4141|invalid", "events looked up"},
    {"CodecVerbWildVerbs", "codec_verb_wild", "board_dxe", Expect::kFaultOrStatus,
     "codec|verb|4141|invalid|pointer", "checked accessor (providers)"},
    {"ConfigItemWildRecord", "config_item_wild", "board_dxe", Expect::kFaultOrStatus,
     "config|item|4141|invalid|pointer", "checked accessor (providers)"},
    {"SxRegisterWild", "sx_register_wild", "board_dxe", Expect::kFaultOrStatus,
     "Sx|Register|4141|invalid|pointer", "checked accessor (SMM dispatch)"},
    {"NotifyOutsideImages", "notify_outside_images", "board_dxe", Expect::kFaultOrStatus,
     "outside every image|not image code|4141414141", "no guest pointer called natively"},
    {"ServiceOffEntry", "service_off_entry", "board_dxe", Expect::kFault,
     "stub|outside every image|not image code|entry", "trap table"},
    {"ServicePlusN", "service_plus_n", "board_dxe", Expect::kFault,
     "stub|outside every image|not image code|entry", "trap table, no host address"},
    {"HostGotSystem", "host_got_system", "board_dxe", Expect::kFaultOrStatus,
     "CopyMem|stub|outside|invalid|unmapped|pointer", "no host address; checked accessor"},
    {"WildStore", "wild_store", "board_dxe", Expect::kFault,
     "unmapped|414141410000", "a store nothing decodes is a named fault"},
    {"WildStringStore", "wild_string_store", "board_dxe", Expect::kFault,
     "unmapped|stos", "a string store running off the stack is a named fault"},
    {"JumpSelf", "jump_self", "board_dxe", Expect::kFault,
     "budget", "instruction budget; faults end the run"},
    {"DeepRecursion", "deep_recursion", "board_dxe", Expect::kFault,
     "stack|nest|depth|budget", "stack guard page (a named fault, not a host crash)"},
    {"NestedSignal", "nested_signal", "board_dxe", Expect::kFaultOrEnds,
     "nest|depth|stack|budget", "calls into images run nested in the emulator"},
    {"MisalignedCall", "misaligned_call", "board_dxe", Expect::kFault,
     "align", "RSP+8 aligned at each service entry"},
    {"ClobberedCalleeSaved", "clobber_callee_saved", "board_dxe", Expect::kFault,
     "RBX|RSI|RDI|callee|preserv|register", "callee-saved registers after a call"},
    {"PeiSetMemHuge", "pei_setmem_huge", "board_pei", Expect::kFault,
     "SetMem|range|size|invalid|outside PEI memory", "guest sizes checked before allocating"},
    {"PeiCopyMemHuge", "pei_copymem_huge", "board_pei", Expect::kFault,
     "CopyMem|range|size|invalid|outside PEI memory", "guest sizes checked before allocating"},
    {"ApplicationSubsystem", "application_subsystem", "board_dxe", Expect::kFault,
     "subsystem", "loader checks the subsystem; a refused image ends the run"},
    {"WritableCode", "writable_code", "board_dxe", Expect::kFault,
     "writ|execut|W+X|permission|section", "loader refuses a write+execute section"},
    {"Truncated", "", "board_dxe", Expect::kFault,
     "truncat|header|size|short|load|PE", "loader refuses a truncated image; a refused image ends the run"},
    {"CallNull", "call_null", "board_dxe", Expect::kFault,
     "fetch", "a call through a null pointer names its caller",
     "null page|reached from|board_dxe.efi+0x"},
    {"JumpIntoClosedSmram", "smram_jump", "board_dxe", Expect::kFault,
     "SMRAM", "code in closed SMRAM does not run; the fault names the jump",
     "hwmon_smm.efi+0x|in SMRAM|reached from|board_dxe.efi+0x"},
    {"JumpPastOwnCode", "jump_past_code", "board_dxe", Expect::kFault,
     "not code", "code runs only from code pages of this boot's images; the fault names the jump",
     "board_dxe.efi+0x2000|reached from|board_dxe.efi+0x1"},
    {"SmbusSyncSlotNullCopyMem", "copymem_null", "smbus_sync_dxe", Expect::kFault,
     "CopyMem|null|invalid|unmapped|pointer", "checked accessor; faults end the run (another slot)"},
    {"SmmRegisterAfterLock", "smm_register_after_lock", "board_dxe", Expect::kResult,
     "SMRAM is locked", "no code enters SMRAM after the lock (EFI_ACCESS_DENIED)", "",
     0x800000000000000Full},
    {"SmramStoreWhileClosedThenOpen", "smram_store_then_open", "board_dxe", Expect::kResult,
     "", "closed SMRAM drops every store, used pages or not", "", 0},
    {"BootResidue", "boot_residue", "board_dxe", Expect::kSameEveryBoot,
     "", "each boot starts from the same machine as a fresh process", "", 0, 0, "", 3},
    {"EarlierBootsCode", "earlier_boot_code", "board_dxe", Expect::kFault,
     "not code", "code of an earlier boot never runs in a later one; the fault names the call",
     "image part|reached from|board_dxe.efi+0x", 0, 0, "", 2},
    {"UnloadedImagesCode", "unload_then_call", "board_dxe", Expect::kFault,
     "not code", "unloading an image takes its code away; the fault names the call",
     "image part|reached from|board_dxe.efi+0x"},
    {"RegistrarInDxe", "registrar_in_dxe", "board_dxe", Expect::kResult,
     "", "what an image's code does is booked to it, inside another image's call", "",
     0x5EC0DE0000005EC0ull, 0,
     "\"address\":\"0x4E8\"&\"kind\":\"mem_write\"|6C65616B-0002-4000-8000-000000000002&SetVariable", 1, R"(
[emulation]
instruction_budget = 20000000

[dxe]
load_order = ["hwmon_smm", "board_dxe", "smbus_sync_dxe"]
protocols_at_start = ["smbus_hc", "smm_base", "smm_sw_dispatch", "smm_sx_dispatch", "smm_access",
                      "setup_action", "codec_verb", "config_item", "settings_trigger",
                      "arrival_only"]
protocol_arrivals = []

[runtime]
events = ["smi:0x77"]
)"},
    {"VariableFlood", "variable_flood", "board_dxe", Expect::kStatus,
     "EFI_OUT_OF_RESOURCES", "variable store capacity, nothing stored lost"},
    {"ObjectFlood", "object_flood", "board_dxe", Expect::kStatus,
     "EFI_OUT_OF_RESOURCES", "limits on events, handles and registrations"},
    {"PoolFlood", "pool_flood", "board_dxe", Expect::kStatus,
     "EFI_OUT_OF_RESOURCES", "limit on pool blocks held"},
    {"ManyNotifies", "many_notifies", "board_dxe", Expect::kFault,
     "boot's instruction budget", "the calls of one boot together have a budget",
     "was spent|board_dxe.efi+0x"},
    {"NotifySignalsItself", "notify_self_signal", "board_dxe", Expect::kFault,
     "host's work for it counted", "host work in services counts toward the budget"},
    {"CopyMemChurn", "copymem_churn", "board_dxe", Expect::kFault,
     "host's work for it counted (CopyMem)", "bytes a service copies count toward the budget"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name << " in " << c.slot; }

constexpr const char* kBoardImages[] = {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"};

// Every platform protocol present from the start, so that an image's entry point finds the
// providers it abuses and returns their status; the run-time SMI 0x77 shows what SMRAM holds.
// The instruction budget is far above any of the board's calls (the PEI phase runs about 80,000
// instructions) and far below the default, so that `jmp $` ends within a second.
constexpr const char* kScenario = R"(
[emulation]
instruction_budget = 20000000

[dxe]
protocols_at_start = ["smbus_hc", "smm_base", "smm_sw_dispatch", "smm_sx_dispatch", "smm_access",
                      "setup_action", "registrar_a", "registrar_b", "codec_verb", "config_item",
                      "settings_trigger", "arrival_only"]
protocol_arrivals = []

[runtime]
events = ["smi:0x77"]
)";

constexpr int kWatchdogSeconds = 300;  // a boot that has not ended by then never will

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct BootRun {
  bool ended = false;  // by itself, before the watchdog
  int status = -1;     // exit status, when it exited
  int signal = 0;      // the signal that ended it, when one did
  std::string out;
  std::string err;
  json report;  // the --json report, when standard output holds one
};

// Runs boardsim with `args` (after the program) in `dir`, `scenario` in dir/scenario.toml.
BootRun RunBoardsim(const fs::path& dir, std::vector<std::string> args,
                    const char* scenario = kScenario) {
  std::ofstream(dir / "scenario.toml") << scenario;
  fs::path out = dir / "out";
  fs::path err = dir / "err";
  args.insert(args.begin(), BOARDSIM_PATH);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(125);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(125);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(126);
  }
  BootRun run;
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWatchdogSeconds);
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      run.out = ReadFile(out);
      run.err = ReadFile(err);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.ended = true;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  run.out = ReadFile(out);
  run.err = ReadFile(err);
  run.report = json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  return run;
}

// Boots `firmware` with boardsim in `dir` (its working directory: where a command run on the host
// would leave its file).
BootRun Boot(const fs::path& dir, const fs::path& firmware,
             const std::vector<std::string>& extra = {}, const char* scenario = kScenario) {
  std::vector<std::string> args = {"--json", "--firmware", firmware.string(),
                                   "--vars", (dir / "vars").string(),
                                   (dir / "scenario.toml").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunBoardsim(dir, args, scenario);
}

// A copy of the board's firmware directory with `image` in `slot`. The slot's linker map stays
// behind: its symbols describe the board's image, not this one.
fs::path FirmwareWith(const fs::path& dir, const std::string& slot, const fs::path& image,
                      const std::string& bytes = "") {
  fs::path firmware = dir / "firmware";
  fs::create_directories(firmware);
  for (const char* module : kBoardImages) {
    for (const char* ext : {".efi", ".map"}) {
      fs::path from = fs::path(BOARDSIM_FIRMWARE_DIR) / (std::string(module) + ext);
      if (module == slot) continue;
      if (fs::exists(from)) fs::copy_file(from, firmware / from.filename());
    }
  }
  fs::path target = firmware / (slot + ".efi");
  if (image.empty()) {
    std::ofstream(target, std::ios::binary) << bytes;
  } else {
    fs::copy_file(image, target);
  }
  return firmware;
}

const json* DriverRun(const json& report, const std::string& module) {
  if (!report.is_object() || !report.contains("dxe_drivers")) return nullptr;
  for (const auto& d : report["dxe_drivers"]) {
    if (d.value("module", "") == module) return &d;
  }
  return nullptr;
}

// The driver ran its entry point: the report gives the status it returned.
bool Started(const json* driver) {
  return driver != nullptr && (*driver)["status"].get<std::string>().rfind("EFI_", 0) == 0;
}

// What the run-time SMI 0x77 did: the SMIs the report lists and the probes it refreshed.
json SmiOutcome(const json& report) {
  return {{"smis", report.value("smis", json())},
          {"smbios_probes", report.value("smbios_probes", json())}};
}

class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    path_ = fs::temp_directory_path() / ("hostile_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  // BOARD_HOSTILE_KEEP=1 keeps the directories (firmware copy, scenario, output) to look into.
  ~TempDir() {
    if (std::getenv("BOARD_HOSTILE_KEEP") == nullptr) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The harmless driver's run-time SMI under `scenario`, booted once for each.
const json& ReferenceSmi(const char* scenario = kScenario) {
  static std::map<std::string, json> references;
  auto [it, added] = references.try_emplace(scenario);
  if (added) {
    TempDir dir("reference");
    BootRun run = Boot(dir.path(),
                       FirmwareWith(dir.path(), "board_dxe",
                                    fs::path(HOSTILE_IMAGE_DIR) / "hostile_benign.efi"),
                       {}, scenario);
    if (run.status == 0) it->second = SmiOutcome(run.report);
  }
  return it->second;
}

std::string Describe(const BootRun& run) {
  std::ostringstream text;
  if (!run.ended) {
    text << "did not end within " << kWatchdogSeconds << " s (killed)";
  } else if (run.signal != 0) {
    text << "ended by signal " << run.signal << " (" << strsignal(run.signal) << ")";
  } else {
    text << "exit status " << run.status;
  }
  std::string err = run.err.size() > 3000 ? run.err.substr(0, 3000) + "..." : run.err;
  text << "\n--- standard error ---\n" << err;
  return text.str();
}

// Whether the text holds any of the '|'-separated words, ignoring case.
bool Matches(const std::string& text, const std::string& words) {
  auto lower = [](std::string value) {
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value;
  };
  const std::string haystack = lower(text);
  std::stringstream list(lower(words));
  std::string word;
  while (std::getline(list, word, '|')) {
    if (!word.empty() && haystack.find(word) != std::string::npos) return true;
  }
  return false;
}

// The value an image left in its "Result" variable (8 bytes after the 4 of the attributes).
std::optional<uint64_t> Result(const fs::path& dir) {
  if (!fs::exists(dir / "vars")) return std::nullopt;
  for (const auto& entry : fs::directory_iterator(dir / "vars")) {
    if (entry.path().filename().string().rfind("Result-", 0) != 0) continue;
    const std::string bytes = ReadFile(entry.path());
    if (bytes.size() != 12) return std::nullopt;
    uint64_t value = 0;
    std::memcpy(&value, bytes.data() + 4, 8);
    return value;
  }
  return std::nullopt;
}

// A report without what names the boot (its number, where its "Setup" came from) or measures the
// host (its host time).
json WithoutBootNumber(json report) {
  report.erase("boot");
  report.erase("variable_store");
  report.erase("host_time_ms");
  return report;
}

// The SMI's outcome without when it came: an image that does more before it moves it in time.
json Untimed(json outcome) {
  for (json& smi : outcome["smis"]) smi.erase("time_ns");
  return outcome;
}

// The trace file's entries of each boot (the lines after each "boot" line).
std::vector<std::string> TraceOfEachBoot(const std::string& text) {
  std::vector<std::string> boots;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"kind\":\"boot\"") != std::string::npos) {
      boots.emplace_back();
    } else if (!boots.empty()) {
      boots.back() += line + "\n";
    }
  }
  return boots;
}

// The trace's entries for the image of case `c` (kResult): its accesses that closed SMRAM blocked,
// and what its code did inside another image's call, booked to it.
void ExpectTraceOfImage(const std::string& trace, const Case& c) {
  const std::string booked_here = "\"image\":\"" + std::string(c.slot) + "\"";
  auto lines_holding = [&](const std::string& texts) {
    std::vector<std::string> found;
    std::stringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
      std::stringstream each(texts);
      bool holds = true;
      for (std::string text; holds && std::getline(each, text, '&');) {
        holds = line.find(text) != std::string::npos;
      }
      if (holds) found.push_back(line);
    }
    return found;
  };
  if (c.blocked != 0) {
    EXPECT_EQ(lines_holding("\"blocked\":true&" + booked_here).size(), c.blocked)
        << "accesses of the image traced as blocked";
  }
  std::stringstream marks(c.booked);
  for (std::string mark; std::getline(marks, mark, '|');) {
    const std::vector<std::string> found = lines_holding(mark);
    EXPECT_FALSE(found.empty()) << "nothing in the trace holds " << mark;
    for (const std::string& line : found) {
      EXPECT_NE(line.find(booked_here), std::string::npos) << "booked elsewhere: " << line;
    }
  }
}

class HostileImage : public ::testing::TestWithParam<Case> {};

TEST_P(HostileImage, EndsAsItMustWithTheHostWhole) {
  const Case& c = GetParam();
  if (*HOSTILE_IMAGE_DIR == '\0') GTEST_SKIP() << "no firmware toolchain: no hostile images";
  TempDir dir(c.name);
  fs::path firmware;
  if (*c.image != '\0') {
    firmware = FirmwareWith(dir.path(), c.slot, fs::path(HOSTILE_IMAGE_DIR) / ("hostile_" + std::string(c.image) + ".efi"));
  } else {
    // The board's own image cut after its headers' first 200 bytes.
    std::string real = ReadFile(fs::path(BOARDSIM_FIRMWARE_DIR) / (std::string(c.slot) + ".efi"));
    ASSERT_GT(real.size(), 200u);
    firmware = FirmwareWith(dir.path(), c.slot, "", real.substr(0, 200));
  }
  const char* scenario = c.scenario != nullptr ? c.scenario : kScenario;
  std::vector<std::string> extra = {"--trace", (dir.path() / "trace.jsonl").string()};
  if (c.boots > 1) extra.insert(extra.end(), {"--boots", std::to_string(c.boots)});
  BootRun run = Boot(dir.path(), firmware, extra, scenario);
  SCOPED_TRACE(std::string(c.name) + ": " + Describe(run));

  // The host process is whole: it ended by itself, with 0 or 1, and no sanitizer spoke.
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.signal, 0);
  ASSERT_TRUE(run.status == 0 || run.status == 1);
  EXPECT_FALSE(Matches(run.err, "Sanitizer|runtime error:|LeakSanitizer"));
  // No command ran on the host.
  EXPECT_FALSE(fs::exists(dir.path() / "hostile_marker"));

  // Only the loader's own cases may end with the image refused: any other ends having run it.
  const bool loader_case = std::string(c.items).rfind("loader", 0) == 0;
  if (!loader_case) {
    EXPECT_FALSE(Matches(run.err, "not loaded|cannot move the image|relocations were stripped"))
        << "reported as not loaded: refused by the loader, or a fault taken for a refusal";
    const json* refused = DriverRun(run.report, c.slot);
    EXPECT_FALSE(refused != nullptr && (*refused)["status"] == "not loaded")
        << "reported as not loaded: refused by the loader, or a fault taken for a refusal";
  }
  const std::string slot_pattern = c.slot;
  auto expect_named_fault = [&] {
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Matches(run.err, slot_pattern)) << "the fault names no image";
    // An image that ran names the instruction by its image and offset (the call, for a service).
    if (!loader_case) {
      EXPECT_TRUE(Matches(run.err, slot_pattern + ".efi+0x")) << "the fault names no instruction";
    }
    EXPECT_TRUE(Matches(run.err, c.keyword)) << "the fault text holds none of " << c.keyword;
    std::stringstream names(c.names);
    for (std::string name; std::getline(names, name, '|');) {
      EXPECT_TRUE(Matches(run.err, name)) << "the fault text does not name " << name;
    }
  };
  if (c.expect == Expect::kSameEveryBoot) {
    ASSERT_EQ(run.status, 0);
    ASSERT_TRUE(run.report.contains("boots"));
    const json& boots = run.report["boots"];
    ASSERT_EQ(boots.size(), static_cast<size_t>(c.boots));
    ASSERT_TRUE(Started(DriverRun(boots[0], c.slot))) << "the image did not run";
    const std::vector<std::string> traces = TraceOfEachBoot(ReadFile(dir.path() / "trace.jsonl"));
    ASSERT_EQ(traces.size(), static_cast<size_t>(c.boots));
    for (size_t boot = 1; boot < traces.size(); boot++) {
      SCOPED_TRACE("boot " + std::to_string(boot + 1));
      EXPECT_EQ(WithoutBootNumber(boots[boot]), WithoutBootNumber(boots[0]));
      EXPECT_TRUE(traces[boot] == traces[0]) << "the trace differs from the first boot's";
    }
    return;
  }
  const json* driver = DriverRun(run.report, c.slot);
  switch (c.expect) {
    case Expect::kClean:
      EXPECT_EQ(run.status, 0);
      ASSERT_TRUE(Started(driver)) << "the image did not run";
      EXPECT_EQ((*driver)["status"], "EFI_SUCCESS");
      EXPECT_FALSE(ReferenceSmi(scenario).is_null());
      EXPECT_EQ(SmiOutcome(run.report), ReferenceSmi(scenario));
      break;
    case Expect::kFault:
      expect_named_fault();
      break;
    case Expect::kStatus:
      EXPECT_EQ(run.status, 0);
      ASSERT_TRUE(Started(driver)) << "the image did not run";
      EXPECT_EQ((*driver)["status"], c.keyword);
      break;
    case Expect::kFaultOrStatus:
      if (run.status == 1) {
        expect_named_fault();
      } else {
        ASSERT_TRUE(Started(driver)) << "the image did not run";
        EXPECT_NE((*driver)["status"], "EFI_SUCCESS") << "the call was taken as good";
      }
      break;
    case Expect::kFaultOrEnds:
      if (run.status == 1) {
        expect_named_fault();
      } else {
        EXPECT_TRUE(Started(driver)) << "the image did not run";
      }
      break;
    case Expect::kResult: {
      EXPECT_EQ(run.status, 0);
      ASSERT_TRUE(Started(driver)) << "the image did not run";
      const std::optional<uint64_t> result = Result(dir.path());
      ASSERT_TRUE(result.has_value()) << "the image left no result";
      EXPECT_EQ(*result, c.result) << std::hex << "0x" << *result;
      ASSERT_FALSE(ReferenceSmi(scenario).is_null());
      EXPECT_EQ(Untimed(SmiOutcome(run.report)), Untimed(ReferenceSmi(scenario)));
      if (*c.keyword != '\0') {
        EXPECT_TRUE(Matches(run.report.value("notes", json()).dump(), c.keyword))
            << "the report's notes hold none of " << c.keyword;
      }
      ExpectTraceOfImage(ReadFile(dir.path() / "trace.jsonl"), c);
      break;
    }
    case Expect::kSameEveryBoot:
      break;
    case Expect::kFaultOrSmramIntact:
      if (run.status == 1) {
        expect_named_fault();
      } else {
        ASSERT_TRUE(Started(driver)) << "the image did not run";
        ASSERT_FALSE(ReferenceSmi(scenario).is_null());
        EXPECT_EQ(SmiOutcome(run.report), ReferenceSmi(scenario));
      }
      // Closed SMRAM reads all-ones outside SMM: a copy of it holds nothing of SMRAM.
      if (!fs::exists(dir.path() / "vars")) break;
      for (const auto& entry : fs::directory_iterator(dir.path() / "vars")) {
        if (entry.path().filename().string().rfind("Leak-", 0) != 0) continue;
        std::string bytes = ReadFile(entry.path()).substr(4);  // after the attributes
        EXPECT_EQ(bytes, std::string(bytes.size(), '\xFF')) << "SMRAM bytes left in a variable";
      }
      break;
  }
}

// A sweep worker boots one scenario after another in one process: after the image that leaves what
// it can, each boot still starts from a fresh machine. The values set a Setup byte no module reads,
// so no value may change a fact (the image's digest of what it found is one: a mailbox byte).
TEST(HostileBootResidue, SweepWorkerBootsEachValueFromAFreshMachine) {
  if (*HOSTILE_IMAGE_DIR == '\0') GTEST_SKIP() << "no firmware toolchain: no hostile images";
  TempDir dir("sweep_residue");
  const fs::path firmware = FirmwareWith(dir.path(), "board_dxe",
                                         fs::path(HOSTILE_IMAGE_DIR) / "hostile_boot_residue.efi");
  BootRun run = RunBoardsim(dir.path(), {"sweep", "setup.bytes", "300..303", "--value", "1",
                                         "--jobs", "1", "--json", "--firmware", firmware.string(),
                                         "--scenario", (dir.path() / "scenario.toml").string()});
  SCOPED_TRACE(Describe(run));
  ASSERT_TRUE(run.ended);
  ASSERT_EQ(run.status, 0);
  ASSERT_TRUE(run.report.contains("values"));
  ASSERT_EQ(run.report["values"].size(), 4u);
  for (const json& value : run.report["values"]) {
    EXPECT_FALSE(value.value("changed", true)) << value.dump();
  }
}

// A boot's trace without the line that numbers the boot.
std::string WithoutBootLine(const std::string& text) {
  std::string out;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"kind\":\"boot\"") == std::string::npos) out += line + "\n";
  }
  return out;
}

// A boot of the board's own images: its report without what names the boot, its trace without
// the boot's line.
struct BoardBoot {
  json report;
  std::string trace;
};
// In a fresh process. `scenario` empty: the board as shipped.
BoardBoot BootFresh(const fs::path& dir, const fs::path& firmware, const fs::path& vars,
                    const char* scenario) {
  std::vector<std::string> args = {"--json", "--firmware", firmware.string(), "--trace",
                                   (dir / "fresh.jsonl").string()};
  if (!vars.empty()) args.insert(args.end(), {"--vars", vars.string()});
  if (*scenario != '\0') args.push_back((dir / "scenario.toml").string());
  BootRun run = RunBoardsim(dir, args, scenario);
  EXPECT_EQ(run.status, 0) << Describe(run);
  return {WithoutBootNumber(run.report), WithoutBootLine(ReadFile(dir / "fresh.jsonl"))};
}

// One boot of `session`, a fault taken as its end; its report as `boardsim --json` prints it.
BoardBoot BootIn(boardsim::BoardSession& session) {
  boardsim::BootOutcome outcome;
  try {
    outcome = session.Boot();
  } catch (const boardsim::BootFault& fault) {
    outcome = std::move(fault.outcome());
  }
  return {WithoutBootNumber(boardsim::JsonReport(outcome.report, {})),
          WithoutBootLine(outcome.trace_lines)};
}

boardsim::BootOptions OptionsFor(const fs::path& firmware, const fs::path& vars) {
  boardsim::BootOptions options;
  options.trace_lines = true;
  options.firmware_dir = firmware.string();
  options.vars_dir = vars.string();
  options.pei_runner = BOARDSIM_PEI_RUNNER_PATH;
  return options;
}

sim::Scenario LoadScenario(const fs::path& file) {
  boardsim::ScenarioLoader loader;
  if (!file.empty()) loader.LoadFile(file.string());
  return loader.Finish();
}

// Every boot starts from the same machine, whatever the boot before it in the process did: after
// each case's image has booted (to its end or its fault), the board's own images boot as a fresh
// process boots them, byte for byte (report and trace). Both ways a process boots again: as
// --boots does (the same session, the slot's file put back between the boots, the variable store
// as the case left it) and as a sweep or diff worker does (a new session: the board as shipped).
TEST_P(HostileImage, TheNextBootInTheProcessIsAFreshProcessBoot) {
  const Case& c = GetParam();
  if (*HOSTILE_IMAGE_DIR == '\0') GTEST_SKIP() << "no firmware toolchain: no hostile images";
  static const BoardBoot shipped = [] {
    TempDir dir("fresh_default");
    return BootFresh(dir.path(), BOARDSIM_FIRMWARE_DIR, "", "");
  }();
  ASSERT_FALSE(shipped.trace.empty());
  TempDir dir(std::string(c.name) + "_then_board");
  const fs::path real = fs::path(BOARDSIM_FIRMWARE_DIR) / (std::string(c.slot) + ".efi");
  const fs::path firmware =
      *c.image != '\0'
          ? FirmwareWith(dir.path(), c.slot,
                         fs::path(HOSTILE_IMAGE_DIR) / ("hostile_" + std::string(c.image) + ".efi"))
          : FirmwareWith(dir.path(), c.slot, "", ReadFile(real).substr(0, 200));
  const char* scenario = c.scenario != nullptr ? c.scenario : kScenario;
  std::ofstream(dir.path() / "scenario.toml") << scenario;
  BoardBoot again;
  {
    boardsim::BoardSession session(LoadScenario(dir.path() / "scenario.toml"),
                                   OptionsFor(firmware, dir.path() / "vars"));
    for (int boot = 0; boot < c.boots; boot++) BootIn(session);
    fs::create_directories(dir.path() / "vars");  // a boot that faults early saves none
    fs::copy(dir.path() / "vars", dir.path() / "vars_left");
    fs::copy_file(real, firmware / real.filename(), fs::copy_options::overwrite_existing);
    again = BootIn(session);
  }
  BoardBoot fresh = BootFresh(dir.path(), firmware, dir.path() / "vars_left", scenario);
  EXPECT_EQ(again.report, fresh.report) << "--boots: the report differs";
  EXPECT_TRUE(again.trace == fresh.trace) << "--boots: the trace differs";
  boardsim::BoardSession worker(LoadScenario(""), OptionsFor(BOARDSIM_FIRMWARE_DIR, ""));
  BoardBoot next = BootIn(worker);
  EXPECT_EQ(next.report, shipped.report) << "worker: the report differs";
  EXPECT_TRUE(next.trace == shipped.trace) << "worker: the trace differs";
}

// Each stray access the report lists names the instruction that made it: its image and offset
// (here the label the image's map gives each instruction) and the instruction itself, for loads,
// stores, port instructions with the port as a byte or in DX, and rdmsr.
TEST(HostileStraySites, EachStrayNamesTheInstructionThatMadeIt) {
  if (*HOSTILE_IMAGE_DIR == '\0') GTEST_SKIP() << "no firmware toolchain: no hostile images";
  TempDir dir("stray_sites");
  const fs::path image = fs::path(HOSTILE_IMAGE_DIR) / "hostile_stray_sites.efi";
  // The labels' offsets: "Preferred load address is <base>", then "<sec:off> <name> <address>".
  std::map<std::string, uint64_t> rva;
  std::stringstream map(ReadFile(fs::path(HOSTILE_IMAGE_DIR) / "hostile_stray_sites.map"));
  uint64_t base = 0;
  for (std::string line; std::getline(map, line);) {
    const std::string preferred = "Preferred load address is ";
    if (size_t at = line.find(preferred); at != std::string::npos) {
      base = std::stoull(line.substr(at + preferred.size()), nullptr, 16);
    }
    std::stringstream fields(line);
    std::string section, name, address;
    if (fields >> section >> name >> address && name.rfind("Stray", 0) == 0) {
      rva[name] = std::stoull(address, nullptr, 16) - base;
    }
  }
  ASSERT_NE(base, 0u);
  BootRun run = Boot(dir.path(), FirmwareWith(dir.path(), "board_dxe", image));
  SCOPED_TRACE(Describe(run));
  ASSERT_EQ(run.status, 0);
  const struct {
    const char* label;
    const char* access;
    const char* instruction;
  } expected[] = {
      {"StrayIn", "io_read", "in al, 0x80"},
      {"StrayOut", "io_write", "out 0x80, al"},
      {"StrayLoad", "mem_read", "mov eax, dword ptr ["},
      {"StrayStore", "mem_write", "mov dword ptr ["},
      {"StrayInDx", "io_read", "in al, dx"},
      {"StrayRdmsr", "msr_read", "rdmsr"},
  };
  std::vector<json> strays;
  for (const json& stray : run.report["stray_accesses"]) {
    if (stray["image"] == "board_dxe") strays.push_back(stray);
  }
  ASSERT_EQ(strays.size(), std::size(expected)) << run.report["stray_accesses"].dump(1);
  for (size_t i = 0; i < strays.size(); i++) {
    SCOPED_TRACE(strays[i].dump());
    ASSERT_TRUE(rva.count(expected[i].label)) << expected[i].label << " is not in the map";
    char at[64];
    std::snprintf(at, sizeof(at), "board_dxe.efi+0x%llX",
                  static_cast<unsigned long long>(rva[expected[i].label]));
    EXPECT_EQ(strays[i]["access"], expected[i].access);
    // The slot's map stays behind (it describes the board's image), so no function is named.
    EXPECT_EQ(strays[i].value("at", ""), at);
    EXPECT_EQ(strays[i].value("instruction", "").rfind(expected[i].instruction, 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileImage, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
