/*
 * Reduces a boardsim report to named facts and ordered sequences, and compares two such reductions
 * or two scenarios. ListFacts runs the fact builders in a fixed order, each appending (group,
 * name, value) through FactList. It then builds three sequences: SMBus transactions, SMIs and
 * run-time events. CompareFacts pairs facts by group and name and pairs sequence items by a
 * longest-common-subsequence alignment of their `what` text. It yields FactChange entries whose
 * missing side is "-". ReportGroupOf maps each fact group to a report section so OnlyGroups can
 * filter, and RenderChanges and ChangesToJson print the result.
 */
#include "tools/boardsim/compare.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tools/boardsim/report.h"
#include "tools/boardsim/facts.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Pads to at least `digits` hex digits: Hex(0x4C1, 3) gives "0x4C1", Hex(5) gives "0x05".
std::string Hex(uint64_t value, int digits = 2) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

// An empty byte list reads "(none)" rather than an empty value.
std::string Spaced(const std::vector<uint8_t>& bytes) {
  std::string out;
  char text[4];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof(text), "%02X", b);
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out.empty() ? "(none)" : out;
}

// Reads `size` bytes little-endian from `at`, up to four to fit the result. Bytes past the end
// count as zero: bytes 01 02 with size 2 give 0x0201.
uint32_t Le(const std::vector<uint8_t>& b, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = value << 8 | (at + i < b.size() ? b[at + i] : 0);
  return value;
}

// A JSON leaf as text: strings bare, numbers and the rest as JSON writes them.
std::string Text(const json& value) {
  // A null leaf reads "none", so a missing value does not look like JSON null in the table.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "none";
  return value.dump();
}

// Holds a reference to the vector it fills, so that vector must outlive it, as ReportFacts::facts
// does in ListFacts.
class FactList {
 public:
  explicit FactList(std::vector<Fact>& facts) : facts_(facts) {}
  void Add(const std::string& group, const std::string& name, const std::string& value) {
    facts_.push_back({group, name, value});
  }

 private:
  std::vector<Fact>& facts_;
};

void ClaimFacts(FactList& out, const json& r) {
  for (const auto& [module, d] : r["detected"].items()) {
    // A null "claimed" is reported as "unknown", kept apart from an explicit false.
    std::string value = d["claimed"].is_null()     ? "unknown"
                        : d["claimed"].get<bool>() ? "yes"
                                                   : "no";
    if (!d["hook"].is_null()) value += ", hook " + std::to_string(d["hook"].get<uint32_t>());
    out.Add("claimed by", module, value);
  }
  for (const auto& m : r["missing"]) out.Add("not run", m.get<std::string>(), "not run");
}

void BoardInfoFacts(FactList& out, const json& r) {
  const char* kGroup = "BoardInfoPpi";
  // A missing PPI is a single fact, so a boot with it and one without differ in "installed" plus
  // each field present on one side only.
  if (r["board_info_ppi"].is_null()) {
    out.Add(kGroup, "installed", "no");
    return;
  }
  std::vector<uint8_t> ppi = ReportBytes(r["board_info_ppi"]);
  out.Add(kGroup, "installed", "yes");
  // Field layout of the PPI bytes. A field that runs past the data is skipped, and each byte from
  // offset 12 on is a fact of its own. HookIndex prints with eight hex digits from bytes 0 to 3.
  const struct {
    size_t offset, size;
    const char* name;
  } kFields[] = {{0, 4, "HookIndex"},
                 {4, 4, "Flags"},
                 {8, 1, "MonitorLevelSet"},
                 {9, 1, "MonitorTempMargin"},
                 {10, 2, "Reserved"}};
  for (const auto& f : kFields) {
    if (f.offset + f.size > ppi.size()) continue;
    out.Add(kGroup, std::string(f.name) + " (offset " + std::to_string(f.offset) + ")",
            Hex(Le(ppi, f.offset, f.size), static_cast<int>(f.size) * 2));
  }
  for (size_t at = 12; at < ppi.size(); at++) {
    out.Add(kGroup, "byte " + std::to_string(at), Hex(ppi[at]));
  }
}

// Reports each of the three policy HOBs, either as absent or as its size, its named fields from
// "hob_fields" and every byte no field covers.
void HobFacts(FactList& out, const json& r) {
  for (const auto& [key, title] : {std::pair{"platform_policy", "PlatformPolicyHob"},
                                   {"chipset_policy", "ChipsetPolicyHob"},
                                   {"tagged_policy", "TaggedPolicyHob"}}) {
    const json& data = r["hobs"][key];
    if (data.is_null()) {
      out.Add(title, "present", "no");
      continue;
    }
    std::vector<uint8_t> bytes = ReportBytes(data);
    out.Add(title, "data bytes", std::to_string(bytes.size()));
    std::vector<bool> named(bytes.size(), false);
    for (const auto& field : r["hob_fields"][key]) {
      size_t offset = field["offset"].get<size_t>(), size = field["size"].get<size_t>();
      // Marks the field's bytes as covered, clamped to the data, so they are not listed again byte
      // by byte.
      for (size_t at = offset; at < offset + size && at < bytes.size(); at++) named[at] = true;
      std::string value;
      if (field.contains("masked")) {
        // A masked field reports only whether it is nonzero, so a varying load address does not
        // show as a change.
        value = field["set"].get<bool>() ? "set (load address, masked)" : "zero";
      } else if (field.contains("value")) {
        value = Hex(field["value"].get<uint64_t>(), static_cast<int>(size) * 2);
      } else {
        value = Spaced(ReportBytes(field["bytes"]));
      }
      out.Add(title, "offset " + std::to_string(offset) + " " + field["name"].get<std::string>(),
              value);
    }
    // Bytes no named field covers are facts too: byte by byte.
    for (size_t at = 0; at < bytes.size(); at++) {
      if (!named[at]) out.Add(title, "byte " + std::to_string(at), Hex(bytes[at]));
    }
  }
}

// Reads the full per-device grids when the report has "smbus_registers". Otherwise it reads the
// separate hardware monitor and settings device register fields.
void RegisterFacts(FactList& out, const json& r) {
  for (const auto& [port, value] : r["gpio"].items()) {
    out.Add("GPIO registers", port + " " + r["gpio_names"][port].get<std::string>(),
            Hex(value.get<uint32_t>(), 8));
  }
  if (r.contains("smbus_registers")) {
    // Every register of every device, as the boot left it.
    for (const auto& [key, grid] : r["smbus_registers"].items()) {
      std::vector<uint8_t> bytes = ReportBytes(grid["bytes"]);
      const std::string device = grid["device"].get<std::string>();
      const std::string bank =
          grid["bank"].is_null() ? "" : "bank " + std::to_string(grid["bank"].get<int>()) + " ";
      for (size_t reg = 0; reg < bytes.size(); reg++) {
        out.Add(device + " registers", bank + "register " + Hex(reg), Hex(bytes[reg]));
      }
    }
  } else {
    out.Add("hardware monitor registers", "bank select", Hex(r["hwmon_bank_select"].get<int>()));
    for (const char* bank : {"0", "1"}) {
      for (const auto& [reg, value] : r["hwmon_registers"][bank].items()) {
        out.Add("hardware monitor registers", std::string("bank ") + bank + " register " + reg,
                Hex(value.get<int>()));
      }
    }
    for (const auto& [reg, value] : r["settings_device_registers"].items()) {
      out.Add("settings device registers", "register " + reg, Hex(value.get<int>()));
    }
  }
  // A null pulse time reads "none", so a boot without the pulse still has this fact.
  out.Add("SMBus devices", "aux device pulse on register 0x64 bit 5",
          r["aux_pulse_us"].is_null() ? "none" : Microseconds(r["aux_pulse_us"].get<double>()));
  out.Add("SMBus devices", "clock generator block",
          r["clock_generator_block"].is_null() ? "not written"
                                               : Spaced(ReportBytes(r["clock_generator_block"])));
}

// Mailbox facts are named by the address each byte sits at, 0x4C0 plus its index, and extended
// CMOS cells by 0x80 plus theirs.
void ChipsetFacts(FactList& out, const json& r) {
  std::vector<uint8_t> mailbox = ReportBytes(r["mailbox"]);
  for (size_t at = 0; at < mailbox.size(); at++) {
    out.Add("mailbox", Hex(0x4C0 + at, 3), Hex(mailbox[at]));
  }
  std::vector<uint8_t> rtc = ReportBytes(r["rtc"]["registers"]);
  for (size_t at = 0; at < rtc.size(); at++) out.Add("RTC", "register " + Hex(at), Hex(rtc[at]));
  out.Add("RTC", "NMI", r["rtc"]["nmi_disabled"].get<bool>() ? "disabled" : "enabled");
  out.Add("RTC", "index port", Hex(r["rtc"]["index_port"].get<int>()));
  std::vector<uint8_t> extended = ReportBytes(r["cmos"]["extended"]);
  for (size_t at = 0; at < extended.size(); at++) {
    out.Add("extended CMOS", "cell " + Hex(0x80 + at), Hex(extended[at]));
  }
  out.Add("chipset register", "0xFED1F59C", Hex(r["chipset_register"].get<int>(), 4));
  out.Add("PM1 enable", "0x402", Hex(r["pm1_enable"].get<int>(), 4));

  const json& applied = r["board_dxe"];
  std::string text;
  // Each board_dxe list becomes one fact joined in order, or "none", so a change anywhere in the
  // list shows as one changed value.
  for (const auto& w : applied["mailbox_writes"]) {
    text += (text.empty() ? "" : " ") + Hex(w["address"].get<int>(), 3) + "=" +
            Hex(w["value"].get<int>());
  }
  out.Add("board_dxe applied", "mailbox writes", text.empty() ? "none" : text);
  text.clear();
  for (const auto& w : applied["rtc_writes"]) {
    text += (text.empty() ? "" : "; ") + Hex(w["index_port"].get<int>()) + " " +
            Hex(w["value"].get<int>());
  }
  out.Add("board_dxe applied", "RTC writes (index port, value)", text.empty() ? "none" : text);
  text.clear();
  for (const auto& v : applied["pm1_enable_writes"]) {
    text += (text.empty() ? "" : " ") + Hex(v.get<int>(), 4);
  }
  out.Add("board_dxe applied", "PM1 enable writes", text.empty() ? "none" : text);
  text.clear();
  for (const auto& v : applied["software_smis"]) {
    text += (text.empty() ? "" : " ") + Hex(v.get<int>());
  }
  out.Add("board_dxe applied", "software SMIs written to 0xB2", text.empty() ? "none" : text);
  out.Add("board_dxe applied", "setup action protocol calls",
          std::to_string(applied["setup_action_calls"].get<int>()));
}

// Lists each codec table sent, with its header facts and one fact per row of four verbs. The codec
// shown is the top four bits of the table's first verb, or "?" for a table without verbs.
void CodecAndConfigFacts(FactList& out, const json& r) {
  const json& tables = r["codec_tables_sent"];
  out.Add("codec verbs", "tables sent", std::to_string(tables.size()));
  for (size_t i = 0; i < tables.size(); i++) {
    const json& t = tables[i];
    std::vector<uint32_t> verbs = t["verbs"].get<std::vector<uint32_t>>();
    std::string table = "table " + std::to_string(i);
    out.Add("codec verbs", table + " codec",
            (verbs.empty() ? std::string("?") : std::to_string(verbs[0] >> 28)) + " (" +
                Hex(t["vendor_device_id"].get<uint32_t>(), 8) + ")");
    out.Add("codec verbs", table + " rows", std::to_string(t["rows"].get<int>()));
    out.Add("codec verbs", table + " verbs", std::to_string(verbs.size()));
    // Only complete rows of four are listed; up to three trailing verbs get no row fact, though
    // they count in "verbs".
    for (size_t v = 0; v + 3 < verbs.size(); v += 4) {
      char raw[40];
      std::snprintf(raw, sizeof(raw), "%08X %08X %08X %08X  ", verbs[v], verbs[v + 1], verbs[v + 2],
                    verbs[v + 3]);
      out.Add("codec verbs", table + " row " + std::to_string(v / 4),
              raw + DescribeVerbRow(verbs[v], verbs[v + 1], verbs[v + 2], verbs[v + 3]));
    }
  }
  // Counts writes per item so that repeated writes get distinct names: the third write to item
  // 0x10 is "item 0x00000010 write 3". Otherwise they would share one key in CompareFacts.
  std::map<uint32_t, int> seen;
  for (const auto& w : r["config_item_writes"]) {
    uint32_t item = w["item"].get<uint32_t>();
    int n = seen[item]++;
    out.Add("config items", "item " + Hex(item, 8) + (n ? " write " + std::to_string(n + 1) : ""),
            Spaced(ReportBytes(w["bytes"])));
  }
  if (seen.empty()) out.Add("config items", "writes", "none");
}

void SetupFacts(FactList& out, const json& r) {
  const char* kGroup = "stored \"Setup\"";
  if (r["setup_stored"].is_null()) {
    out.Add(kGroup, "present", "no");
  } else {
    std::vector<uint8_t> bytes = ReportBytes(r["setup_stored"]);
    out.Add(kGroup, "size", std::to_string(bytes.size()) + " bytes");
    // A byte the scenario gave and the boot left alone is the input, not a fact of the boot: only
    // bytes that differ from the scenario's record count (all of them when the record came from
    // a file, which the report does not hold).
    const json& setup = r["scenario"]["setup"];
    // The scenario's bytes are known only when "Setup" was present and not loaded from a file.
    const bool known = setup.value("present", false) && setup.value("file", "").empty();
    for (size_t at = 0; at < bytes.size(); at++) {
      // -1 never equals a byte, so when the scenario's bytes are unknown every stored byte is
      // listed.
      int given = -1;
      if (known) {
        const json& given_bytes = setup["bytes"];
        const std::string index = std::to_string(at);
        given =
            given_bytes.contains(index) ? given_bytes[index].get<int>() : setup["fill"].get<int>();
      }
      if (bytes[at] != given) {
        out.Add(kGroup, "byte " + std::to_string(at), std::to_string(bytes[at]));
      }
    }
  }
  const json& sync = r["smbus_sync"];
  const char* kSync = "smbus_sync_dxe";
  // Without the smbus_sync record the only fact is that it did not run.
  if (sync.is_null()) {
    out.Add(kSync, "ran", "no");
    return;
  }
  out.Add(kSync, "run", sync["run"].is_null() ? "unknown" : sync["run"].get<std::string>());
  out.Add(kSync, "push flag CMOS 0xF6 read",
          sync["push_flag_read"].is_null() ? "?" : Hex(sync["push_flag_read"].get<int>()));
  out.Add(kSync, "push flag now", Hex(sync["push_flag_now"].get<int>()));
  std::string text;
  for (const auto& w : sync["register_writes"]) {
    text += (text.empty() ? "" : " ") + Hex(w["register"].get<int>()) + "=" +
            Hex(w["value"].get<int>());
  }
  out.Add(kSync, "settings device writes", text.empty() ? "none" : text);
  text.clear();
  for (const auto& [offset, change] : sync["setup_changed"].items()) {
    // Each changed offset holds a [before, after] pair.
    text += (text.empty() ? "" : "; ") + offset + ": " + Text(change[0]) + " -> " + Text(change[1]);
  }
  out.Add(kSync, "\"Setup\" bytes changed", text.empty() ? "none" : text);
}

void ProbeAndDriverFacts(FactList& out, const json& r) {
  for (const auto& [handle, p] : r["smbios_probes"].items()) {
    std::string name = "handle " + handle;
    // A null probe means the handle was looked up and was not in the table.
    if (p.is_null()) {
      out.Add("SMBIOS probes", name, "not in the table");
      continue;
    }
    out.Add("SMBIOS probes", name + " " + p["type_name"].get<std::string>(),
            "\"" + p["description"].get<std::string>() + "\"");
    for (const auto& [field, value] : p["dmidecode"].items()) {
      out.Add("SMBIOS probes", name + " " + field, Text(value));
    }
  }
  for (const auto& d : r["dxe_drivers"]) {
    out.Add("DXE drivers", d["module"].get<std::string>(), d["status"].get<std::string>());
  }
  for (const auto& [key, statuses] : r["platform_callbacks"].items()) {
    std::string text;
    for (const auto& s : statuses) {
      if (!text.empty()) text += ' ';
      text += s.get<std::string>();
    }
    // A key with an empty status list reads "none registered".
    out.Add("platform callbacks", key, text.empty() ? "none registered" : text);
  }
  out.Add("PEI", "ran", r["pei_runner"]["ran"].get<bool>() ? "yes" : "no");
  out.Add("checks", "stray accesses", std::to_string(r["strays"].get<size_t>()));
  out.Add("checks", "pool blocks left by modules",
          std::to_string(r["pool_blocks_outstanding"].get<size_t>()));
  for (const auto& [phase, us] : r["virtual_time_us"].items()) {
    out.Add("virtual time", phase, Microseconds(us.get<double>()));
  }
}

// The `what` names a transaction without its data, and data and answer go into `detail`. The same
// access with other data then pairs up as a change instead of a removal plus an addition.
Sequence SmbusSequence(const json& r) {
  Sequence s{"SMBus transactions", {}};
  for (const auto& t : r["smbus_transactions"]) {
    std::string what = t["phase"].get<std::string>() + " " + t["device"].get<std::string>() + " " +
                       Hex(t["address"].get<int>()) + " " + t["operation_name"].get<std::string>() +
                       " register " + Hex(t["command"].get<int>()) + " via " +
                       t["via"].get<std::string>() + " by " + t["image"].get<std::string>() +
                       (t["smm"].get<bool>() ? " in SMM" : "");
    std::string detail = "data " + Spaced(ReportBytes(t["data"])) +
                         (t["answered"].get<bool>() ? "" : ", not answered");
    s.items.push_back({what, detail});
  }
  // Groups the report left uncounted one by one become single items carrying their counts.
  if (r.contains("smbus_transactions_unlisted")) {
    for (const auto& g : r["smbus_transactions_unlisted"]["groups"]) {
      s.items.push_back({"not listed: " + g["phase"].get<std::string>() + " " +
                             g["device"].get<std::string>() + " " + Hex(g["address"].get<int>()) +
                             " " + g["operation_name"].get<std::string>() + " via " +
                             g["via"].get<std::string>(),
                         std::to_string(g["count"].get<size_t>()) + " transactions, " +
                             std::to_string(g["unanswered"].get<size_t>()) + " not answered"});
    }
  }
  return s;
}

// Same shape as the SMBus sequence: the command, raiser and phase align, and the time and handlers
// are compared.
Sequence SmiSequence(const json& r) {
  Sequence s{"SMIs", {}};
  for (const auto& smi : r["smis"]) {
    s.items.push_back({Hex(smi["command"].get<int>()) + " raised by " +
                           smi["raised_by"].get<std::string>() + " in " +
                           smi["phase"].get<std::string>(),
                       Microseconds(smi["virtual_us"].get<double>()) + " in SMM (" +
                           HandlerList(smi["handlers"]) + ")" +
                           (smi.contains("note") ? "; " + smi["note"].get<std::string>() : "")});
  }
  if (r.contains("smis_unlisted")) {
    for (const auto& g : r["smis_unlisted"]["groups"]) {
      s.items.push_back({"not listed: " + Hex(g["command"].get<int>()) + " raised by " +
                             g["raised_by"].get<std::string>() + " in " +
                             g["phase"].get<std::string>(),
                         std::to_string(g["count"].get<size_t>()) + " SMIs, longest " +
                             Microseconds(g["longest_us"].get<double>()) + ", total " +
                             Microseconds(g["total_us"].get<double>()) + " in SMM (" +
                             HandlerList(g["handlers"]) + ")"});
    }
  }
  return s;
}

// The run-time events as they ran (an s3 or a legacy boot shows here even when it changed
// nothing else). Their times follow from everything before them, which other facts show.
Sequence RuntimeEventSequence(const json& r) {
  Sequence s{"run-time events", {}};
  // Reports without "runtime_events" give an empty sequence; an event without a note reads "ran".
  for (const auto& e : r.value("runtime_events", json::array())) {
    s.items.push_back({e["event"].get<std::string>(), e.value("note", std::string("ran"))});
  }
  return s;
}

// Pairs of matched indices of the longest common subsequence of the items' `what`, after the
// common head and tail. The middle is compared by number: each distinct `what` gets one, so the
// table's cells compare integers, not long texts that share their beginnings.
std::vector<std::pair<size_t, size_t>> Align(const std::vector<SequenceItem>& a,
                                             const std::vector<SequenceItem>& b) {
  std::vector<std::pair<size_t, size_t>> pairs;
  size_t head = 0;
  // Equal leading items are paired directly, outside the quadratic table.
  while (head < a.size() && head < b.size() && a[head].what == b[head].what) {
    pairs.push_back({head, head});
    head++;
  }
  size_t tail = 0;
  // The tail is measured only over what the head left, so head and tail never claim the same item.
  // For two equal lists, head covers all of them and tail is 0.
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail].what == b[b.size() - 1 - tail].what) {
    tail++;
  }
  const size_t n = a.size() - head - tail, m = b.size() - head - tail;
  std::unordered_map<std::string_view, uint32_t> numbers;
  // A new `what` gets the next number, the map's size. The views point into the items, which
  // outlive the map.
  auto number = [&](const SequenceItem& item) {
    return numbers.try_emplace(item.what, static_cast<uint32_t>(numbers.size())).first->second;
  };
  std::vector<uint32_t> ia(n), ib(m);
  for (size_t i = 0; i < n; i++) ia[i] = number(a[head + i]);
  for (size_t j = 0; j < m; j++) ib[j] = number(b[head + j]);
  // lcs[i * (m + 1) + j]: length of the longest common subsequence of a[head+i..] and b[head+j..].
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  // Filled from the ends backwards, so at(i + 1, ·) and at(·, j + 1) are ready. Row n and column m
  // stay 0, and the table holds (n+1)(m+1) entries.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = ia[i] == ib[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  // On a match both sides advance. Otherwise it skips the side whose skip keeps the longer
  // subsequence, preferring to skip an A item on a tie.
  for (size_t i = 0, j = 0; i < n && j < m;) {
    if (ia[i] == ib[j]) {
      pairs.push_back({head + i, head + j});
      i++, j++;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      i++;
    } else {
      j++;
    }
  }
  // The tail pairs are offset by each side's middle length. For a = p q r and b = p s r this gives
  // (0,0) from the head, no match in the middle and (2,2) from the tail.
  for (size_t k = 0; k < tail; k++) pairs.push_back({head + n + k, head + m + k});
  return pairs;
}

void CompareSequence(const Sequence& a, const Sequence& b, std::vector<FactChange>& out) {
  // Items between two consecutive pairs are unmatched. A's are reported with B as "-" and B's with
  // A as "-". A matched pair is reported only when its details differ.
  auto pairs = Align(a.items, b.items);
  pairs.push_back({a.items.size(), b.items.size()});  // sentinel: flushes the unmatched tail
  size_t i = 0, j = 0;
  // The label gives 1-based positions in A and B, with "-" for the missing side, for example "#3/-
  // " or "-/#4 " before the item's `what`.
  auto label = [](size_t ia, size_t ib, const std::string& what) {
    // Appended piece by piece: a literal put before a temporary string draws a false -Wrestrict
    // from GCC 12.
    std::string index =
        ia == SIZE_MAX ? std::string("-") : std::string("#").append(std::to_string(ia + 1));
    index += ib == SIZE_MAX ? "/-" : "/#";
    if (ib != SIZE_MAX) index += std::to_string(ib + 1);
    index += ' ';
    index += what;
    return index;
  };
  for (const auto& [pa, pb] : pairs) {
    for (; i < pa; i++)
      out.push_back({a.group, label(i, SIZE_MAX, a.items[i].what), a.items[i].detail, "-"});
    for (; j < pb; j++)
      out.push_back({a.group, label(SIZE_MAX, j, b.items[j].what), "-", b.items[j].detail});
    // The sentinel pair has no item on either side, so it only flushes the items before it.
    if (pa < a.items.size() && a.items[pa].detail != b.items[pb].detail) {
      out.push_back(
          {a.group, label(pa, pb, a.items[pa].what), a.items[pa].detail, b.items[pb].detail});
    }
    i = pa + 1, j = pb + 1;
  }
}

// Flattens JSON into dotted paths mapped to dumped values. Objects recurse by key, and arrays of
// objects or arrays recurse by index. Arrays of plain values stay one leaf, so
// {"setup":{"bytes":{"209":1}}} gives "setup.bytes.209" = "1".
void Flatten(const json& value, const std::string& path, std::map<std::string, std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, child] : value.items()) {
      Flatten(child, path.empty() ? key : path + "." + key, out);
    }
  } else if (value.is_array() && !value.empty() && (value[0].is_object() || value[0].is_array())) {
    for (size_t i = 0; i < value.size(); i++)
      Flatten(value[i], path + "." + std::to_string(i), out);
  } else {
    out[path] = value.dump();
  }
}

}  // namespace

// Maps a fact group to the report section that shows it. An unknown group gives "", which
// OnlyGroups drops whenever any group is asked for.
std::string ReportGroupOf(const std::string& fact_group) {
  static const std::map<std::string, std::string> groups = {
      {"not run", "modules"},
      {"claimed by", "board"},
      {"PEI", "pei"},
      {"BoardInfoPpi", "pei"},
      {"PlatformPolicyHob", "pei"},
      {"ChipsetPolicyHob", "pei"},
      {"TaggedPolicyHob", "pei"},
      {"GPIO registers", "pei"},
      {"hardware monitor registers", "smbus"},
      {"SMBus devices", "smbus"},
      {"settings device registers", "dxe"},
      {"mailbox", "dxe"},
      {"RTC", "dxe"},
      {"extended CMOS", "dxe"},
      {"chipset register", "dxe"},
      {"board_dxe applied", "dxe"},
      {"codec verbs", "dxe"},
      {"config items", "dxe"},
      {"stored \"Setup\"", "dxe"},
      {"smbus_sync_dxe", "dxe"},
      {"DXE drivers", "dxe"},
      {"platform callbacks", "dxe"},
      {"PM1 enable", "ready_to_boot"},
      {"SMIs", "runtime"},
      {"run-time events", "runtime"},
      {"SMBIOS probes", "smbios"},
      {"SMBus transactions", "transactions"},
      {"checks", "time"},
      {"virtual time", "time"},
  };
  auto it = groups.find(fact_group);
  return it == groups.end() ? "" : it->second;
}

std::vector<FactChange> OnlyGroups(std::vector<FactChange> changes,
                                   const std::set<std::string>& groups) {
  // An empty selection keeps every change.
  if (groups.empty()) return changes;
  std::erase_if(changes, [&](const FactChange& c) {
    const std::string group = ReportGroupOf(c.group);
    // The SMBus transactions are shown by both "smbus" (per device) and "transactions".
    return !groups.count(group) && !(group == "transactions" && groups.count("smbus"));
  });
  return changes;
}

// The call order sets the order of facts, and CompareFacts reports in A's fact order. The
// sequences are compared by position, so both reports must push them in this same order.
ReportFacts ListFacts(const json& r) {
  ReportFacts out;
  FactList facts(out.facts);
  ClaimFacts(facts, r);
  BoardInfoFacts(facts, r);
  HobFacts(facts, r);
  RegisterFacts(facts, r);
  ChipsetFacts(facts, r);
  CodecAndConfigFacts(facts, r);
  SetupFacts(facts, r);
  ProbeAndDriverFacts(facts, r);
  out.sequences.push_back(SmbusSequence(r));
  out.sequences.push_back(SmiSequence(r));
  out.sequences.push_back(RuntimeEventSequence(r));
  return out;
}

namespace {

// The value a side has when it lacks the fact.
const std::string kAbsent = "-";

// A fact's key (group, name), looked up without copying its texts.
struct FactKey {
  std::string_view group, name;
  bool operator==(const FactKey&) const = default;
};
struct FactKeyHash {
  size_t operator()(const FactKey& key) const {
    const size_t g = std::hash<std::string_view>()(key.group);
    // Mixes the two hashes instead of adding them, so ("ab", "c") and ("a", "bc") do not collide.
    return g ^ (std::hash<std::string_view>()(key.name) + 0x9E3779B97F4A7C15u + (g << 6) + (g >> 2));
  }
};

}  // namespace

// A fact appearing twice in B keeps its last value. Groups appear in the order they first change:
// B-only facts follow A's changes within their group, and groups only B has come last. Sequences
// pair by index, and any sequence beyond the shorter list is not compared.
std::vector<FactChange> CompareFacts(const ReportFacts& a, const ReportFacts& b) {
  // Facts in A's order, each followed within its group by those only B has.
  std::unordered_map<FactKey, const Fact*, FactKeyHash> in_b(b.facts.size());
  for (const auto& f : b.facts) in_b[{f.group, f.name}] = &f;
  std::unordered_set<FactKey, FactKeyHash> in_a(a.facts.size());
  for (const auto& f : a.facts) in_a.insert({f.group, f.name});

  std::vector<std::string> group_order;
  std::map<std::string, std::vector<FactChange>> by_group;
  auto group = [&](const std::string& name) -> std::vector<FactChange>& {
    if (!by_group.count(name)) group_order.push_back(name);
    return by_group[name];
  };
  for (const auto& f : a.facts) {
    auto it = in_b.find({f.group, f.name});
    const std::string& other = it == in_b.end() ? kAbsent : it->second->value;
    if (other != f.value) group(f.group).push_back({f.group, f.name, f.value, other});
  }
  for (const auto& f : b.facts) {
    if (!in_a.count({f.group, f.name})) group(f.group).push_back({f.group, f.name, "-", f.value});
  }
  std::vector<FactChange> out;
  for (const auto& name : group_order) {
    for (auto& change : by_group[name]) out.push_back(std::move(change));
  }
  for (size_t s = 0; s < a.sequences.size() && s < b.sequences.size(); s++) {
    CompareSequence(a.sequences[s], b.sequences[s], out);
  }
  return out;
}

// Compares the scenarios as flattened paths. Both maps are ordered, so changes come sorted by
// path, with A's paths first and then those only B has.
std::vector<FactChange> CompareScenarios(const json& a, const json& b) {
  std::map<std::string, std::string> fa, fb;
  Flatten(a, "", fa);
  Flatten(b, "", fb);
  std::vector<FactChange> out;
  for (const auto& [path, value] : fa) {
    auto it = fb.find(path);
    std::string other = it == fb.end() ? "-" : it->second;
    if (other != value) out.push_back({"scenario", path, value, other});
  }
  for (const auto& [path, value] : fb) {
    if (!fa.count(path)) out.push_back({"scenario", path, "-", value});
  }
  return out;
}

// Each group once, in the order of its first change.
std::vector<std::string> ChangedGroups(const std::vector<FactChange>& changes) {
  std::vector<std::string> groups;
  for (const auto& c : changes) {
    if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) {
      groups.push_back(c.group);
    }
  }
  return groups;
}

json ChangesToJson(const std::vector<FactChange>& changes) {
  json out = json::array();
  for (const auto& c : changes) {
    out.push_back({{"group", c.group}, {"fact", c.name}, {"a", c.a}, {"b", c.b}});
  }
  return out;
}

std::string RenderChanges(const std::vector<FactChange>& changes, const std::string& indent) {
  std::string out;
  std::string group;
  for (const auto& c : changes) {
    // Checking for empty output prints a header for the first change even when its group is "",
    // the initial value of `group`.
    if (c.group != group || out.empty()) {
      group = c.group;
      out += indent + group + "\n";
    }
    std::string line = indent + "  " + c.name;
    // Values start at column 52, or one space after a longer name, and read "a  ->  b".
    line += std::string(line.size() < 52 ? 52 - line.size() : 1, ' ');
    out += line + c.a + "  ->  " + c.b + "\n";
  }
  return out;
}

}  // namespace boardsim
