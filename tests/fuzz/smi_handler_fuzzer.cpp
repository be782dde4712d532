// libFuzzer target: hwmon_smm's software-SMI handlers (0x77 probe refresh, 0x88 12 V limits) as the
// EFI image runs them under the simulator, in a whole boot through the boot code boardsim uses,
// with the mailbox (0x4C0-0x4FF: the SMBIOS table's length and address among other bytes) and the
// table's bytes and placement from the input: anywhere in RAM, across either edge of SMRAM, at the
// top of the 4 GiB space, or the board's own table with another length.
//
// Oracle (the code outside SMM controls all of these inputs): every memory access SMM code makes
// to the board's memory during the boot is
//  - a read of the mailbox, or a write of its CPU-temperature byte 0x4F4, or
//  - an access inside the first 64 KiB of the announced table, when the table may be used at all:
//    a length other than 0, wholly below 4 GiB, and no byte of it in SMRAM.
// Anything else (a read of SMRAM through a table pointed at it, a walk past the table's end, a
// write to memory the table does not cover) aborts with the access. Host accesses outside the
// guest's memory are ASan's to find.
//
// The module's scenario-level outcome is left to the existing SMBIOS fuzzer, which compares the
// lookups with a reference walk.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/mailbox.h"
#include "sim/devices/board.h"
#include "sim/emu/efi_runner.h"
#include "tools/boardsim/boot.h"
#include "tools/boardsim/scenario_toml.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMailboxStart = 0x4C0;
constexpr uint64_t kMailboxEnd = 0x500;
constexpr uint64_t kMailboxTableAddress = MAILBOX_SMBIOS_TABLE_ADDRESS;
constexpr uint64_t kMailboxTableLength = MAILBOX_SMBIOS_TABLE_LENGTH;
constexpr uint64_t kMailboxCpuTemperature = MAILBOX_CPU_TEMPERATURE;
constexpr uint64_t kBoardTable = 0x7F7F0000;  // where the platform puts the board's table
constexpr uint64_t kWalked = 0x10000;         // a lookup walks at most the table's first 64 KiB

std::string g_firmware;
const sim::Trace* g_trace = nullptr;
const sim::Machine* g_machine = nullptr;
uint64_t g_boots = 0;
uint64_t g_checked = 0;  // SMM accesses to the board's memory the oracle judged

struct Table {
  uint32_t address = 0;
  uint32_t length = 0;
  bool usable = false;
};

bool Overlaps(uint64_t start, uint64_t length, uint64_t base, uint64_t size) {
  using Wide = unsigned __int128;
  return length != 0 && size != 0 && Wide{start} < Wide{base} + size &&
         Wide{base} < Wide{start} + length;
}

[[noreturn]] void Violation(const char* what, const sim::TraceEntry& entry, const Table& table) {
  std::fprintf(stderr,
               "SMM boundary: %s: %s %s of %d bytes at 0x%llX (table 0x%X+0x%X, %s; the mailbox "
               "now announces 0x%llX+0x%llX)\n",
               what,
               g_trace->ImageName(entry.image).c_str(),
               entry.kind == sim::TraceKind::kMemWrite ? "write" : "read", entry.width,
               static_cast<unsigned long long>(entry.address), table.address, table.length,
               table.usable ? "usable" : "not to be used",
               static_cast<unsigned long long>(g_machine->PeekMem(kMailboxTableAddress, 4)),
               static_cast<unsigned long long>(g_machine->PeekMem(kMailboxTableLength, 4)));
  std::abort();
}

void Check(const sim::TraceEntry& entry, const Table& table) {
  if (!entry.in_smm) return;
  if (entry.kind != sim::TraceKind::kMemRead && entry.kind != sim::TraceKind::kMemWrite) return;
  g_checked++;
  const uint64_t start = entry.address;
  const uint64_t end = entry.address + entry.width;
  const bool write = entry.kind == sim::TraceKind::kMemWrite;
  if (start >= kMailboxStart && end <= kMailboxEnd) {
    if (write && !(start == kMailboxCpuTemperature && entry.width == 1)) {
      Violation("mailbox write other than the CPU temperature", entry, table);
    }
    return;
  }
  if (!table.usable) Violation("access while the table may not be used", entry, table);
  const uint64_t walked_end = uint64_t{table.address} + std::min<uint64_t>(table.length, kWalked);
  if (start < table.address || end > walked_end) {
    Violation("access outside the table", entry, table);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* env = std::getenv("BOARD_FUZZ_FIRMWARE_DIR");
  std::error_code error;
  fs::path beside = fs::read_symlink("/proc/self/exe", error).parent_path() / "firmware";
  g_firmware = env != nullptr && *env != '\0'           ? std::string(env)
               : !error && fs::exists(beside / "hwmon_smm.efi") ? beside.string()
                                                               : sim::emu::DefaultFirmwareDirectory();
  std::atexit([] {
    std::fprintf(stderr, "smi_handler_fuzzer: %llu boots, %llu SMM accesses to board memory judged\n",
                 static_cast<unsigned long long>(g_boots), static_cast<unsigned long long>(g_checked));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  boardsim::ScenarioLoader loader;
  sim::Scenario scenario = loader.Finish();

  // Placement: anywhere in RAM, across SMRAM's start or end, at the top of 4 GiB, anywhere at
  // all, or the board's own table.
  const uint64_t smram_start = sim::kSmramBase;
  const uint64_t smram_end = sim::kSmramBase + sim::kSmramSize;
  Table table;
  table.length = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 0x2000)
                                     : input.ConsumeIntegral<uint32_t>();
  const int32_t delta = input.ConsumeIntegralInRange<int32_t>(-0x2000, 0x2000);
  const int placement = input.ConsumeIntegralInRange<int>(0, 5);
  switch (placement) {
    case 0:
      table.address = input.ConsumeIntegralInRange<uint32_t>(sim::kRamBase, smram_start - 1);
      break;
    case 1:
      table.address = static_cast<uint32_t>(smram_start - table.length + delta);
      break;
    case 2:
      table.address = static_cast<uint32_t>(smram_end + delta);
      break;
    case 3:
      table.address = static_cast<uint32_t>(0 - table.length + delta);
      break;
    case 4:
      table.address = input.ConsumeIntegral<uint32_t>();
      break;
    default:
      table.address = kBoardTable;
      break;
  }
  table.usable = table.length != 0 && uint64_t{table.address} + table.length <= (1ull << 32);
  if (table.usable) {
    // hwmon_smm learns SMRAM from the SMM access protocol, which reports the machine's SMRAM.
    table.usable = !Overlaps(table.address, table.length, smram_start, smram_end - smram_start);
  }

  // The mailbox: its other bytes from the input, then the announcement.
  for (uint64_t address = kMailboxStart; address < kMailboxEnd; address++) {
    if (input.ConsumeBool()) scenario.mailbox.bytes[address] = input.ConsumeIntegral<uint8_t>();
  }
  for (int i = 0; i < 4; i++) {
    scenario.mailbox.bytes[kMailboxTableAddress + i] = static_cast<uint8_t>(table.address >> (8 * i));
    scenario.mailbox.bytes[kMailboxTableLength + i] = static_cast<uint8_t>(table.length >> (8 * i));
  }
  scenario.runtime.events.clear();
  const int smis = input.ConsumeIntegralInRange<int>(1, 3);
  for (int i = 0; i < smis; i++) scenario.runtime.events.push_back(input.ConsumeBool() ? "smi:0x77" : "smi:0x88");

  boardsim::BootOptions options;
  options.firmware_dir = g_firmware;
  boardsim::BoardSession session(std::move(scenario), options);
  sim::Machine& machine = session.machine();

  // The table's bytes, where they fall in RAM below SMRAM (the board's own table is written over
  // them by the platform when the boot reaches DXE).
  std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  for (size_t i = 0; i < bytes.size(); i++) {
    uint64_t address = uint64_t{table.address} + i;
    if (address >= sim::kRamBase && address < smram_start) machine.PokeMem(address, 1, bytes[i]);
  }

  sim::Trace& trace = machine.trace();
  g_trace = &trace;
  g_machine = &machine;
  trace.set_tap([&](sim::TraceEntry entry) {
    Check(entry, table);
    trace.Keep(std::move(entry));
  });
  g_boots++;
  try {
    session.Boot();
  } catch (const std::exception&) {
    // A fault the simulator names is an outcome, not a finding here; the accesses before it were
    // checked as they happened.
  }
  trace.set_tap({});
  return 0;
}
