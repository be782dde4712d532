/*
 * Turns one boot report, a JSON object, into the text boardsim prints. RenderReport reads the
 * report from top to bottom and always prints the header lines: the boot, the variable store, the
 * fault, what was not run, notes and fault rules. After that it prints each section whose group
 * name is in `groups`, or every section when `groups` is empty. Local helpers format hex values,
 * spaced byte runs and 16-byte dump lines, and the summary and bus view come from the included
 * report helpers. Each value is read with get<>, so a field whose JSON type differs from the one
 * asked for throws nlohmann's type_error.
 */
#include "tools/boardsim/report.h"

#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "tools/boardsim/bus_view.h"
#include "tools/boardsim/facts.h"
#include "tools/boardsim/report_groups.h"

namespace boardsim {
namespace {

using nlohmann::json;

// An SMI whose virtual time in SMM is above this gets ** markers. The printed messages spell out
// "100 us" themselves, so they must change along with this value.
constexpr double kSmiResidencyLimitUs = 100.0;

// The format attribute lets the compiler check each caller's arguments against its printf format
// string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf always NUL-terminates within the buffer, so output longer than 511 characters is cut
  // short rather than overrunning.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// `digits` is a minimum, zero-padded width, and wider values are not cut. For example, Hex(5, 4)
// gives "0x0005" and Hex(0x1234) gives "0x1234".
std::string Hex(uint64_t value, int digits = 2) {
  return Format("0x%0*llX", digits, static_cast<unsigned long long>(value));
}

// Formats at most `count` bytes starting at `from`. Writing the test as `i - from < count` keeps
// the SIZE_MAX default from overflowing. A `from` past the end gives "", and {0x0A, 0xBC} gives
// "0A BC".
std::string SpacedHex(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < bytes.size() && i - from < count; i++) {
    if (!out.empty()) out += ' ';
    out += Format("%02X", bytes[i]);
  }
  return out;
}

// Prints one line per 16 bytes, each led by its offset in four hex digits. For example, 20 bytes
// give "0000:" with 16 bytes and "0010:" with 4. An empty vector prints nothing.
void HexDump(std::ostringstream& out, const std::vector<uint8_t>& bytes,
             const std::string& indent) {
  for (size_t at = 0; at < bytes.size(); at += 16) {
    out << indent << Format("%04zX: ", at) << SpacedHex(bytes, at, 16) << "\n";
  }
}

// A null claim means the report could not tell. Any other value must be a bool.
std::string YesNo(const json& claimed) {
  if (claimed.is_null()) return "unknown";
  return claimed.get<bool>() ? "yes" : "no";
}

// The detail starts at column 44, so a 10-character title is followed by 34 spaces. A title of 44
// characters or more gets a single space.
void Section(std::ostringstream& out, const std::string& title, const std::string& detail = "") {
  out << "\n" << title;
  if (!detail.empty()) out << std::string(title.size() < 44 ? 44 - title.size() : 1, ' ') << detail;
  out << "\n";
}

// Returns "" when the phase has no virtual time, so the Section that uses it prints no detail.
std::string PhaseTime(const json& r, const char* phase) {
  const json& v = r["virtual_time_us"];
  if (!v.contains(phase)) return "";
  return "virtual " + Microseconds(v[phase].get<double>());
}

// Prints one HOB from r["hobs"][key]: its size, any core padding (only when the report has
// "hob_padding"), a hex dump and then its decoded fields from r["hob_fields"][key].
void Hob(std::ostringstream& out, const json& r, const char* key, const char* title) {
  const json& data = r["hobs"][key];
  if (data.is_null()) {
    out << "  " << title << ": none\n";
    return;
  }
  std::vector<uint8_t> bytes = ReportBytes(data);
  // Older reports without "hob_padding" fall back to a null, which prints no padding part.
  const json& padding = r.contains("hob_padding") ? r["hob_padding"][key] : json(nullptr);
  out << "  " << title << " (" << bytes.size() << " data bytes";
  if (!padding.is_null()) {
    out << ", then " << ReportBytes(padding).size() << " bytes of the core's padding: "
        << (padding.get<std::string>().empty() ? "none" : SpacedHex(ReportBytes(padding)));
  }
  out << ")\n";
  HexDump(out, bytes, "    ");
  for (const auto& field : r["hob_fields"][key]) {
    std::string value;
    // A masked field shows only whether it is set. A "value" field is printed in two hex digits
    // per byte of its size, so size 4 gives 8 digits. Any other field shows its raw bytes.
    if (field.contains("masked")) {
      value = field["set"].get<bool>() ? "(set)" : "(zero)";
    } else if (field.contains("value")) {
      value = Hex(field["value"].get<uint64_t>(), field["size"].get<int>() * 2);
    } else {
      value = SpacedHex(ReportBytes(field["bytes"]));
    }
    out << Format("    %3d  %-12s %s\n", field["offset"].get<int>(), value.c_str(),
                  field["name"].get<std::string>().c_str());
  }
}

// The top two bits index the four names. A uint32_t shifted right by 30 is always 0 to 3, so the
// index stays in range.
const char* PinConnectivity(uint32_t config) {
  static const char* const kNames[] = {"jack", "no physical connection", "built in",
                                       "jack and built in"};
  return kNames[config >> 30];
}

// Bits 20 to 23 index the sixteen names, and the mask keeps the index between 0 and 15.
const char* PinDevice(uint32_t config) {
  static const char* const kNames[] = {"Line Out",        "Speaker",
                                       "HP Out",          "CD",
                                       "SPDIF Out",       "Digital Other Out",
                                       "Modem Line Side", "Modem Handset Side",
                                       "Line In",         "AUX",
                                       "Mic In",          "Telephony",
                                       "SPDIF In",        "Digital Other In",
                                       "Reserved",        "Other"};
  return kNames[(config >> 20) & 0xF];
}

}  // namespace

// Adds "s" except for exactly one. For example, CountOf(0, "SMI") gives "0 SMIs".
std::string CountOf(size_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// 1500 gives "1.500 ms" and 999.9 gives "999.900 us".
std::string Microseconds(double us) {
  if (us >= 1000.0) return Format("%.3f ms", us / 1000.0);
  return Format("%.3f us", us);
}

// Joins the handler names with ", " in array order. An empty array gives "no handler".
std::string HandlerList(const json& handlers) {
  std::string list;
  for (const auto& h : handlers) list += (list.empty() ? "" : ", ") + h.get<std::string>();
  return list.empty() ? "no handler" : list;
}

// Each verb's low byte supplies one byte of a 32-bit value, verb0 lowest: low bytes 10, 20, 30, 40
// give 0x40302010. The node and verb id come from verb0 alone. For verb id 0x71C, 0x40302010 >> 30
// is 1, which gives "no physical connection", and (0x40302010 >> 20) & 0xF is 3, which gives "CD".
std::string DescribeVerbRow(uint32_t verb0, uint32_t verb1, uint32_t verb2, uint32_t verb3) {
  uint32_t value =
      (verb0 & 0xFF) | (verb1 & 0xFF) << 8 | (verb2 & 0xFF) << 16 | (verb3 & 0xFF) << 24;
  uint32_t node = (verb0 >> 20) & 0xFF;
  uint32_t verb_id = (verb0 >> 8) & 0xFFF;
  std::string text = Format("node 0x%02X ", node);
  if (verb_id == 0x71C) {
    text += Format("pin configuration default 0x%08X (%s, %s)", value, PinConnectivity(value),
                   PinDevice(value));
  } else if (verb_id == 0x720) {
    text += Format("subsystem id 0x%08X", value);
  } else {
    text += Format("verb 0x%03X payloads 0x%08X", verb_id, value);
  }
  return text;
}

std::string RenderReport(const json& r, const std::string& source,
                         const std::set<std::string>& groups) {
  // An empty group set shows everything. Otherwise a section appears only when its name is in the
  // set.
  auto shows = [&](const char* group) { return groups.empty() || groups.count(group) > 0; };
  std::ostringstream out;
  const json& scenario = r["scenario"];
  out << "boardsim: boot " << r["boot"].get<int>() << " of " << source << "\n";
  if (r.contains("variable_store")) {
    const json& store = r["variable_store"];
    // A null directory means the boot used the store from the scenario and wrote no files.
    out << "variable store: "
        << (store["directory"].is_null()
                ? std::string("the scenario's, not saved")
                : store["directory"].get<std::string>() + " (efivarfs layout, saved after the boot)")
        << "; \"Setup\": " << store["setup_from"].get<std::string>() << "\n";
  }
  if (r.contains("fault")) {
    out << "Fault: the boot ended here, the report shows it up to this point:\n  "
        << r["fault"].get<std::string>() << "\n";
  }
  if (!r["missing"].empty()) {
    out << "Not run:\n";
    for (const auto& m : r["missing"]) out << "  " << m.get<std::string>() << "\n";
  }
  // Notes and fault rules are optional. value() with an empty array as the default lets a report
  // without them print nothing.
  for (const auto& note : r.value("notes", json::array())) {
    out << "Note: " << note.get<std::string>() << "\n";
  }
  for (const auto& rule : r.value("fault_rules", json::array())) {
    const uint32_t fired = rule["fired"].get<uint32_t>();
    // An nth of 0 is printed as a rule for every call. Otherwise it names the one call number the
    // rule targets.
    out << "Fault rule " << rule["service"].get<std::string>() << " (call "
        << (rule["nth"].get<uint32_t>() == 0 ? std::string("every")
                                              : std::to_string(rule["nth"].get<uint32_t>()))
        << ", " << rule["status"].get<std::string>() << "): "
        << (fired == 0 ? std::string("never fired") : "fired " + std::to_string(fired) + "x")
        << "\n";
  }

  if (shows("summary")) out << RenderSummary(ReportSummary(r));

  // --- what ran ---
  if (shows("modules") && r.contains("modules") && !r["modules"].empty()) {
    out << "\n";
    out << "Modules:\n";
    for (const auto& [name, m] : r["modules"].items()) {
      // A load address that is not a string, such as null, prints as "-".
      std::string where = m["load_address"].is_string() ? m["load_address"].get<std::string>() : "-";
      if (m.contains("smram_load_address")) {
        where += ", SMRAM copy at " + m["smram_load_address"].get<std::string>();
      }
      // The file's path is in --json; its digest names it here.
      out << Format("  %-15s %-4s at %s  sha256 %.16s\n", name.c_str(),
                    m["kind"].get<std::string>().c_str(), where.c_str(),
                    m["sha256"].get<std::string>().c_str());
    }
  }

  // --- the board ---
  if (shows("board")) {
    Section(out, "Board");
    const json& cpu = scenario["cpu"];
    const json& pci = scenario["pci"];
    out << "  processor: platform id " << cpu["platform_id"].get<int>() << ", temperature target "
        << cpu["temperature_target"].get<int>() << " C, offset "
        << cpu["temperature_offset"].get<int>() << " C\n";
    out << "  host bridge device id " << Hex(pci["host_bridge_device_id"].get<int>(), 4)
        << ", LPC bridge " << Hex(pci["lpc_device_id"].get<int>(), 4) << " revision "
        << Hex(pci["lpc_revision_id"].get<int>()) << "\n";
    out << "  claimed by:\n";
    // These three modules are always listed, in this fixed order, and each needs an entry under
    // "detected".
    for (const char* module : {"board_pei", "board_dxe", "hwmon_smm"}) {
      const json& d = r["detected"][module];
      out << Format("    %-15s %-8s %s\n", module, YesNo(d["claimed"]).c_str(),
                    d["evidence"].get<std::string>().c_str());
    }
  }

  // --- PEI ---
  if (shows("pei")) {
    Section(out, "PEI: board_pei", PhaseTime(r, "pei"));
    if (!r["pei_runner"]["ran"].get<bool>()) {
      out << "  did not run\n";
    } else {
      if (r["pei_runner"]["emulated"].get<bool>()) out << "  (32-bit runner through qemu-i386)\n";
      std::vector<uint8_t> ppi = ReportBytes(r["board_info_ppi"]);
      // Needs at least 12 bytes. Bytes 0 to 3 and 4 to 7 are little-endian 32-bit values, and
      // bytes 8 and 9 are single bytes. Bytes 10 and 11 are not decoded.
      if (ppi.size() >= 12) {
        // The top byte is widened to uint32_t before the shift by 24, since as an int a byte of
        // 0x80 or more would shift into the sign bit. Bytes 00 01 00 00 give flags 0x100, which
        // adds "(SmbusInitRequested)".
        uint32_t flags = ppi[4] | ppi[5] << 8 | ppi[6] << 16 | uint32_t{ppi[7]} << 24;
        out << "  BoardInfoPpi: " << SpacedHex(ppi) << "\n"
            << Format(
                   "    HookIndex %u, Flags 0x%08X%s, MonitorLevelSet %u, MonitorTempMargin %u\n",
                   ppi[0] | ppi[1] << 8 | ppi[2] << 16 | uint32_t{ppi[3]} << 24, flags,
                   (flags & 0x100) ? " (SmbusInitRequested)" : "", ppi[8], ppi[9]);
      } else {
        out << "  BoardInfoPpi: none\n";
      }
      Hob(out, r, "platform_policy", "PlatformPolicyHob");
      Hob(out, r, "chipset_policy", "ChipsetPolicyHob");
      Hob(out, r, "tagged_policy", "TaggedPolicyHob");
    }
    // The GPIO table is printed even when PEI did not run. Each port in "gpio" must also have
    // entries in "gpio_before" and "gpio_names".
    out << "  GPIO registers           before      after\n";
    for (const auto& [port, value] : r["gpio"].items()) {
      uint32_t before = r["gpio_before"][port].get<uint32_t>();
      uint32_t after = value.get<uint32_t>();
      out << Format("    %s %-14s 0x%08X  0x%08X%s\n", port.c_str(),
                    r["gpio_names"][port].get<std::string>().c_str(), before, after,
                    before != after ? "  changed" : "");
    }
  }

  // --- SMBus ---
  if (shows("smbus")) {
    Section(out, "SMBus traffic per device");
    // std::map sorts devices by their text, such as "0x2E name", so devices appear in that order,
    // not in the order of their traffic. Within a device, each phase, operation and path pair gets
    // its own count.
    std::map<std::string, std::map<std::string, int>> per_device;  // device -> "phase op" -> count
    std::map<std::string, int> unanswered;
    std::map<std::string, int> with_pec;
    for (const auto& t : r["smbus_transactions"]) {
      std::string device = Hex(t["address"].get<int>()) + " " + t["device"].get<std::string>();
      per_device[device][t["phase"].get<std::string>() + " " +
                         t["operation_name"].get<std::string>() + " via " +
                         t["via"].get<std::string>()]++;
      if (!t["answered"].get<bool>()) unanswered[device]++;
      if (t.value("pec", false)) with_pec[device]++;
    }
    // Transactions after the listed ones count here as they would one by one.
    if (r.contains("smbus_transactions_unlisted")) {
      // Each group stands for `count` transactions of the same kind. Adding its counts keeps the
      // totals equal to listing every transaction.
      for (const auto& g : r["smbus_transactions_unlisted"]["groups"]) {
        std::string device = Hex(g["address"].get<int>()) + " " + g["device"].get<std::string>();
        per_device[device][g["phase"].get<std::string>() + " " +
                           g["operation_name"].get<std::string>() + " via " +
                           g["via"].get<std::string>()] += g["count"].get<int>();
        if (g["unanswered"].get<int>() > 0) unanswered[device] += g["unanswered"].get<int>();
        if (g["pec"].get<int>() > 0) with_pec[device] += g["pec"].get<int>();
      }
    }
    // The "none" line appears only when neither the listed transactions nor the unlisted groups
    // named any device.
    if (per_device.empty()) out << "  none\n";
    for (const auto& [device, counts] : per_device) {
      out << "  " << device << ":";
      for (const auto& [what, count] : counts) out << " " << count << " " << what << ";";
      if (unanswered.count(device)) out << " " << unanswered[device] << " not answered";
      if (with_pec.count(device)) out << " " << with_pec[device] << " asked for PEC";
      out << "\n";
    }
    if (!r["clock_generator_block"].is_null()) {
      out << "  clock generator block: " << SpacedHex(ReportBytes(r["clock_generator_block"]))
          << "\n";
    }
    out << "  aux device pulse on register 0x64 bit 5: "
        << (r["aux_pulse_us"].is_null() ? std::string("none")
                                        : Microseconds(r["aux_pulse_us"].get<double>()))
        << "\n";
    out << "  hardware monitor registers (bank select " << Hex(r["hwmon_bank_select"].get<int>())
        << "):\n";
    for (const char* bank : {"0", "1"}) {
      std::string line;
      int n = 0;
      // Puts eight registers per line. Register 0 and register 8 each start a new indented line,
      // so ten registers take two lines.
      for (const auto& [reg, value] : r["hwmon_registers"][bank].items()) {
        line += (n++ % 8 == 0 ? std::string("\n      ") : std::string(" ")) + reg + "=" +
                Hex(value.get<int>());
      }
      out << "    bank " << bank << ":" << (line.empty() ? " none" : line) << "\n";
    }
  }

  // --- DXE ---
  if (shows("dxe")) {
    Section(out, "DXE", PhaseTime(r, "dxe"));
    out << "  drivers:";
    for (const auto& d : r["dxe_drivers"]) {
      out << " " << d["module"].get<std::string>() << " " << d["status"].get<std::string>() << ";";
    }
    out << "\n  board_dxe applied:\n";
    const json& applied = r["board_dxe"];
    std::string mailbox;
    for (const auto& w : applied["mailbox_writes"]) {
      // Mailbox addresses are printed with three hex digits, values with two.
      mailbox += " " + Hex(w["address"].get<int>(), 3) + "=" + Hex(w["value"].get<int>());
    }
    out << "    mailbox bytes:" << (mailbox.empty() ? " none" : mailbox) << "\n";
    if (applied["rtc_writes"].empty()) {
      out << "    RTC alarm: not written\n";
    } else {
      out << "    RTC writes (index port, value):";
      for (const auto& w : applied["rtc_writes"]) {
        out << " " << Hex(w["index_port"].get<int>()) << " " << Hex(w["value"].get<int>()) << ";";
      }
      out << " NMI " << (r["rtc"]["nmi_disabled"].get<bool>() ? "disabled" : "enabled") << "\n";
    }
    out << "    chipset register 0xFED1F59C: " << Hex(r["chipset_register_before"].get<int>(), 4)
        << " -> " << Hex(r["chipset_register"].get<int>(), 4) << "\n";
    out << "    setup action protocol calls: " << applied["setup_action_calls"].get<int>() << "\n";
    out << "    config items written:";
    if (r["config_item_writes"].empty()) out << " none";
    for (const auto& w : r["config_item_writes"]) {
      out << "\n      " << Hex(w["item"].get<uint32_t>(), 8) << ": "
          << SpacedHex(ReportBytes(w["bytes"]));
    }
    out << "\n    codec tables sent:";
    if (r["codec_tables_sent"].empty()) out << " none";
    for (const auto& t : r["codec_tables_sent"]) {
      std::vector<uint32_t> verbs = t["verbs"].get<std::vector<uint32_t>>();
      // The codec number is the top four bits of the table's first verb, or 0 for an empty table.
      uint32_t codec = verbs.empty() ? 0 : verbs[0] >> 28;
      out << "\n      codec " << codec << " (" << Hex(t["vendor_device_id"].get<uint32_t>(), 8)
          << "), " << t["rows"].get<int>() << " rows, " << verbs.size() << " verbs";
      // Only full groups of four verbs become rows. Up to three trailing verbs are counted in the
      // verb total but not shown.
      for (size_t i = 0; i + 3 < verbs.size(); i += 4) {
        out << "\n        "
            << Format("%08X %08X %08X %08X  ", verbs[i], verbs[i + 1], verbs[i + 2], verbs[i + 3])
            << DescribeVerbRow(verbs[i], verbs[i + 1], verbs[i + 2], verbs[i + 3]);
      }
    }
    out << "\n";
    const json& sync = r["smbus_sync"];
    if (sync.is_null()) {
      out << "  smbus_sync_dxe: did not run\n";
    } else {
      out << "  smbus_sync_dxe: "
          << (sync["run"].is_null() ? "run type unknown" : sync["run"].get<std::string>() + " run")
          << " (push flag CMOS 0xF6 read "
          << (sync["push_flag_read"].is_null() ? std::string("?")
                                               : Hex(sync["push_flag_read"].get<int>()))
          << ", now " << Hex(sync["push_flag_now"].get<int>()) << ")\n";
      out << "    settings device writes:";
      if (sync["register_writes"].empty()) out << " none";
      for (const auto& w : sync["register_writes"]) {
        out << " " << Hex(w["register"].get<int>()) << "=" << Hex(w["value"].get<int>());
      }
      out << "\n    settings device registers:";
      for (const auto& [reg, value] : r["settings_device_registers"].items()) {
        out << " " << reg << "=" << Hex(value.get<int>());
      }
      out << "\n    \"Setup\" bytes changed:";
      if (sync["setup_changed"].empty()) out << " none";
      // Each change is a [before, after] pair, and a null side prints as "-". For example, [null,
      // 3] prints "- -> 3".
      for (const auto& [offset, change] : sync["setup_changed"].items()) {
        auto text = [](const json& v) {
          return v.is_null() ? std::string("-") : std::to_string(v.get<int>());
        };
        out << " " << offset << ": " << text(change[0]) << " -> " << text(change[1]) << ";";
      }
      const json& b238 = sync["byte_238"];
      out << "\n    byte 238: "
          << (b238["before"].is_null() ? std::string("-")
                                       : std::to_string(b238["before"].get<int>()))
          << " -> "
          << (b238["after"].is_null() ? std::string("-") : std::to_string(b238["after"].get<int>()))
          << "\n";
    }
    out << "  \"Setup\" stored: "
        << (r["setup_stored"].is_null()
                ? std::string("none")
                : std::to_string(ReportBytes(r["setup_stored"]).size()) + " bytes")
        << "\n";
    const json& callbacks = r["platform_callbacks"];
    out << "  platform callbacks, run once:";
    // The three callback kinds are always printed, in this order, and each must be a key of
    // "platform_callbacks".
    for (const auto& [key, name] : {std::pair{"smm_base", "SMM base"},
                                    {"registrar_a", "registrar A"},
                                    {"registrar_b", "registrar B"}}) {
      out << " " << name << ":";
      if (callbacks[key].empty()) out << " none registered";
      for (const auto& s : callbacks[key]) out << " " << s.get<std::string>();
      out << ";";
    }
    out << "\n";
  }

  // --- boot events and run time ---
  if (shows("ready_to_boot")) {
    const json& applied = r["board_dxe"];
    Section(out, "Ready to boot", PhaseTime(r, "ready_to_boot"));
    out << "  PM1 enable 0x402: " << Hex(r["pm1_enable_before"].get<int>(), 4) << " -> "
        << Hex(r["pm1_enable"].get<int>(), 4);
    // The reason in parentheses is printed whenever no PM1 enable write was recorded.
    if (applied["pm1_enable_writes"].empty()) {
      out << " (not written: mailbox 0x4F6 is 0)";
    } else {
      out << " (board_dxe wrote";
      for (const auto& v : applied["pm1_enable_writes"]) out << " " << Hex(v.get<int>(), 4);
      out << ")";
    }
    out << "\n  SMBus writes by the boot events:";
    bool any = false;
    for (const auto& t : r["smbus_transactions"]) {
      // Only the listed transactions are scanned, so ready-to-boot traffic that was counted into
      // the unlisted groups is not shown here.
      if (t["phase"] != "ready_to_boot") continue;
      out << " device " << Hex(t["address"].get<int>()) << " register "
          << Hex(t["command"].get<int>()) << " <- " << SpacedHex(ReportBytes(t["data"])) << ";";
      any = true;
    }
    out << (any ? "" : " none") << "\n  software SMIs written to 0xB2 by board_dxe:";
    for (const auto& v : applied["software_smis"]) out << " " << Hex(v.get<int>());
    out << "\n";
  }
  if (shows("runtime")) {
    Section(out, "Run time", PhaseTime(r, "runtime"));
    out << "  events:";
    // With recorded events, each gets its own timed line. Without them, the planned event names
    // from the scenario are listed on one line.
    if (r.contains("runtime_events")) {
      // As they ran, at their virtual time (a boot that faulted stops among them).
      if (r["runtime_events"].empty()) out << " none";
      out << "\n";
      for (const auto& e : r["runtime_events"]) {
        // Times are in nanoseconds. For example, 2500000 ns becomes 2500 us, printed as "2.500
        // ms".
        out << Format("    %12s  %s\n", Microseconds(e["time_ns"].get<double>() / 1000.0).c_str(),
                      e["event"].get<std::string>().c_str());
      }
    } else {
      for (const auto& e : scenario["runtime"]["events"]) out << " " << e.get<std::string>();
      out << "\n";
    }
    out << "  SMIs handled:\n";
    if (r["smis"].empty()) out << "    none\n";
    for (const auto& s : r["smis"]) {
      // 100 us is a widely used limit for the time an SMI may hold the processors.
      const double us = s["virtual_us"].get<double>();
      // The inner Format result is a temporary that lives until the end of the full expression, so
      // its c_str() stays valid through the outer Format call.
      out << Format("    %s raised by %-10s in %-13s %s in SMM (%s)%s\n",
                    Hex(s["command"].get<int>()).c_str(), s["raised_by"].get<std::string>().c_str(),
                    s["phase"].get<std::string>().c_str(), Microseconds(us).c_str(),
                    HandlerList(s["handlers"]).c_str(),
                    us > kSmiResidencyLimitUs
                        ? Format("  ** over 100 us: %s **", Microseconds(us).c_str()).c_str()
                        : "");
      // Said for an SMI that used the bus or waited for it (a hung controller moves nothing).
      if (s.contains("time_spent") && (s["time_spent"]["smbus_transactions"].get<size_t>() > 0 ||
                                       s["time_spent"]["waiting_us"].get<double>() > 0)) {
        const json& spent = s["time_spent"];
        out << "      " << CountOf(spent["smbus_transactions"].get<size_t>(), "SMBus transaction")
            << ": " << Microseconds(spent["smbus_us"].get<double>()) << " on the bus, "
            << Microseconds(spent["waiting_us"].get<double>())
            << " waiting for the controller and its status, handler code and other accesses "
            << Microseconds(spent["handler_us"].get<double>())
            << (spent["complete"].get<bool>() ? "" : " (past the listed transactions: more)")
            << "\n";
      }
      if (s.contains("note")) out << "      " << s["note"].get<std::string>() << "\n";
    }
    // Later SMIs arrive grouped, with a count, the longest time, the total time and how many went
    // over the limit, rather than one line each.
    if (r.contains("smis_unlisted")) {
      const json& unlisted = r["smis_unlisted"];
      out << "    ... " << unlisted["count"].get<size_t>() << " more SMIs, not listed one by one "
          << "(the report lists the first " << unlisted["listed"].get<size_t>() << "):\n";
      for (const auto& g : unlisted["groups"]) {
        out << Format("    %zu x %s raised by %-10s in %-13s longest %s, total %s in SMM (%s)%s\n",
                      g["count"].get<size_t>(), Hex(g["command"].get<int>()).c_str(),
                      g["raised_by"].get<std::string>().c_str(),
                      g["phase"].get<std::string>().c_str(),
                      Microseconds(g["longest_us"].get<double>()).c_str(),
                      Microseconds(g["total_us"].get<double>()).c_str(),
                      HandlerList(g["handlers"]).c_str(),
                      g["over_100_us"].get<size_t>() > 0
                          ? Format("  ** %zu over 100 us **", g["over_100_us"].get<size_t>()).c_str()
                          : "");
      }
    }
    std::vector<uint8_t> mailbox_bytes = ReportBytes(r["mailbox"]);
    out << "  mailbox 0x4C0-0x4FF:\n";
    // Offsets count up from 0x4C0, so the second line is labelled 0x4D0.
    for (size_t at = 0; at < mailbox_bytes.size(); at += 16) {
      out << "    " << Hex(0x4C0 + at, 3) << ": " << SpacedHex(mailbox_bytes, at, 16) << "\n";
    }
  }

  if (shows("smbios")) {
    Section(out, "SMBIOS probes");
    for (const auto& [handle, p] : r["smbios_probes"].items()) {
      // A probed handle with a null entry was looked for and not found in the table.
      if (p.is_null()) {
        out << "  handle " << handle << ": not in the table\n";
        continue;
      }
      out << "  handle " << handle << " " << p["type_name"].get<std::string>() << " \""
          << p["description"].get<std::string>() << "\"\n";
      // In the order dmidecode prints them.
      for (const char* name : {"Location", "Type", "Status", "Maximum Value", "Minimum Value",
                               "Nominal Value", "Nominal Speed"}) {
        if (p["dmidecode"].contains(name)) {
          out << "      " << name << ": " << p["dmidecode"][name].get<std::string>() << "\n";
        }
      }
    }
  }

  // The bus view decides for itself what to print from the two group flags passed to it.
  out << RenderBusView(r, shows("transactions"), shows("registers"));

  if (shows("time")) {
    Section(out, "Time");
    // Phases print in boot order, and any phase without a time is skipped.
    for (const char* phase : {"pei", "dxe", "ready_to_boot", "runtime", "total"}) {
      if (!r["virtual_time_us"].contains(phase)) continue;
      out << Format("  %-14s virtual %12s\n", phase,
                    Microseconds(r["virtual_time_us"][phase].get<double>()).c_str());
    }
    out << "  stray accesses: " << r["strays"].get<size_t>()
        << ", pool blocks left by modules: " << r["pool_blocks_outstanding"].get<size_t>() << "\n";
    const json& strays = r.value("stray_accesses", json::array());
    if (!strays.empty()) {
      // When fewer strays are listed than were counted, the heading says "the first N". Otherwise
      // it uses "which", or "which ones" when there is more than one.
      out << "  "
          << (strays.size() < r["strays"].get<size_t>()
                  ? "the first " + std::to_string(strays.size())
                  : std::string(strays.size() == 1 ? "which" : "which ones"))
          << " (when, image, access, where, why; the instruction that made it):\n";
    }
    for (const auto& s : strays) {
      out << Format("    %10.3f us  %-14s %-9s %d byte%s at %s%s: %s\n", s["t_us"].get<double>(),
                    s["image"].get<std::string>().c_str(), s["access"].get<std::string>().c_str(),
                    s["width"].get<int>(), s["width"].get<int>() == 1 ? "" : "s",
                    s["address"].get<std::string>().c_str(), s["smm"].get<bool>() ? " in SMM" : "",
                    s["cause"].get<std::string>().c_str());
      // The instruction line is printed only for strays that carry an "at" location.
      if (s.contains("at")) {
        out << "                   by " << s["instruction"].get<std::string>() << " at "
            << s["at"].get<std::string>() << "\n";
      }
    }
  }
  // Host time is the one part of a report that differs from run to run: kept together, last.
  if (shows("host_time") && r.contains("host_time_ms")) {
    // The detail text names the option that leaves this section out.
    Section(out, "Host time", "differs per run; --no-host-times omits it");
    for (const char* phase : {"pei", "dxe", "ready_to_boot", "runtime", "total"}) {
      if (!r["host_time_ms"].contains(phase)) continue;
      out << Format("  %-14s host %9.1f ms\n", phase, r["host_time_ms"][phase].get<double>());
    }
  }
  return out.str();
}

}  // namespace boardsim
