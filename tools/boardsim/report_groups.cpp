/*
 * Ties the sections of the printed boot report to the top-level keys of the JSON report, checks
 * the group names given to `--only`, and trims a report down to the chosen groups. ParseGroups
 * checks the names and fills a set. JsonReport adds a "summary" object built by ReportSummary,
 * then passes the result through SelectGroups when that set is not empty. RenderSummary turns the
 * summary object into the text block of the report. The tables of groups and always-kept keys are
 * function-local statics, built on first use and shared by every call.
 */
#include "tools/boardsim/report_groups.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/boardsim/report.h"

namespace boardsim {

using nlohmann::json;

// A JSON key may sit in several groups (board_dxe, mailbox, pei_runner, smbus_transactions);
// choosing two such groups copies the key once, since SelectGroups writes it under the same name.
// The order here is the order ReportGroupNames lists.
const std::vector<ReportGroup>& ReportGroups() {
  static const std::vector<ReportGroup> groups = {
      {"summary", "Summary", {"summary"}},
      {"modules", "Modules", {"modules", "pei_runner"}},
      {"board", "Board", {"scenario", "detected"}},
      {"pei",
       "PEI: board_pei",
       {"board_info_ppi", "hobs", "hob_padding", "hob_fields", "gpio", "gpio_before", "gpio_names",
        "pei_runner"}},
      {"smbus",
       "SMBus traffic per device",
       {"smbus_transactions", "smbus_transactions_unlisted", "clock_generator_block",
        "aux_pulse_us", "hwmon_registers", "hwmon_bank_select"}},
      {"dxe",
       "DXE",
       {"dxe_drivers", "board_dxe", "mailbox", "rtc", "cmos", "chipset_register",
        "chipset_register_before", "config_item_writes", "codec_tables_sent", "smbus_sync",
        "settings_device_registers", "setup_stored", "platform_callbacks"}},
      {"ready_to_boot",
       "Ready to boot",
       {"pm1_enable", "pm1_enable_before", "board_dxe", "smbus_transactions"}},
      {"runtime", "Run time", {"runtime_events", "smis", "smis_unlisted", "mailbox"}},
      {"smbios", "SMBIOS probes", {"smbios_probes"}},
      {"transactions",
       "SMBus transactions in order",
       {"smbus_transactions", "smbus_transactions_unlisted"}},
      {"registers",
       "SMBus device registers after the boot",
       {"smbus_registers", "smbus_registers_before"}},
      {"time", "Time", {"virtual_time_us", "strays", "stray_accesses", "pool_blocks_outstanding"}},
      {"host_time", "Host time", {"host_time_ms"}},
  };
  return groups;
}

// SelectGroups copies these whatever groups are chosen, so even a trimmed report still shows how
// the boot ended and what did not run.
const std::vector<std::string>& AlwaysReportedKeys() {
  static const std::vector<std::string> keys = {"boot", "fault", "missing", "notes", "fault_rules",
                                                "variable_store"};
  return keys;
}

// Gives the names in table order joined by ", ", as in "summary, modules, board, ..."; error
// messages and the last summary line use it.
std::string ReportGroupNames() {
  std::string names;
  for (const auto& g : ReportGroups()) {
    if (!names.empty()) names += ", ";
    names += g.name;
  }
  return names;
}

namespace {

// The value under a key, or null: read in place, no copy of a large part of the report.
const json& At(const json& r, const char* key) {
  // A null json iterates as an empty range and has no items, so callers can loop over an absent
  // section without checking for it first. A non-object `r` also yields this null.
  static const json kNone;
  return r.is_object() && r.contains(key) ? r[key] : kNone;
}

// Only arrays and objects are counted; an absent key or a scalar value gives 0.
size_t SizeOf(const json& r, const char* key) {
  return r.contains(key) && (r[key].is_array() || r[key].is_object()) ? r[key].size() : 0;
}

}  // namespace

// Returns an error message, or nullopt on success. Names before a bad one are already in `groups`
// when the error comes back. " smbus , dxe" gives {"smbus", "dxe"}. "a,,b" fails on the empty
// middle item, while getline yields no item after a trailing comma.
std::optional<std::string> ParseGroups(const std::string& list, std::set<std::string>* groups) {
  std::stringstream items(list);
  std::string name;
  bool any = false;
  while (std::getline(items, name, ',')) {
    const size_t b = name.find_first_not_of(" \t"), e = name.find_last_not_of(" \t");
    // An item of only blanks has no first non-blank character, so it becomes the empty name and is
    // rejected below.
    name = b == std::string::npos ? "" : name.substr(b, e - b + 1);
    const bool known = std::any_of(ReportGroups().begin(), ReportGroups().end(),
                                   [&](const ReportGroup& g) { return g.name == name; });
    if (!known) {
      return "--only: " +
             (name.empty() ? std::string("an empty group name")
                           : "\"" + name + "\" is no group of the report") +
             "; the groups: " + ReportGroupNames();
    }
    groups->insert(name);
    any = true;
  }
  if (!any) return "--only: no group given; the groups: " + ReportGroupNames();
  return std::nullopt;
}

// Keys absent from the report are skipped rather than written as null.
json SelectGroups(const json& report, const std::set<std::string>& groups) {
  json out = json::object();
  auto keep = [&](const std::string& key) {
    if (report.contains(key)) out[key] = report[key];
  };
  for (const auto& key : AlwaysReportedKeys()) keep(key);
  for (const auto& g : ReportGroups()) {
    if (!groups.count(g.name)) continue;
    for (const auto& key : g.json_keys) keep(key);
  }
  return out;
}

// The summary is computed from the whole report before trimming, so its counts do not depend on
// the groups chosen. The "summary" group keeps it.
json JsonReport(const json& report, const std::set<std::string>& groups) {
  json out = report;
  out["summary"] = ReportSummary(report);
  return groups.empty() ? out : SelectGroups(out, groups);
}

// Absent sections give zeros, nulls or empty lists, never a missing key, except "fault".
json ReportSummary(const json& r) {
  json s = json::object();
  s["pei_ran"] = r.contains("pei_runner") && r["pei_runner"].value("ran", false);
  json drivers = json::array();
  for (const auto& d : At(r, "dxe_drivers")) {
    drivers.push_back(d.value("module", "?") + " " + d.value("status", "?"));
  }
  s["dxe_drivers"] = drivers;
  json claimed = json::object();
  // A module with no "claimed" field maps to null, which RenderSummary prints as "unknown".
  for (const auto& [module, d] : At(r, "detected").items()) {
    claimed[module] = d.contains("claimed") ? d["claimed"] : json(nullptr);
  }
  s["claimed"] = claimed;

  size_t gpio_changed = 0;
  for (const auto& [port, value] : At(r, "gpio").items()) {
    // A port missing from gpio_before defaults to its current value and counts as unchanged; with
    // no gpio_before at all, nothing counts as changed.
    if (r.contains("gpio_before") && r["gpio_before"].value(port, value) != value) gpio_changed++;
  }
  s["gpio_registers"] = SizeOf(r, "gpio");
  s["gpio_registers_changed"] = gpio_changed;

  std::set<int> devices;
  size_t unanswered = 0;
  for (const auto& t : At(r, "smbus_transactions")) {
    // Transactions without an address all fall into -1 and so count as one device. A missing
    // "answered" counts as answered.
    devices.insert(t.value("address", -1));
    if (!t.value("answered", true)) unanswered++;
  }
  size_t transactions = SizeOf(r, "smbus_transactions");
  // Transactions not listed one by one come as a total plus per-device groups: 40 listed and a
  // count of 200 give 240, and each group adds its address and unanswered count.
  if (r.contains("smbus_transactions_unlisted")) {
    const json& unlisted = r["smbus_transactions_unlisted"];
    transactions += unlisted.value("count", size_t{0});
    for (const auto& g : At(unlisted, "groups")) {
      devices.insert(g.value("address", -1));
      unanswered += g.value("unanswered", size_t{0});
    }
  }
  s["smbus_transactions"] = transactions;
  s["smbus_devices"] = devices.size();
  s["smbus_unanswered"] = unanswered;

  const json& sync = At(r, "smbus_sync");
  s["setup_bytes_changed"] =
      sync.is_object() && sync.contains("setup_changed") ? sync["setup_changed"].size() : 0;
  // Counts two characters per byte, so "0a1b2c" gives 3; a missing or non-string value gives null,
  // printed as "none stored".
  s["setup_stored_bytes"] = r.contains("setup_stored") && r["setup_stored"].is_string()
                                ? json(r["setup_stored"].get<std::string>().size() / 2)
                                : json(nullptr);
  s["codec_tables_sent"] = SizeOf(r, "codec_tables_sent");
  s["config_items_written"] = SizeOf(r, "config_item_writes");

  double longest = 0;
  size_t over = 0;
  for (const auto& smi : At(r, "smis")) {
    const double us = smi.value("virtual_us", 0.0);
    longest = std::max(longest, us);
    over += us > 100.0;  // a widely used limit for the time an SMI may hold the processors
  }
  size_t smis = SizeOf(r, "smis");
  // Unlisted SMIs add their count and fold each group's longest time and over-100 count into the
  // same totals as the listed ones.
  if (r.contains("smis_unlisted")) {
    const json& unlisted = r["smis_unlisted"];
    smis += unlisted.value("count", size_t{0});
    for (const auto& g : At(unlisted, "groups")) {
      longest = std::max(longest, g.value("longest_us", 0.0));
      over += g.value("over_100_us", size_t{0});
    }
  }
  s["smis"] = smis;
  s["longest_smi_us"] = longest;
  s["smis_over_100_us"] = over;

  s["virtual_time_us"] = r.contains("virtual_time_us")
                             ? r["virtual_time_us"].value("total", json(nullptr))
                             : json(nullptr);
  s["strays"] = r.value("strays", json(nullptr));
  s["pool_blocks_outstanding"] = r.value("pool_blocks_outstanding", json(nullptr));
  s["not_run"] = SizeOf(r, "missing");
  // Written only when present, because RenderSummary tests for the key itself.
  if (r.contains("fault")) s["fault"] = r["fault"];
  return s;
}

// Expects every key ReportSummary writes, with "fault" a string when present.
std::string RenderSummary(const json& s) {
  std::ostringstream out;
  out << "\nSummary\n";
  if (s.contains("fault")) {
    out << "  THE BOOT ENDED IN A FAULT (what follows is the boot up to it): "
        << s["fault"].get<std::string>() << "\n";
  }
  out << "  PEI: board_pei " << (s.value("pei_ran", false) ? "ran" : "did not run") << "\n";
  out << "  DXE drivers:";
  // An empty list prints " none"; otherwise each entry is followed by ";".
  if (s["dxe_drivers"].empty()) out << " none";
  for (const auto& d : s["dxe_drivers"]) out << " " << d.get<std::string>() << ";";
  out << "\n  claimed by the board's modules:";
  for (const auto& [module, claimed] : s["claimed"].items()) {
    out << " " << module << " "
        << (claimed.is_null()     ? "unknown"
            : claimed.get<bool>() ? "yes"
                                  : "no")
        << ";";
  }
  out << "\n  GPIO registers changed: " << s["gpio_registers_changed"].get<size_t>() << " of "
      << s["gpio_registers"].get<size_t>() << "\n";
  out << "  SMBus: " << CountOf(s["smbus_transactions"].get<size_t>(), "transaction") << " with "
      << CountOf(s["smbus_devices"].get<size_t>(), "device") << ", "
      << s["smbus_unanswered"].get<size_t>() << " not answered\n";
  out << "  \"Setup\": " << CountOf(s["setup_bytes_changed"].get<size_t>(), "byte")
      << " changed by smbus_sync_dxe; "
      << (s["setup_stored_bytes"].is_null()
              ? std::string("none stored")
              : CountOf(s["setup_stored_bytes"].get<size_t>(), "byte") + " stored")
      << "\n";
  out << "  codec tables sent: " << s["codec_tables_sent"].get<size_t>()
      << "; config items written: " << s["config_items_written"].get<size_t>() << "\n";
  out << "  SMIs: " << s["smis"].get<size_t>();
  // Longest time and over-100 count are printed only when at least one SMI ran.
  if (s["smis"].get<size_t>() > 0) {
    out << ", longest " << Microseconds(s["longest_smi_us"].get<double>()) << ", "
        << s["smis_over_100_us"].get<size_t>() << " over 100 us";
  }
  // A null value prints as "-"; strays and pool blocks are dumped as JSON, so they print whatever
  // their type.
  out << "\n  virtual time "
      << (s["virtual_time_us"].is_null() ? std::string("-")
                                         : Microseconds(s["virtual_time_us"].get<double>()))
      << "; stray accesses " << (s["strays"].is_null() ? std::string("-") : s["strays"].dump())
      << "; pool blocks left by modules "
      << (s["pool_blocks_outstanding"].is_null() ? std::string("-")
                                                 : s["pool_blocks_outstanding"].dump())
      << "\n";
  out << "  sections (--only GROUP,...): " << ReportGroupNames() << "\n";
  return out.str();
}

}  // namespace boardsim
