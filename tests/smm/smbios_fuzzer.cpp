// libFuzzer target for the SMM trust boundary of hwmon_smm: arbitrary SMBIOS table bytes, table
// address and length in the mailbox, SMRAM placement (and whether the platform reports it at all),
// hardware-monitor register values and reading flags, fed to the probe refresh (software SMI 0x77)
// and the 12 V limits (software SMI 0x88).
//
// The module code is linked directly; this file provides the hardware primitives and a
// boot-services table with one service, LocateProtocol, that finds an SMM access protocol reporting
// the fuzzed SMRAM map. Every memory access the module makes is checked as it happens:
//  - reads: only the mailbox words 0x4C0 and 0x4D0, and bytes of the first 64 KiB of the table
//    range when that range may be used (the map is known and has no empty range, the whole range
//    lies below 4 GiB and overlaps no SMRAM range);
//  - writes: only the mailbox byte 0x4F4, and probe fields of structures that a reference walk of
//    the same table finds, wholly inside the range.
// FindSmbiosStructure is also compared with the reference walk for the eight probe handles and one
// fuzzed handle.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "common/hw.h"
#include "common/mailbox.h"
#include "smm/hwmon_smm.h"

namespace {

struct SmramRange {
  uint64_t physical;
  uint64_t cpu;
  uint64_t size;
};

struct World {
  uint32_t table_address = 0;
  uint32_t table_length = 0;
  std::vector<uint8_t> table;  // bytes of the range from its start; beyond them: filler
  uint8_t filler = 0;
  std::vector<SmramRange> smram;
  bool access_protocol = false;
  bool capabilities_fail = false;
  bool may_use_table = false;  // the oracle's own judgement
  std::vector<uint8_t> registers;
  size_t next_register = 0;
  struct Write {
    uint64_t address;
    int width;
  };
  std::vector<Write> writes;
};

World* g_world = nullptr;

[[noreturn]] void Violation(const char* what, uint64_t address) {
  std::fprintf(stderr, "trust boundary violated: %s at 0x%llX (table 0x%X+0x%X)\n", what,
               static_cast<unsigned long long>(address), g_world->table_address,
               g_world->table_length);
  std::abort();
}

// The part of the range a lookup may walk: its first 64 KiB.
uint64_t WalkedLength(const World& world) {
  return std::min<uint64_t>(world.table_length, 0x10000);
}

bool InTable(uint64_t address, int width) {
  uint64_t start = g_world->table_address;
  uint64_t end = start + WalkedLength(*g_world);
  return address >= start && address + width <= end;
}

uint8_t TableByte(uint64_t address) {
  uint64_t offset = address - g_world->table_address;
  return offset < g_world->table.size() ? g_world->table[offset] : g_world->filler;
}

uint64_t ReadMemory(uint64_t address, int width) {
  if (width == 4 && address == MAILBOX_SMBIOS_TABLE_ADDRESS) return g_world->table_address;
  if (width == 4 && address == MAILBOX_SMBIOS_TABLE_LENGTH) return g_world->table_length;
  if (!g_world->may_use_table) Violation("read of an unusable table", address);
  if (!InTable(address, width)) Violation("read outside the table", address);
  uint64_t value = 0;
  for (int i = 0; i < width; i++) value |= uint64_t{TableByte(address + i)} << (8 * i);
  return value;
}

void WriteMemory(uint64_t address, int width, uint64_t value) {
  if (address == MAILBOX_CPU_TEMPERATURE && width == 1) return;
  if (!g_world->may_use_table) Violation("write to an unusable table", address);
  if (!InTable(address, width)) Violation("write outside the table", address);
  g_world->writes.push_back({address, width});
  for (int i = 0; i < width; i++) {
    uint64_t offset = address + i - g_world->table_address;
    if (offset >= g_world->table.size()) g_world->table.resize(offset + 1, g_world->filler);
    g_world->table[offset] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Independent of the module's arithmetic: 128-bit sums cannot wrap.
bool Overlaps(uint64_t start, uint64_t length, uint64_t base, uint64_t size) {
  using Wide = unsigned __int128;
  return length != 0 && size != 0 && Wide{start} < Wide{base} + size &&
         Wide{base} < Wide{start} + length;
}

bool OracleMayUseTable(const World& world) {
  if (!world.access_protocol || world.capabilities_fail || world.smram.empty()) return false;
  // A range of size 0 in the map means the map is not to be trusted.
  for (const SmramRange& range : world.smram) {
    if (range.size == 0) return false;
  }
  if (world.table_length == 0) return false;
  if (uint64_t{world.table_address} + world.table_length > (uint64_t{1} << 32)) return false;
  for (const SmramRange& range : world.smram) {
    if (Overlaps(world.table_address, world.table_length, range.physical, range.size) ||
        Overlaps(world.table_address, world.table_length, range.cpu, range.size)) {
      return false;
    }
  }
  return true;
}

// Reference walk over the table bytes: first structure with the handle whose header and string set
// end inside the range; 0 otherwise.
uint32_t ReferenceFind(const World& world, uint16_t handle) {
  if (!world.may_use_table) return 0;
  uint64_t end = WalkedLength(world);
  auto byte = [&](uint64_t offset) {
    return offset < world.table.size() ? world.table[offset] : world.filler;
  };
  uint64_t cursor = 0;
  while (cursor < end) {
    if (end - cursor < 4) return 0;
    uint16_t found = static_cast<uint16_t>(byte(cursor + 2) | byte(cursor + 3) << 8);
    uint8_t length = byte(cursor + 1);
    if (length < 4) return 0;
    uint64_t position = cursor + length;
    while (position + 2 <= end && (byte(position) != 0 || byte(position + 1) != 0)) position++;
    if (position + 2 > end) return 0;
    if (found == handle) return static_cast<uint32_t>(world.table_address + cursor);
    cursor = position + 2;
  }
  return 0;
}

// Service stand-ins.
EFI_STATUS EFIAPI GetCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                  EFI_SMRAM_DESCRIPTOR* SmramMap) {
  if (g_world->capabilities_fail) return EFI_DEVICE_ERROR;
  UINTN needed = g_world->smram.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*SmramMapSize < needed) {
    *SmramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < g_world->smram.size(); i++) {
    SmramMap[i] = {g_world->smram[i].physical, g_world->smram[i].cpu, g_world->smram[i].size,
                   EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED};
  }
  *SmramMapSize = needed;
  return EFI_SUCCESS;
}

EFI_SMM_ACCESS_PROTOCOL g_access = {nullptr, nullptr, nullptr, GetCapabilities, TRUE, FALSE};

EFI_STATUS EFIAPI LocateProtocol(CONST EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (g_world->access_protocol && CompareGuid(Protocol, &gEfiSmmAccessProtocolGuid)) {
    *Interface = &g_access;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_BOOT_SERVICES g_boot_services;

// A well-formed table of the eight probes, which the fuzzer may corrupt instead of starting from
// nothing.
std::vector<uint8_t> TemplateTable() {
  std::vector<uint8_t> bytes;
  auto add = [&](uint8_t type, uint16_t handle, uint8_t length, const char* text) {
    size_t start = bytes.size();
    bytes.resize(start + length, 0);
    bytes[start] = type;
    bytes[start + 1] = length;
    bytes[start + 2] = static_cast<uint8_t>(handle);
    bytes[start + 3] = static_cast<uint8_t>(handle >> 8);
    if (text != nullptr) {
      for (const char* c = text; *c; c++) bytes.push_back(static_cast<uint8_t>(*c));
      bytes.push_back(0);
    } else {
      bytes.push_back(0);
    }
    bytes.push_back(0);
  };
  add(0, 0, 0x18, "Board Firmware");
  for (uint16_t handle : {13, 16, 19, 22}) add(26, handle, 0x16, "Voltage");
  add(28, 25, 0x16, "CPU");
  add(27, 28, 0x0F, "CPU Fan");
  add(28, 31, 0x16, "System");
  add(27, 34, 0x0F, "System Fan");
  add(127, 0x24, 4, nullptr);
  return bytes;
}

constexpr uint16_t kProbeHandles[] = {13, 16, 19, 22, 28, 34, 25, 31};

// The refresh writes a value and a status byte at each handle; the limits two words at handle 19.
bool IsRefreshField(uint64_t offset, int width, uint16_t handle) {
  bool cooling = handle == 28 || handle == 34;
  return cooling ? (offset == 0x0C && width == 2) || (offset == 0x06 && width == 1)
                 : (offset == 0x14 && width == 2) || (offset == 0x05 && width == 1);
}

bool IsLimitField(uint64_t offset, int width) {
  return (offset == 0x06 || offset == 0x08) && width == 2;
}

}  // namespace

// The hardware primitives the module calls.
extern "C" {
UINT8 PortRead8(UINT16 Port) {
  if (Port == 0xF040) return 0x02;  // transaction complete
  if (Port == 0xF045 && !g_world->registers.empty()) {
    return g_world->registers[g_world->next_register++ % g_world->registers.size()];
  }
  return 0;
}
UINT16 PortRead16(UINT16 Port) { std::abort(); }
UINT32 PortRead32(UINT16 Port) { std::abort(); }
void PortWrite8(UINT16 Port, UINT8 Value) {}
void PortWrite16(UINT16 Port, UINT16 Value) { std::abort(); }
void PortWrite32(UINT16 Port, UINT32 Value) { std::abort(); }
UINT64 ReadMsr(UINT32 Index) { std::abort(); }
UINT8 MemRead8(UINTN Address) { return static_cast<UINT8>(ReadMemory(Address, 1)); }
UINT16 MemRead16(UINTN Address) { return static_cast<UINT16>(ReadMemory(Address, 2)); }
UINT32 MemRead32(UINTN Address) { return static_cast<UINT32>(ReadMemory(Address, 4)); }
void MemWrite8(UINTN Address, UINT8 Value) { WriteMemory(Address, 1, Value); }
void MemWrite16(UINTN Address, UINT16 Value) { WriteMemory(Address, 2, Value); }
void MemWrite32(UINTN Address, UINT32 Value) { WriteMemory(Address, 4, Value); }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  World world;
  g_world = &world;

  // SMRAM: up to three ranges, anywhere; sometimes the processor sees one at another address.
  world.access_protocol = input.ConsumeIntegralInRange<int>(0, 15) != 0;
  world.capabilities_fail = input.ConsumeIntegralInRange<int>(0, 31) == 0;
  int ranges = input.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < ranges; i++) {
    SmramRange range;
    range.physical =
        input.ConsumeBool() ? input.ConsumeIntegral<uint32_t>() : input.ConsumeIntegral<uint64_t>();
    range.size = input.ConsumeIntegralInRange<uint64_t>(0, 0x1000000);
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0)
      range.size = input.ConsumeIntegral<uint64_t>();
    range.cpu = input.ConsumeIntegralInRange<int>(0, 7) == 0 ? input.ConsumeIntegral<uint32_t>()
                                                             : range.physical;
    world.smram.push_back(range);
  }

  // Table placement: anywhere, or at or across the edges of the first SMRAM range, or at 4 GiB.
  uint32_t base = world.smram.empty() ? 0x7F800000 : static_cast<uint32_t>(world.smram[0].physical);
  uint32_t span = world.smram.empty() ? 0x800000 : static_cast<uint32_t>(world.smram[0].size);
  world.table_length = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(0, 0x2000)
                                           : input.ConsumeIntegral<uint32_t>();
  int32_t delta = input.ConsumeIntegralInRange<int32_t>(-0x2000, 0x2000);
  switch (input.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      world.table_address = input.ConsumeIntegral<uint32_t>();
      break;
    case 1:
      world.table_address = base + delta;
      break;  // SMRAM start
    case 2:
      world.table_address = base + span + delta;
      break;  // SMRAM end
    case 3:
      world.table_address = base - world.table_length + delta;
      break;  // just below
    case 4:
      world.table_address = static_cast<uint32_t>(0 - world.table_length + delta);
      break;
    default:
      world.table_address = 0x7F7F0000;
      break;
  }

  world.filler = input.ConsumeIntegral<uint8_t>();
  ReadingFlags = input.ConsumeIntegral<uint8_t>();
  world.registers = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 16));
  uint16_t extra_handle = input.ConsumeIntegral<uint16_t>();

  // Table bytes: a corrupted template or raw bytes.
  if (input.ConsumeBool()) {
    world.table = TemplateTable();
    int edits = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < edits && !world.table.empty(); i++) {
      size_t at = input.ConsumeIntegralInRange<size_t>(0, world.table.size() - 1);
      world.table[at] = input.ConsumeIntegral<uint8_t>();
    }
    if (input.ConsumeBool()) {
      world.table.resize(input.ConsumeIntegralInRange<size_t>(0, world.table.size()));
    }
    if (input.ConsumeBool())
      world.table_length = static_cast<uint32_t>(world.table.size()) + delta % 8;
  } else {
    world.table = input.ConsumeRemainingBytes<uint8_t>();
  }
  world.may_use_table = OracleMayUseTable(world);

  // What the module learns in its second pass.
  g_boot_services = {};
  g_boot_services.LocateProtocol = LocateProtocol;
  gBS = &g_boot_services;
  LearnSmramRanges();

  uint32_t expected[8];
  for (int i = 0; i < 8; i++) {
    expected[i] = ReferenceFind(world, kProbeHandles[i]);
    if (FindSmbiosStructure(kProbeHandles[i], nullptr) != expected[i]) {
      std::fprintf(stderr, "FindSmbiosStructure(%u) differs from the reference walk\n",
                   kProbeHandles[i]);
      std::abort();
    }
  }
  if (FindSmbiosStructure(extra_handle, nullptr) != ReferenceFind(world, extra_handle)) {
    std::fprintf(stderr, "FindSmbiosStructure(%u) differs from the reference walk\n", extra_handle);
    std::abort();
  }

  // The refresh looks every handle up before it writes anything: its writes are fields of the
  // structures found in the table as it was.
  EFI_SMM_SW_DISPATCH_CONTEXT refresh = {0x77};
  ProbeRefreshSmi(nullptr, &refresh);
  for (const World::Write& write : world.writes) {
    bool matched = false;
    for (int i = 0; i < 8 && !matched; i++) {
      matched = expected[i] != 0 && write.address >= expected[i] &&
                IsRefreshField(write.address - expected[i], write.width, kProbeHandles[i]);
    }
    if (!matched) Violation("refresh write that is no probe field", write.address);
  }

  // The limits look handle 19 up again, in the table as the refresh left it.
  world.writes.clear();
  uint32_t twelve_volt = ReferenceFind(world, 19);
  EFI_SMM_SW_DISPATCH_CONTEXT limits = {0x88};
  VoltageLimitSmi(nullptr, &limits);
  for (const World::Write& write : world.writes) {
    if (twelve_volt == 0 || write.address < twelve_volt ||
        !IsLimitField(write.address - twelve_volt, write.width)) {
      Violation("limit write that is no limit field", write.address);
    }
  }
  g_world = nullptr;
  return 0;
}
