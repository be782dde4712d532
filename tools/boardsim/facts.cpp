/*
 * Builds the JSON report of one simulated boot from the machine's trace, the board's device models
 * and the facts gathered during the boot. BuildReport drives the work: it cuts the policy HOBs out
 * of the saved HOB list and decodes their fields, then snapshots device registers with their
 * earlier values and lists SMBus transactions and software SMIs by phase. For each listed SMI it
 * splits the virtual time into bus time, waiting time and handler time, using the poll runs that
 * SmiWaits::Add collects from trace entries. Values that depend on where a host build was loaded
 * are zeroed or nulled, so two runs give the same report. ReportBytes reads back the hex strings
 * the report stores.
 */
#include "tools/boardsim/facts.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>

#include "common/mailbox.h"
#include "sim/devices/hex.h"
#include "sim/scenario_json.h"
#include "sim/smm/smbios_table.h"
#include "tools/boardsim/bus_view.h"
#include "tools/boardsim/dmi_words.h"

namespace boardsim {
namespace {

using nlohmann::json;
using sim::Time;
using sim::TraceEntry;
using sim::TraceKind;

// The three policy HOBs board_pei leaves for the chipset modules.
constexpr EFI_GUID kPlatformPolicyHobGuid = {
    0xA6351A87, 0x2965, 0x4718, {0x88, 0xC7, 0x0B, 0x5B, 0x5A, 0xC0, 0xB5, 0xE4}};
constexpr EFI_GUID kChipsetPolicyHobGuid = {
    0x2CD84488, 0x72E6, 0x48A7, {0xBA, 0x26, 0x4F, 0x40, 0x43, 0xAC, 0xE1, 0x82}};
constexpr EFI_GUID kTaggedPolicyHobGuid = {
    0xA2A478E3, 0xA543, 0x4B88, {0x82, 0xF2, 0xAD, 0x04, 0x04, 0x89, 0xC6, 0x53}};

// A HOB of this type ends FindGuidHob's walk.
constexpr uint16_t kEndOfHobList = 0xFFFF;
constexpr uint16_t kGuidHobType = 4;
// The 8-byte generic HOB header (type, length, reserved) plus the 16-byte name GUID; the HOB's
// data begins after it.
constexpr size_t kGuidHobHeader = 24;

// A named field of a policy HOB's data: offset, size in bytes, what it holds.
struct HobField {
  // Counted from the start of the HOB's data, past the 24-byte header, since FindGuidHob strips
  // the header.
  uint16_t offset;
  uint16_t size;
  const char* name;
  bool host_address = false;  // where the image happened to load: masked, it differs per run
};

// HobFields skips any field that runs past the end of the data, so a shorter HOB still decodes its
// leading fields.
constexpr HobField kPlatformPolicyFields[] = {
    {0, 4, "PolicyHeader"},
    {8, 2, "constant 1024"},
    {10, 1, "Setup 85"},
    {11, 1, "bit 0 = 1, bit 1 = Setup 94, bit 2 = 1"},
    {12, 4, "bit 1 = Setup 87, bit 2 = Setup 95"},
    {42, 4, "bits 2:0 = Setup 88, bit 3 = Setup 90, bit 4 = Setup 96"},
    {46, 1, "Setup 89"},
    {49, 4, "bits 1:0 = Setup 91, bit 2 = Setup 92, bit 3 = Setup 93"},
};

// Only the last field is marked as a host address, so MaskHostAddresses zeroes just those four
// bytes of this HOB in the dump.
constexpr HobField kChipsetPolicyFields[] = {
    {0, 4, "PolicyHeader (byte 2 bit 1: Setup applied)"},
    {4, 4, "constant 1"},
    {8, 4,
     "flags: bits 15:14 set; 12 = Setup 221, 10 = Setup 222, 7 = Setup 162, 6-2 = Setup "
     "101-97, 1 = Setup 161"},
    {12, 2, "LPC bridge device id"},
    {14, 1, "LPC bridge revision id"},
    {15, 1, "Setup 163"},
    {16, 1, "Setup 83"},
    {17, 1, "Setup 80"},
    {18, 1, "Setup 164 (1 without Setup)"},
    {19, 1, "Setup 165"},
    {20, 1, "Setup 169"},
    {21, 6, "six ports: bit 0 = 1, bit 1 = Setup 124+k, bit 2 = Setup 130+k, bit 4 = Setup 112+k"},
    {27, 2, "0x0045 with Setup"},
    {29, 2, "0x0045 with Setup"},
    {31, 4, "1 with Setup"},
    {35, 4, "1 with Setup"},
    {39, 1, "bits 1:0 = Setup 102, 3:2 = Setup 103, 4 = Setup 104, 5 = Setup 111"},
    {41, 1, "Setup 144"},
    {42, 1, "Setup 145"},
    {43, 1, "Setup 146"},
    {44, 14, "bit 0 of Setup 147-160"},
    {58, 6, "bits 1:0 of Setup 136-141"},
    {98, 1, "Setup 142"},
    {99, 1, "Setup 143"},
    {101, 1, "Setup 166"},
    {102, 1, "Setup 168"},
    {105, 5, "group enabled by Setup 170 (Setup 171-181)"},
    {118, 4, "GpioPolicyCallback address", true},
};

constexpr HobField kTaggedPolicyFields[] = {
    {0, 4, "tag"},
    {4, 4, "bit 0 = Setup 198, bit 2 = Setup 199, bit 3 = Setup 202"},
    {8, 4, "bit 0 = Setup 200"},
    {12, 14, "as the PEI core left them"},
};

// Returns one JSON entry per field that fits in the data. A field of up to four bytes is given as
// a little-endian number, a longer field as hex bytes, and a host-address field only as whether
// any of its bytes is nonzero.
json HobFields(const std::vector<uint8_t>& data, const HobField* fields, size_t count) {
  json out = json::array();
  for (size_t i = 0; i < count; i++) {
    const HobField& f = fields[i];
    // The uint16_t operands promote to int before the addition, so the sum cannot wrap.
    if (f.offset + f.size > data.size()) continue;
    json field = {{"offset", f.offset}, {"size", f.size}, {"name", f.name}};
    if (f.host_address) {
      // The value is nulled because it varies from run to run. "set" still shows whether the
      // callback address was filled in.
      bool set = std::any_of(data.begin() + f.offset, data.begin() + f.offset + f.size,
                             [](uint8_t b) { return b != 0; });
      field["value"] = nullptr;
      field["set"] = set;
      field["masked"] = "load address of the host build";
    } else if (f.size <= 4) {
      uint32_t value = 0;
      // Reads little-endian, highest byte first: bytes 00 04 at offset 8 give 0x0400, which is
      // 1024.
      for (int b = f.size - 1; b >= 0; b--) value = value << 8 | data[f.offset + b];
      field["value"] = value;
    } else {
      field["bytes"] = sim::HexBytes(data.data() + f.offset, f.size);
    }
    out.push_back(field);
  }
  return out;
}

// Zeroes the bytes of fields that hold a load address, so that two runs give the same report.
void MaskHostAddresses(std::vector<uint8_t>& data, const HobField* fields, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (!fields[i].host_address) continue;
    // The second bound stops at the data's end, so a field that a truncated HOB cuts short is
    // zeroed only as far as the bytes exist.
    for (size_t at = fields[i].offset; at < fields[i].offset + fields[i].size && at < data.size();
         at++) {
      data[at] = 0;
    }
  }
}

}  // namespace

// For each listed software SMI, keeps runs of time during which its SMM code polled the SMBus host
// status register or read the delay port. A poll read opens a run at its own time, and the next
// entry closes it at that entry's time. If the previous run ended exactly where this one starts,
// it is extended instead, so back-to-back polls merge: polls at 100 and 150 followed by an entry
// at 200 give one run, [100, 200].
void SmiWaits::Add(const TraceEntry& e) {
  // A poll that was the last SMM entry has no closing entry, so it is dropped rather than
  // stretched to the next entry outside SMM.
  if (open_ && !e.in_smm) {
    open_ = false;  // the SMM run is over: a poll that was its last entry ends with it
    poll_since_.reset();
  }
  if (e.kind == TraceKind::kEvent && e.name == "SoftwareSmi") {
    // Only the first listed_ SMIs get a run list, and run list s belongs to the s-th SMI. Later
    // SMIs leave open_ false, and their entries are ignored.
    open_ = runs_.size() < listed_;
    if (open_) runs_.emplace_back();
    // Clears any poll left open, so that poll's time does not run into the new SMI.
    poll_since_.reset();
    return;
  }
  if (!open_) return;
  // runs_.back() is the run list of the SMI now open, since only an opened SMI appends one.
  std::vector<Run>& runs = runs_.back();
  if (poll_since_) {
    if (!runs.empty() && runs.back().second == *poll_since_) {
      runs.back().second = e.time;
    } else {
      runs.push_back({*poll_since_, e.time});
    }
    poll_since_.reset();
  }
  const bool poll =
      e.kind == TraceKind::kPortRead && (e.address == sim::SmbusHostController::kBase ||  // HST_STS
                                         e.address == sim::DelayPort::kPort);
  if (poll) poll_since_ = e.time;
}

// Returns a reference to a static for an index past the image list, so the result stays valid
// after the call.
const std::string& ImageName(const sim::Trace& trace, uint16_t index) {
  static const std::string kUnknown = "?";
  return index < trace.images().size() ? trace.ImageName(index) : kUnknown;
}

namespace {

// Returns the first phase whose closed interval holds the time, so a time equal to one phase's end
// and the next one's start goes to the earlier phase. A time in a gap between phases gives
// "after", unless it falls before the first phase.
std::string PhaseAt(const std::vector<PhaseSpan>& phases, Time time) {
  for (const auto& phase : phases) {
    if (time >= phase.virtual_start && time <= phase.virtual_end) return phase.name;
  }
  return phases.empty() || time < phases.front().virtual_start ? "before" : "after";
}

const char* OperationName(int operation) {
  static const char* const kNames[] = {"quick_read",  "quick_write",  "receive_byte",
                                       "send_byte",   "read_byte",    "write_byte",
                                       "read_word",   "write_word",   "read_block",
                                       "write_block", "process_call", "block_process_call"};
  // Codes 0 to 11 index the names, and any other code gives "?".
  return operation >= 0 && operation < 12 ? kNames[operation] : "?";
}

// An absent vector becomes JSON null, and a present one, even an empty one, becomes a hex string.
json Nullable(const std::optional<std::vector<uint8_t>>& bytes) {
  return bytes ? json(sim::HexBytes(*bytes)) : json(nullptr);
}

// Accesses of one image, in order.
std::vector<TraceEntry> ByImage(const sim::Trace& trace, const std::string& image) {
  // Matches by image name, so entries from every image index that shares the name are kept, in
  // trace order.
  return trace.Select([&](const TraceEntry& e) { return ImageName(trace, e.image) == image; });
}

// Gives each of the three board modules a claimed/hook/evidence triple. A null "claimed" means the
// run could not show either way.
json Detected(const sim::BoardDevices& board, const BootFacts& facts) {
  json out;
  // board_pei: the BoardInfoPpi exists only on a claimed board, and carries the hook's position.
  if (!facts.pei_ran) {
    out["board_pei"] = {{"claimed", nullptr}, {"hook", nullptr}, {"evidence", "PEI did not run"}};
  } else if (facts.board_info_ppi && facts.board_info_ppi->size() >= 4) {
    const auto& ppi = *facts.board_info_ppi;
    // The hook is the little-endian 32-bit value in the PPI's first four bytes.
    uint32_t hook = ppi[0] | ppi[1] << 8 | ppi[2] << 16 | uint32_t{ppi[3]} << 24;
    out["board_pei"] = {{"claimed", true}, {"hook", hook}, {"evidence", "BoardInfoPpi installed"}};
  } else {
    out["board_pei"] = {
        {"claimed", false}, {"hook", nullptr}, {"evidence", "no BoardInfoPpi installed"}};
  }

  // board_dxe keeps its choice to itself; its hook's actions show it: the codec query, the config
  // items, the chipset register.
  bool started = false;
  // True if any driver record for board_dxe shows it started.
  for (const auto& d : facts.drivers) started |= d.module == "board_dxe" && d.started;
  // Chipset writes are counted from the total recorded before board_dxe's hook could act, so
  // earlier writes do not count as its actions.
  size_t actions = facts.codec_requests + facts.config_item_calls + facts.setup_action_calls +
                   (board.chipset->writes() - facts.chipset_writes_before);
  // Checked in this order: not run, then any action (claimed), then arrivals with no action (not
  // claimed). With neither actions nor arrivals, nothing could have shown the choice, so claimed
  // stays null.
  if (!started) {
    out["board_dxe"] = {
        {"claimed", nullptr}, {"hook", nullptr}, {"evidence", "board_dxe did not run"}};
  } else if (actions > 0) {
    out["board_dxe"] = {{"claimed", true},
                        {"hook", nullptr},
                        {"evidence", "its hook acted on forwarded protocol arrivals"}};
  } else if (!facts.board_dxe_forwarding_arrivals.empty()) {
    std::string names;
    for (const auto& n : facts.board_dxe_forwarding_arrivals)
      names += (names.empty() ? "" : ", ") + n;
    out["board_dxe"] = {{"claimed", false},
                        {"hook", nullptr},
                        {"evidence", "no hook action after the arrival of " + names}};
  } else {
    out["board_dxe"] = {{"claimed", nullptr},
                        {"hook", nullptr},
                        {"evidence", "no protocol arrived after its start that would show it"}};
  }

  if (facts.hwmon_selected_hook) {
    uint32_t hook = *facts.hwmon_selected_hook;
    // A SelectedHook of 0xFFFFFFFF is reported as unclaimed, with a null hook.
    out["hwmon_smm"] = {{"claimed", hook != 0xFFFFFFFFu},
                        {"hook", hook != 0xFFFFFFFFu ? json(hook) : json(nullptr)},
                        {"evidence", "SelectedHook of its SMRAM copy is " + HexNumber(hook, 8)}};
  } else {
    out["hwmon_smm"] = {
        {"claimed", nullptr},
        {"hook", nullptr},
        {"evidence", facts.hwmon_hook_unknown.empty() ? "no SMRAM copy" : facts.hwmon_hook_unknown}};
  }
  return out;
}

// Software SMIs from the trace: who raised each, how long its handlers ran, which images they were.
// The first `listed` are listed; the rest are counted in `unlisted`.
json Smis(const sim::Trace& trace, const std::vector<PhaseSpan>& phases, size_t listed,
          UnlistedSmis& unlisted) {
  json out = json::array();
  const auto& entries = trace.entries();
  for (size_t i = 0; i < entries.size(); i++) {
    const TraceEntry& e = entries[i];
    if (e.kind != TraceKind::kEvent || e.name != "SoftwareSmi") continue;
    Time end = e.time;
    std::set<std::string> handlers;
    for (size_t j = i + 1; j < entries.size() && entries[j].in_smm; j++) {
      end = entries[j].time;
      if (entries[j].kind != TraceKind::kEvent) handlers.insert(ImageName(trace, entries[j].image));
    }
    // out.size() counts the SMIs listed so far. BuildReport pairs the s-th listed SMI with the
    // s-th run list of SmiWaits.
    if (out.size() >= listed) {
      unlisted.Add({std::stoul(e.args, nullptr, 0), ImageName(trace, e.image),
                    PhaseAt(phases, e.time),
                    std::vector<std::string>(handlers.begin(), handlers.end())},
                   (end - e.time) / 1000.0);
      continue;
    }
    // The base 0 passed to std::stoul accepts a command written as "0x.." hex as well as decimal.
    out.push_back({{"command", std::stoul(e.args, nullptr, 0)},
                   {"raised_by", ImageName(trace, e.image)},
                   {"phase", PhaseAt(phases, e.time)},
                   {"time_ns", e.time},
                   {"virtual_us", (end - e.time) / 1000.0},
                   {"handlers", std::vector<std::string>(handlers.begin(), handlers.end())}});
  }
  return out;
}

json UnlistedSmisJson(const UnlistedSmis& unlisted) {
  json out = json::array();
  // Groups come out in the map's key order, not in the order the SMIs happened.
  for (const auto& [key, count] : unlisted.groups) {
    out.push_back({{"command", key.command},
                   {"raised_by", key.raised_by},
                   {"phase", key.phase},
                   {"handlers", key.handlers},
                   {"count", count.count},
                   {"longest_us", count.longest_us},
                   {"total_us", count.total_us},
                   {"over_100_us", count.over_100_us}});
  }
  return out;
}

json UnlistedTransactionsJson(const UnlistedTransactions& unlisted) {
  json out = json::array();
  for (const auto& [key, count] : unlisted.groups) {
    out.push_back({{"phase", key.phase},
                   {"address", key.address},
                   {"address_hex", HexNumber(key.address, 2)},
                   {"device", SmbusDeviceRole(key.address)},
                   {"operation", key.operation},
                   {"operation_name", OperationName(key.operation)},
                   {"via", key.via},
                   {"count", count.count},
                   {"unanswered", count.unanswered},
                   {"pec", count.pec}});
  }
  return out;
}

// Scans board_dxe's accesses and sorts them into: memory writes in 0x4C0 to 0x4FF (the 64 bytes
// the report also dumps as "mailbox"), writes to the RTC data port, writes to port 0x402, and
// writes to port 0xB2.
json BoardDxeApplied(const sim::Trace& trace, const BootFacts& facts) {
  json mailbox = json::array(), rtc = json::array(), pm1 = json::array(), smi = json::array();
  std::optional<uint8_t> rtc_index;
  for (const TraceEntry& e : ByImage(trace, "board_dxe")) {
    if (e.kind == TraceKind::kMemWrite && e.address >= 0x4C0 && e.address <= 0x4FF) {
      mailbox.push_back({{"address", e.address}, {"value", e.value}});
    } else if (e.kind == TraceKind::kPortWrite && e.address == 0x70) {
      // The index stays in force for later data writes until the next index write.
      rtc_index = static_cast<uint8_t>(e.value);
    } else if (e.kind == TraceKind::kPortWrite && e.address == 0x71 && rtc_index) {
      rtc.push_back(
          {{"index_port", *rtc_index}, {"register", *rtc_index & 0x7F}, {"value", e.value}});
    } else if (e.kind == TraceKind::kPortWrite && e.address == 0x402) {
      pm1.push_back(e.value);
    } else if (e.kind == TraceKind::kPortWrite && e.address == 0xB2) {
      smi.push_back(e.value);
    }
  }
  return {{"mailbox_writes", mailbox},
          {"rtc_writes", rtc},
          {"pm1_enable_writes", pm1},
          {"software_smis", smi},
          {"setup_action_calls", facts.setup_action_calls}};
}

// Returns null if smbus_sync_dxe never started. Otherwise gives the push flag the driver read, the
// Setup bytes its run changed, its byte writes to the settings device, and Setup byte 238 before
// and after.
json SmbusSync(const sim::Trace& trace, const sim::BoardDevices& board, const BootFacts& facts) {
  bool started = false;
  for (const auto& d : facts.drivers) started |= d.module == "smbus_sync_dxe" && d.started;
  if (!started) return nullptr;
  // The push flag as the driver read it: the first read of the extended-CMOS data port after the
  // index 0xF6 was written.
  std::optional<uint8_t> flag;
  bool index_f6 = false;
  for (const TraceEntry& e : ByImage(trace, "smbus_sync_dxe")) {
    // Each index write sets or clears the test, so a later index other than 0xF6 stops the reads
    // of port 0x73 from counting.
    if (e.kind == TraceKind::kPortWrite && e.address == 0x72) index_f6 = e.value == 0xF6;
    if (e.kind == TraceKind::kPortRead && e.address == 0x73 && index_f6 && !flag) {
      flag = static_cast<uint8_t>(e.value);
    }
  }
  json changed = json::object();
  if (facts.setup_before_dxe && facts.setup_stored) {
    const auto& before = *facts.setup_before_dxe;
    const auto& after = *facts.setup_stored;
    // Compares up to the longer length, and an index missing on one side shows as null: key "12"
    // with [0, 1] means byte 12 went from 0 to 1, and [5, null] means the stored data became
    // shorter.
    for (size_t i = 0; i < std::max(before.size(), after.size()); i++) {
      json old_value = i < before.size() ? json(before[i]) : json(nullptr);
      json new_value = i < after.size() ? json(after[i]) : json(nullptr);
      if (old_value != new_value) changed[std::to_string(i)] = {old_value, new_value};
    }
  }
  json writes = json::array();
  for (const auto& t : board.bus->LogFor(sim::kSettingsDeviceAddress)) {
    if (t.operation == sim::kSmbusWriteByte && !t.data.empty()) {
      writes.push_back({{"register", t.command}, {"value", t.data[0]}});
    }
  }
  auto byte238 = [](const std::optional<std::vector<uint8_t>>& setup) {
    // Null when that copy of Setup is absent or has no byte 238, that is, fewer than 239 bytes.
    return setup && setup->size() > 238 ? json((*setup)[238]) : json(nullptr);
  };
  // A flag read as 1 means "push", any other value read means "normal", and null means the flag
  // was never read.
  return {{"run", flag ? json(*flag == 1 ? "push" : "normal") : json(nullptr)},
          {"push_flag_read", flag ? json(*flag) : json(nullptr)},
          {"push_flag_now", board.cmos->Get(CMOS_SETUP_PUSH_FLAG)},
          {"register_writes", writes},
          {"setup_changed", changed},
          {"byte_238",
           {{"before", byte238(facts.setup_before_dxe)}, {"after", byte238(facts.setup_stored)}}}};
}

}  // namespace

// Transactions past the listed limit, grouped by phase, address, operation and path. Each group
// counts its transactions and how many went unanswered or used PEC, and count totals all groups.
void UnlistedTransactions::Add(const std::string& phase, const sim::SmbusTransaction& t) {
  Count& c = groups[{phase, t.address, t.operation, t.via}];
  c.count++;
  c.unanswered += !t.answered;
  c.pec += t.pec;
  count++;
}

// SMIs past the listed limit, grouped by their key. Each group keeps its count, its longest and
// total virtual time, and how many ran over 100 us.
void UnlistedSmis::Add(Key key, double virtual_us) {
  Count& c = groups[std::move(key)];
  c.count++;
  c.longest_us = std::max(c.longest_us, virtual_us);
  c.total_us += virtual_us;
  c.over_100_us += virtual_us > 100.0;  // the limit the report marks
  count++;
}

std::map<uint16_t, uint32_t> GpioRegisters(const sim::GpioBlock& gpio) {
  // As firmware reads them: a level register shows the pins of its inputs.
  std::map<uint16_t, uint32_t> out;
  for (uint16_t port : sim::GpioBlock::RegisterPorts()) out[port] = gpio.Visible(port);
  return out;
}

// Walks the HOB list by each HOB's little-endian type and length. The walk stops at the
// end-of-list type, at a length under 8 (which would stall the walk), or at a HOB that runs past
// the buffer. On a match it returns the data after the 24-byte header and sets *ordinal to the
// number of GUID HOBs of any name that came before it. BuildReport matches that ordinal against
// the n-th GUID HOB that board_pei asked CreateHob for.
std::optional<std::vector<uint8_t>> FindGuidHob(const std::vector<uint8_t>& hob_list,
                                                const EFI_GUID& name, size_t* ordinal) {
  size_t at = 0;
  size_t guid_hobs = 0;
  // At least the 8-byte generic header has to fit before its type and length are read.
  while (at + 8 <= hob_list.size()) {
    uint16_t type = hob_list[at] | hob_list[at + 1] << 8;
    uint16_t length = hob_list[at + 2] | hob_list[at + 3] << 8;
    if (type == kEndOfHobList || length < 8 || at + length > hob_list.size()) break;
    // A GUID HOB too short to hold its header is neither compared nor counted in the ordinal.
    if (type == kGuidHobType && length >= kGuidHobHeader) {
      if (std::memcmp(&hob_list[at + 8], &name, sizeof(EFI_GUID)) == 0) {
        if (ordinal != nullptr) *ordinal = guid_hobs;
        return std::vector<uint8_t>(hob_list.begin() + at + kGuidHobHeader,
                                    hob_list.begin() + at + length);
      }
      guid_hobs++;
    }
    at += length;
  }
  return std::nullopt;
}

namespace {

// The HOB lengths board_pei asked CreateHob for, in order, for the GUID-extension HOBs the core
// created (the core rounds each up to a multiple of 8; the rest is its padding).
std::vector<size_t> RequestedGuidHobLengths(const sim::Trace& trace) {
  std::vector<size_t> lengths;
  for (const TraceEntry& e : ByImage(trace, "board_pei")) {
    if (e.kind != TraceKind::kService || e.name != "CreateHob" || e.status != 0) continue;
    if (e.args.find("type=0x4 ") == std::string::npos) continue;
    size_t at = e.args.find("length=");
    if (at == std::string::npos) continue;
    lengths.push_back(std::stoul(e.args.substr(at + 7), nullptr, 0));
  }
  return lengths;
}

// What ProgramGpios read from each register: board_pei's first 32-bit read of it.
std::map<uint16_t, uint32_t> GpioReadByBoardPei(const sim::Trace& trace) {
  std::map<uint16_t, uint32_t> read;
  for (const TraceEntry& e : ByImage(trace, "board_pei")) {
    if (e.kind != TraceKind::kPortRead || e.width != 4) continue;
    const auto port = static_cast<uint16_t>(e.address);
    if (sim::GpioBlock::IsRegister(port) && !read.count(port)) {
      read[port] = static_cast<uint32_t>(e.value);
    }
  }
  return read;
}

}  // namespace

// Zero-pads to at least `digits` uppercase hex digits, and a wider value prints all its digits:
// (0x2E, 2) gives "0x2E", and (0x1234, 2) gives "0x1234". The 24-byte buffer holds "0x", 16 digits
// and the terminator.
std::string HexNumber(uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// Fills the report one section at a time from the trace, the board models, the scenario and the
// collected facts. The SMI time split near the end reads back the "smis" and "smbus_transactions"
// entries built earlier, so those sections have to be built first.
json BuildReport(sim::Machine& machine, const sim::BoardDevices& board,
                 const sim::Scenario& scenario, const BootFacts& facts) {
  const sim::Trace& trace = machine.trace();
  json r;
  r["boot"] = facts.boot;
  r["missing"] = facts.missing;
  r["detected"] = Detected(board, facts);
  r["board_info_ppi"] = Nullable(facts.board_info_ppi);

  const std::vector<size_t> requested = RequestedGuidHobLengths(trace);
  json hobs, hob_fields, hob_padding;
  // Binds each report key to its HOB's GUID and field table, so the three HOBs go through one
  // loop.
  const struct {
    const char* key;
    const EFI_GUID& guid;
    const HobField* fields;
    size_t count;
  } kHobs[] = {
      {"platform_policy", kPlatformPolicyHobGuid, kPlatformPolicyFields,
       std::size(kPlatformPolicyFields)},
      {"chipset_policy", kChipsetPolicyHobGuid, kChipsetPolicyFields,
       std::size(kChipsetPolicyFields)},
      {"tagged_policy", kTaggedPolicyHobGuid, kTaggedPolicyFields, std::size(kTaggedPolicyFields)}};
  for (const auto& hob : kHobs) {
    size_t ordinal = 0;
    auto data = FindGuidHob(facts.hob_list, hob.guid, &ordinal);
    // The data as board_pei asked for it; what the core added to round the HOB up, apart. (Without
    // the trace of the PEI phase the request is unknown, and all of it counts as data.)
    std::optional<std::vector<uint8_t>> padding;
    // Splits only when board_pei's request is known and its data part fits in what was found. A
    // request of 122 bytes asks for 98 bytes of data; the core rounded the HOB up to 128 bytes, so
    // 104 bytes were found and the last 6 are padding.
    if (data && ordinal < requested.size() && requested[ordinal] >= kGuidHobHeader &&
        requested[ordinal] - kGuidHobHeader <= data->size()) {
      const size_t asked = requested[ordinal] - kGuidHobHeader;
      padding.emplace(data->begin() + static_cast<std::ptrdiff_t>(asked), data->end());
      data->resize(asked);
    }
    hob_padding[hob.key] = Nullable(padding);
    // Fields are decoded before masking, so a host-address field's "set" still reflects the real
    // bytes. The resize above means a field lying in the padding is skipped.
    hob_fields[hob.key] = data ? HobFields(*data, hob.fields, hob.count) : json(nullptr);
    if (data) MaskHostAddresses(*data, hob.fields, hob.count);
    hobs[hob.key] = Nullable(data);
  }
  r["hobs"] = hobs;
  r["hob_padding"] = hob_padding;
  r["hob_fields"] = hob_fields;

  json gpio, gpio_before, gpio_names;
  // Before: what ProgramGpios read, where it ran; else the registers as firmware would read them
  // at the start of the boot.
  const std::map<uint16_t, uint32_t> gpio_read = GpioReadByBoardPei(trace);
  // One key per register spec, named by its port written in three hex digits.
  for (const auto& row : board.gpio->registers().specs()) {
    uint16_t port = static_cast<uint16_t>(sim::GpioBlock::kBase + row.offset);
    std::string key = HexNumber(port, 3);
    gpio[key] = board.gpio->Get(port);
    // The earlier value comes from board_pei's first read if there was one, otherwise from
    // facts.gpio_before, and otherwise it is 0.
    if (gpio_read.count(port)) {
      gpio_before[key] = gpio_read.at(port);
    } else {
      gpio_before[key] = facts.gpio_before.count(port) ? facts.gpio_before.at(port) : 0;
    }
    gpio_names[key] = row.name;
  }
  r["gpio"] = gpio;
  r["gpio_before"] = gpio_before;
  r["gpio_names"] = gpio_names;

  // The monitor's registers that firmware wrote, and the sensor registers it reads.
  std::set<std::pair<int, uint8_t>> hwmon_regs;
  for (const auto& w : board.hwmon->writes()) {
    if (w.accepted && w.reg != sim::HwMonitor::kBankSelect) hwmon_regs.insert({w.bank, w.reg});
  }
  for (int reg = 0; reg < 256; reg++) {
    if (sim::HwMonitor::IsSensorRegister(static_cast<uint8_t>(reg))) {
      hwmon_regs.insert({0, static_cast<uint8_t>(reg)});
    }
  }
  // Both bank keys are present even when no register of a bank is listed.
  json hwmon_registers = {{"0", json::object()}, {"1", json::object()}};
  for (const auto& [bank, reg] : hwmon_regs) {
    hwmon_registers[std::to_string(bank)][HexNumber(reg, 2)] = board.hwmon->Get(bank, reg);
  }
  r["hwmon_registers"] = hwmon_registers;
  r["hwmon_bank_select"] = board.hwmon->bank_select();

  json transactions = json::array();
  for (const auto& t : board.bus->log()) {
    transactions.push_back({{"phase", PhaseAt(facts.phases, t.time)},
                            {"time_ns", t.time},
                            {"duration_ns", t.duration},
                            {"address", t.address},
                            {"address_hex", HexNumber(t.address, 2)},
                            {"command_hex", HexNumber(t.command, 2)},
                            {"device", SmbusDeviceRole(t.address)},
                            {"command", t.command},
                            {"operation", t.operation},
                            {"operation_name", OperationName(t.operation)},
                            {"data", sim::HexBytes(t.data)},
                            {"answered", t.answered},
                            {"pec", t.pec},
                            {"via", t.via},
                            {"image", ImageName(trace, t.image)},
                            {"smm", t.in_smm}});
  }
  r["smbus_transactions"] = transactions;
  r["smbus_registers"] = SmbusRegisterGrids(board);
  json before = json::object();
  // Only the "bytes" member of each earlier register grid is kept.
  for (const auto& [key, grid] : facts.smbus_registers_before.items()) before[key] = grid["bytes"];
  r["smbus_registers_before"] = before;
  auto pulse = board.aux->PulseWidth();
  // Divided by 1000 to give the microseconds the key names, and null when no pulse was measured.
  r["aux_pulse_us"] = pulse ? json(*pulse / 1000.0) : json(nullptr);
  // Null unless the clock generator received at least one block write, otherwise the last block
  // written.
  r["clock_generator_block"] = board.clock_generator->block_writes() > 0
                                   ? json(sim::HexBytes(board.clock_generator->last_block()))
                                   : json(nullptr);

  // The same 64 bytes whose writes BoardDxeApplied lists.
  r["mailbox"] = sim::HexBytes(machine.PeekBytes(0x4C0, 0x40));
  std::vector<uint8_t> rtc_cells, extended;
  // Cells 0 to 13 go under "rtc", and cells 128 to 255 form the extended dump.
  for (int cell = 0; cell < 14; cell++)
    rtc_cells.push_back(board.cmos->Get(static_cast<uint8_t>(cell)));
  for (int cell = 128; cell < 256; cell++)
    extended.push_back(board.cmos->Get(static_cast<uint8_t>(cell)));
  r["rtc"] = {{"registers", sim::HexBytes(rtc_cells)},
              {"alarm",
               {{"hours", board.cmos->Get(5)},
                {"minutes", board.cmos->Get(3)},
                {"seconds", board.cmos->Get(1)}}},
              {"index_port", board.cmos->rtc_index()},
              {"nmi_disabled", board.cmos->nmi_disabled()}};
  r["cmos"] = {{"extended", sim::HexBytes(extended)},
               {"setup_push_flag", board.cmos->Get(CMOS_SETUP_PUSH_FLAG)}};
  r["chipset_register"] = board.chipset->value();
  r["chipset_register_before"] = facts.chipset_before;
  r["pm1_enable"] = board.pm->pm1_enable();
  r["pm1_enable_before"] = facts.pm1_before;

  json config_writes = json::array();
  for (const auto& w : facts.config_item_writes) {
    config_writes.push_back({{"item", w.item}, {"bytes", sim::HexBytes(w.bytes)}});
  }
  r["config_item_writes"] = config_writes;
  json codec = json::array();
  for (const auto& t : facts.codec_tables) {
    json verbs = json::array();
    for (const auto& v : t.verbs) verbs.push_back(v.raw);
    // The record's first field points at the verbs in host memory: zeroed, it differs per run.
    auto record = t.record;
    // Zeroes the first eight bytes of the copy, leaving the table's own record as it is.
    std::fill_n(record.begin(), sizeof(uint64_t), uint8_t{0});
    codec.push_back({{"vendor_device_id", t.vendor_device_id},
                     {"rows", t.rows},
                     {"verbs", verbs},
                     {"record", sim::HexBytes(record.data(), record.size())},
                     {"record_masked", "bytes 0-7 (verbs pointer)"}});
  }
  r["codec_tables_sent"] = codec;
  r["board_dxe"] = BoardDxeApplied(trace, facts);

  r["setup_stored"] = Nullable(facts.setup_stored);
  json settings = json::object();
  // A fixed set of settings-device registers, read back as they stand now.
  for (uint8_t reg : {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0D}) {
    settings[HexNumber(reg, 2)] = board.settings->Get(reg);
  }
  r["settings_device_registers"] = settings;
  r["smbus_sync"] = SmbusSync(trace, board, facts);

  json probes = json::object();
  // A fixed set of SMBIOS handles. A handle with no readable probe gives null.
  for (uint16_t handle : {13, 16, 19, 22, 25, 28, 31, 34}) {
    auto probe = sim::ReadSmbiosProbe(machine, handle);
    if (!probe) {
      probes[std::to_string(handle)] = nullptr;
      continue;
    }
    json decoded = json::object();
    for (const auto& [name, value] :
         ProbeLines(probe->type, probe->status, probe->value, probe->maximum, probe->minimum)) {
      decoded[name] = value;
    }
    json p = {{"type", probe->type},
              {"type_name", ProbeTypeName(probe->type)},
              {"description", probe->description},
              {"value", probe->value},
              {"status", probe->status},
              {"dmidecode", decoded}};
    // Cooling devices carry no maximum or minimum, which matches what ProbeLines prints.
    if (probe->type != kCoolingDevice) {
      p["maximum"] = probe->maximum;
      p["minimum"] = probe->minimum;
    }
    probes[std::to_string(handle)] = p;
  }
  r["smbios_probes"] = probes;

  // Copies the groups from facts, so Smis adds the SMIs it does not list without changing facts.
  UnlistedSmis unlisted_smis = facts.unlisted_smis;
  r["smis"] = Smis(trace, facts.phases, facts.listed_smis, unlisted_smis);
  // The operating system's SMIs are the run-time "smi:" events, in order: each takes its event's
  // note.
  json runtime_events = json::array();
  size_t os_smi = 0;
  for (const auto& e : facts.runtime_events) {
    runtime_events.push_back({{"event", e.event}, {"time_ns", e.time}});
    if (!e.note.empty()) runtime_events.back()["note"] = e.note;
    // rfind with position 0 is a prefix test, so only events that start with "smi:" go on to pair
    // with an SMI.
    if (e.event.rfind("smi:", 0) != 0) continue;
    // Scans forward from the last SMI paired, so each event pairs with the next SMI raised by "os"
    // in the runtime phase. Once the list runs out, later events get no SMI.
    for (; os_smi < r["smis"].size(); os_smi++) {
      json& smi = r["smis"][os_smi];
      if (smi["raised_by"] != "os" || smi["phase"] != "runtime") continue;
      if (!e.note.empty()) smi["note"] = e.note;
      // A break skips the loop's own increment, so the counter is advanced here to keep the paired
      // SMI from being taken again.
      os_smi++;
      break;
    }
  }
  r["runtime_events"] = runtime_events;
  // Where each listed SMI's time went, each nanosecond counted once: on the wire (its SMBus
  // transactions' bus time, however the handler passed it), waiting (polls of the controller's
  // status and delay-port pauses outside the wire time: for the controller to become free, for
  // the status bits after the transaction's end), and the rest (handler code, other accesses).
  // Transactions past those the report lists are not seen here: an SMI that reaches past them
  // says so.
  {
    const json& listed = r["smbus_transactions"];
    const bool all_listed = facts.unlisted_transactions.count == 0;
    const auto& waits = facts.smi_waits.runs();
    // SMIs and transactions are both in time order, so `next` only moves forward and each list is
    // walked once.
    size_t next = 0;
    for (size_t s = 0; s < r["smis"].size(); s++) {
      json& smi = r["smis"][s];
      const uint64_t start = smi["time_ns"].get<uint64_t>();
      // virtual_us is stored as a double, and the + 0.5 rounds it back to whole nanoseconds.
      const uint64_t end =
          start + static_cast<uint64_t>(smi["virtual_us"].get<double>() * 1000.0 + 0.5);
      while (next < listed.size() && listed[next]["time_ns"].get<uint64_t>() < start) next++;
      std::vector<SmiWaits::Run> wire;
      // A transaction belongs to the SMI if it starts in [start, end), and its bus time is cut off
      // at the SMI's end.
      for (size_t i = next; i < listed.size() && listed[i]["time_ns"].get<uint64_t>() < end; i++) {
        const uint64_t from = listed[i]["time_ns"].get<uint64_t>();
        wire.push_back({from, std::min(end, from + listed[i]["duration_ns"].get<uint64_t>())});
      }
      uint64_t wire_ns = 0, waiting_ns = 0;
      for (const auto& [from, to] : wire) wire_ns += to - from;
      // An SMI with no run list counts no waiting.
      for (auto [from, to] : s < waits.size() ? waits[s] : std::vector<SmiWaits::Run>{}) {
        from = std::max(from, start);
        to = std::min(to, end);
        if (from >= to) continue;
        // Only wait time outside the bus time counts: an SMI from 0 to 100000 ns with one
        // transaction from 20000 to 60000 ns and a wait run from 10000 to 70000 ns has 40 us of
        // bus time and 60000 - 40000 ns, that is 20 us, of waiting. That leaves 40 us for the
        // handler.
        uint64_t outside = to - from;
        for (const auto& [wire_from, wire_to] : wire) {
          const uint64_t a = std::max(from, wire_from), b = std::min(to, wire_to);
          if (a < b) outside -= b - a;
        }
        waiting_ns += outside;
      }
      smi["time_spent"] = {{"smbus_transactions", wire.size()},
                           {"smbus_us", wire_ns / 1000.0},
                           {"waiting_us", waiting_ns / 1000.0},
                           {"handler_us", (end - start - wire_ns - waiting_ns) / 1000.0},
                           {"complete", all_listed || (next + wire.size() < listed.size())}};
    }
  }
  // Present only when a list stopped short, so the report of a usual boot keeps its keys.
  if (unlisted_smis.count > 0) {
    r["smis_unlisted"] = {{"count", unlisted_smis.count},
                          {"listed", facts.listed_smis},
                          {"groups", UnlistedSmisJson(unlisted_smis)}};
  }
  if (facts.unlisted_transactions.count > 0) {
    r["smbus_transactions_unlisted"] = {
        {"count", facts.unlisted_transactions.count},
        {"listed", facts.listed_transactions},
        {"groups", UnlistedTransactionsJson(facts.unlisted_transactions)}};
  }
  json drivers = json::array();
  for (const auto& d : facts.drivers)
    drivers.push_back({{"module", d.module}, {"status", d.status}});
  r["dxe_drivers"] = drivers;
  // Turns each status code into its name with sim::StatusName.
  auto statuses = [](const std::vector<uint64_t>& values) {
    json out = json::array();
    for (uint64_t v : values) out.push_back(sim::StatusName(v));
    return out;
  };
  r["platform_callbacks"] = {{"smm_base", statuses(facts.smm_base_callback_results)},
                             {"registrar_a", statuses(facts.registrar_a_results)},
                             {"registrar_b", statuses(facts.registrar_b_results)}};

  json virtual_us = json::object(), host_ms = json::object();
  Time total_virtual = 0;
  double total_host = 0;
  // The totals add up the phase lengths, so time in gaps between phases is not counted.
  for (const auto& p : facts.phases) {
    virtual_us[p.name] = (p.virtual_end - p.virtual_start) / 1000.0;
    host_ms[p.name] = p.host_ms;
    total_virtual += p.virtual_end - p.virtual_start;
    total_host += p.host_ms;
  }
  virtual_us["total"] = total_virtual / 1000.0;
  host_ms["total"] = total_host;
  r["virtual_time_us"] = virtual_us;
  r["host_time_ms"] = host_ms;
  r["pei_runner"] = {{"ran", facts.pei_ran}, {"emulated", facts.pei_emulated}};
  json modules = json::object();
  for (const auto& [name, module] : facts.modules) {
    json m = {{"kind", module.kind}, {"path", module.path}, {"sha256", module.sha256}};
    // A host-built module lies wherever the dynamic loader put it, which differs per run.
    m["load_address"] = module.load_address && module.kind != "host"
                            ? json(HexNumber(*module.load_address, 8))
                            : json(nullptr);
    if (module.smram_load_address && module.kind != "host") {
      m["smram_load_address"] = HexNumber(*module.smram_load_address, 8);
    }
    modules[name] = m;
  }
  r["modules"] = modules;
  r["strays"] = trace.stray_count();
  // The first stray accesses, each with what made it and why it went nowhere.
  json strays = json::array();
  for (const auto& [e, site] : trace.first_strays()) {
    const bool port = e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kPortWrite;
    const bool read = e.kind == sim::TraceKind::kPortRead || e.kind == sim::TraceKind::kMemRead ||
                      e.kind == sim::TraceKind::kMsrRead;
    std::string cause;
    // The cause is chosen in this order: a blocked SMRAM access, then a read of an MSR with no
    // model, then a port or address that no device claims.
    if (e.blocked) {
      cause = "SMRAM is closed to accesses from outside SMM: " +
              std::string(read ? "the read gave all-ones" : "the write was dropped");
    } else if (e.kind == sim::TraceKind::kMsrRead) {
      cause = "no model of this MSR";
    } else {
      cause = std::string("no device claims this ") + (port ? "port" : "address") +
              (read ? ": the read gave all-ones" : ": the write went nowhere");
    }
    strays.push_back({{"image", trace.ImageName(e.image)},
                      {"smm", e.in_smm},
                      {"access", sim::TraceKindName(e.kind)},
                      {"width", e.width},
                      {"address", HexNumber(e.address, port ? 4 : 8)},
                      {"value", HexNumber(e.value, e.width * 2)},
                      {"t_us", static_cast<double>(e.time) / 1000.0},
                      {"cause", cause}});
    // The instruction that made it, where an emulator ran the image.
    if (!site.at.empty()) {
      strays.back()["at"] = site.at;
      strays.back()["instruction"] = site.instruction;
    }
  }
  r["stray_accesses"] = strays;
  r["pool_blocks_outstanding"] = facts.pool_blocks_outstanding;
  r["scenario"] = sim::ScenarioToJson(scenario);
  return r;
}

// Reads two hex digits at a time, so "0A1" gives one byte, 0x0A, and drops the odd trailing digit.
// Anything that is not a string, such as a null entry, gives an empty vector.
std::vector<uint8_t> ReportBytes(const json& hex) {
  std::vector<uint8_t> out;
  if (!hex.is_string()) return out;
  const std::string& text = hex.get_ref<const std::string&>();
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace boardsim
