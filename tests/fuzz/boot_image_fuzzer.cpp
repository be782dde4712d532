// libFuzzer target: whole boots of the board, in this process through the boot code boardsim uses,
// with the input as the bytes of board_dxe.efi beside the real other images. Whatever the image
// is, the boot ends (normally or with a fault the simulator names), the host stays whole (ASan and
// UBSan watch every host access), and SMRAM changes only by SMM code:
//
//  SMRAM oracle: the SMRAM image region, as the board holds it, is compared at each pair of
//  consecutive trace entries made by board_dxe outside SMM (its service calls and hardware
//  accesses). Between two such entries only board_dxe and the DXE core serving it ran, unless the
//  first raised an SMI (a write to the software-SMI port); if SMRAM was closed at the first, it must
//  be byte for byte what it was. (While SMRAM is open, as board_dxe may leave it through the SMM
//  access protocol before the lock, the chipset lets code outside SMM write it.)
//
// The image is booted under the scenario of the hostile-image tests: every platform protocol
// present from the start, so the entry point reaches every provider.
//
// The firmware directory: $BOARD_FUZZ_FIRMWARE_DIR, else "firmware" beside this program, else the
// build's images. At exit the fuzzer prints how its boots ended.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/emu/efi_runner.h"
#include "tools/boardsim/boot.h"
#include "tools/boardsim/scenario_toml.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSmramBase = sim::emu::kSmramImageBase;
constexpr uint64_t kSmramSize = sim::emu::kSmramImageSize;
constexpr const char* kSlot = "board_dxe";
// Instructions per call into an image. The default budget stops an image that never returns only
// after minutes under this build's instrumentation, past libFuzzer's timeout; this one is still far
// above the board's largest call (about 75 thousand, 3.5 million with the SMBus controller hung),
// so a loop ends as the named budget fault it is.
constexpr uint64_t kInstructionBudget = 10'000'000;

constexpr const char* kScenario = R"(
[dxe]
protocols_at_start = ["smbus_hc", "smm_base", "smm_sw_dispatch", "smm_sx_dispatch", "smm_access",
                      "setup_action", "registrar_a", "registrar_b", "codec_verb", "config_item",
                      "settings_trigger", "arrival_only"]
protocol_arrivals = []
)";

struct Outcomes {
  uint64_t boots = 0;
  uint64_t ended = 0;
  std::map<std::string, uint64_t> faults;  // first words of each fault text -> count
  uint64_t faults_naming_slot = 0;
  uint64_t faults_naming_nothing = 0;
  std::map<std::string, uint64_t> not_loaded;  // boots that ended with the slot "not loaded", by reason
};

fs::path g_firmware;
std::vector<uint8_t>* g_smram_before = nullptr;
Outcomes* g_outcomes = nullptr;

fs::path SourceDirectory() {
  if (const char* env = std::getenv("BOARD_FUZZ_FIRMWARE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code error;
  fs::path beside = fs::read_symlink("/proc/self/exe", error).parent_path() / "firmware";
  if (!error && fs::exists(beside / "hwmon_smm.efi")) return beside;
  return sim::emu::DefaultFirmwareDirectory();
}

void PrintOutcomes() {
  const Outcomes& o = *g_outcomes;
  std::fprintf(stderr,
               "boot_image_fuzzer: %llu boots, %llu ended normally, %llu faults (%llu naming %s, "
               "%llu naming no image)\n",
               static_cast<unsigned long long>(o.boots), static_cast<unsigned long long>(o.ended),
               static_cast<unsigned long long>(o.boots - o.ended),
               static_cast<unsigned long long>(o.faults_naming_slot), kSlot,
               static_cast<unsigned long long>(o.faults_naming_nothing));
  for (const auto& [kind, count] : o.faults) {
    std::fprintf(stderr, "  %6llu  fault: %s\n", static_cast<unsigned long long>(count), kind.c_str());
  }
  for (const auto& [kind, count] : o.not_loaded) {
    std::fprintf(stderr, "  %6llu  ended, %s\n", static_cast<unsigned long long>(count), kind.c_str());
  }
}

std::string FaultKind(const std::string& text) {
  // Addresses and offsets vary; the words before the first number name the kind.
  std::string kind;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || kind.size() >= 100) break;
    kind += c;
  }
  return kind;
}

[[noreturn]] void SmramChanged(size_t offset, const std::string& between) {
  std::fprintf(stderr,
               "SMRAM oracle: byte 0x%llX of the SMRAM image region changed while only %s ran "
               "(%s)\n",
               static_cast<unsigned long long>(kSmramBase + offset), kSlot, between.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fs::path source = SourceDirectory();
  const char* tmp = std::getenv("TMPDIR");
  g_firmware = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
               ("boot_image_fuzzer_" + std::to_string(getpid()));
  fs::create_directories(g_firmware);
  for (const char* module : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    for (const char* ext : {".efi", ".map"}) {
      fs::path from = source / (std::string(module) + ext);
      // The slot's map would name symbols of the board's image inside the mutated one.
      if (std::string(module) == kSlot || !fs::exists(from)) continue;
      fs::copy_file(from, g_firmware / from.filename(), fs::copy_options::overwrite_existing);
    }
  }
  if (!fs::exists(g_firmware / "hwmon_smm.efi")) {
    std::fprintf(stderr, "boot_image_fuzzer: no EFI images in %s (set BOARD_FUZZ_FIRMWARE_DIR)\n",
                 source.c_str());
    std::exit(1);
  }
  g_smram_before = new std::vector<uint8_t>(kSmramSize);
  g_outcomes = new Outcomes;
  std::atexit([] {
    PrintOutcomes();
    std::error_code ignored;
    fs::remove_all(g_firmware, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream image(g_firmware / (std::string(kSlot) + ".efi"), std::ios::binary);
    image.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  boardsim::ScenarioLoader loader;
  loader.LoadText(kScenario, "fuzz.toml", "/nonexistent");
  boardsim::BootOptions options;
  options.firmware_dir = g_firmware.string();
  options.instruction_budget = kInstructionBudget;
  boardsim::BoardSession session(loader.Finish(), options);
  sim::Machine& machine = session.machine();
  sim::Trace& trace = machine.trace();

  // The board's bytes of the SMRAM image region: the runner's host memory, which while SMRAM is
  // hidden holds the all-ones the guest reads (and any store the board drops), not SMRAM.
  bool previous_was_slot = false;
  bool previous_raised_smi = false;
  bool previous_smram_open = false;
  std::string previous;
  trace.set_tap([&](sim::TraceEntry entry) {
    const bool slot = !entry.in_smm && trace.ImageName(entry.image) == kSlot;
    if (slot) {
      const uint8_t* smram = machine.HostRamBytes(kSmramBase, kSmramSize);
      if (smram == nullptr) {
        std::fprintf(stderr, "SMRAM oracle: the SMRAM image region is not host memory\n");
        std::abort();
      }
      if (previous_was_slot && !previous_raised_smi && !previous_smram_open) {
        if (std::memcmp(smram, g_smram_before->data(), kSmramSize) != 0) {
          size_t offset = 0;
          while (smram[offset] == (*g_smram_before)[offset]) offset++;
          SmramChanged(offset, previous + " .. " + entry.name);
        }
        // Equal: the copy already holds these bytes.
      } else {
        std::memcpy(g_smram_before->data(), smram, kSmramSize);
      }
      previous_smram_open = machine.smram_open();
      previous_raised_smi = entry.kind == sim::TraceKind::kPortWrite && entry.address == 0xB2;
      previous = entry.name.empty() ? sim::TraceKindName(entry.kind) : entry.name;
    }
    previous_was_slot = slot;
    trace.Keep(std::move(entry));
  });

  g_outcomes->boots++;
  try {
    boardsim::BootOutcome outcome = session.Boot();
    g_outcomes->ended++;
    for (const auto& line : outcome.report.value("missing", nlohmann::json::array())) {
      if (line.get<std::string>().rfind(std::string(kSlot) + ": not loaded", 0) == 0) {
        g_outcomes->not_loaded[FaultKind(line.get<std::string>())]++;
      }
    }
  } catch (const std::exception& fault) {
    const std::string text = fault.what();
    g_outcomes->faults[FaultKind(text)]++;
    if (text.find(kSlot) != std::string::npos) {
      g_outcomes->faults_naming_slot++;
    } else if (text.find(".efi") == std::string::npos) {
      g_outcomes->faults_naming_nothing++;
    }
  }
  trace.set_tap({});
  return 0;
}
