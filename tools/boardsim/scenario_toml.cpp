#include "tools/boardsim/scenario_toml.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "sim/vars/variable_store.h"
#include "tools/boardsim/toml_limits.h"

namespace boardsim {
namespace {

// A value that a field refuses. The loader adds the place and the key.
struct Problem {
  explicit Problem(std::string what) : what(std::move(what)) {}
  std::string what;
  std::string subkey;                        // the map entry or list element at fault
  std::optional<toml::source_region> where;  // its place, when it differs from the whole value's
};

struct Context {
  std::string directory;  // where relative file names start
};

// --- numbers: TOML integers, or strings holding a decimal or 0x-prefixed hex number ---

struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
  std::string text;  // as written, for messages
};

const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "true/false";
    default:
      return "a date or time";
  }
}

std::optional<Integer> ParseIntegerText(std::string_view text) {
  Integer out;
  out.text = std::string(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    out.negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t value = 0;
  bool any_digit = false;
  for (char c : digits) {
    if (c == '_' && any_digit) continue;  // a separator between digits, as TOML allows
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
    any_digit = true;
  }
  if (!any_digit || digits.back() == '_') return std::nullopt;
  out.magnitude = value;
  if (value == 0) out.negative = false;
  return out;
}

Integer ReadInteger(const toml::node& node) {
  if (auto v = node.as_integer()) {
    int64_t value = v->get();
    Integer out;
    out.negative = value < 0;
    out.magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    out.text = std::to_string(value);
    return out;
  }
  if (auto v = node.as_string()) {
    if (auto parsed = ParseIntegerText(v->get())) return *parsed;
    throw Problem{"\"" + v->get() + "\" is not a number"};
  }
  throw Problem{std::string("expected a number, found ") + TypeName(node)};
}

std::string RangeText(int64_t min, uint64_t max, bool hex) {
  char text[64];
  if (hex) {
    std::snprintf(text, sizeof(text), "0x%llX to 0x%llX", static_cast<long long>(min),
                  static_cast<unsigned long long>(max));
  } else {
    std::snprintf(text, sizeof(text), "%lld to %llu", static_cast<long long>(min),
                  static_cast<unsigned long long>(max));
  }
  return text;
}

// The value as a signed 128-bit quantity checked against [min, max].
int64_t CheckedSigned(const Integer& v, int64_t min, uint64_t max, bool hex) {
  bool fits;
  if (v.negative) {
    fits = min < 0 && v.magnitude <= static_cast<uint64_t>(-(min + 1)) + 1;
  } else {
    fits = v.magnitude <= max && (min <= 0 || v.magnitude >= static_cast<uint64_t>(min));
  }
  if (!fits) throw Problem{v.text + " is out of range (" + RangeText(min, max, hex) + ")"};
  return v.negative ? -static_cast<int64_t>(v.magnitude - 1) - 1
                    : static_cast<int64_t>(v.magnitude);
}

uint64_t CheckedUnsigned(const Integer& v, uint64_t min, uint64_t max, bool hex) {
  if (v.negative || v.magnitude < min || v.magnitude > max) {
    throw Problem{v.text + " is out of range (" + RangeText(static_cast<int64_t>(min), max, hex) +
                  ")"};
  }
  return v.magnitude;
}

std::string FormatNumber(uint64_t value, bool hex, int digits) {
  char text[32];
  if (hex) {
    std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
  } else {
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  }
  return text;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned char>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const toml::table& AsTable(const toml::node& node) {
  if (auto t = node.as_table()) return *t;
  throw Problem{std::string("expected a table, found ") + TypeName(node)};
}

const toml::array& AsArray(const toml::node& node) {
  if (auto a = node.as_array()) return *a;
  throw Problem{std::string("expected a list, found ") + TypeName(node)};
}

std::string AsString(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  throw Problem{std::string("expected a string, found ") + TypeName(node)};
}

// Runs `body` for one element, naming it in a problem it raises.
template <typename Body>
void ForElement(const std::string& subkey, const toml::node& node, Body body) {
  try {
    body();
  } catch (Problem& problem) {
    problem.subkey = problem.subkey.empty() ? subkey : subkey + "." + problem.subkey;
    if (!problem.where) problem.where = node.source();
    throw;
  }
}

// --- the fields of a scenario ---

using Setter = std::function<void(sim::Scenario&, const toml::node&, const Context&)>;
using EntrySetter =
    std::function<void(sim::Scenario&, const std::string&, const toml::node&, const Context&)>;
using Printer = std::function<std::string(const sim::Scenario&)>;

struct Field {
  Field(std::string key, std::string comment) : key(std::move(key)), comment(std::move(comment)) {}
  std::string key;      // dotted path
  std::string comment;  // printed above the key; may hold several lines
  Setter set;
  EntrySetter set_entry;  // maps only: one entry
  Printer print;
};

template <typename T, typename Get>
Field Number(std::string key, std::string comment, Get get, int64_t min, uint64_t max,
             bool hex = false, int digits = 0) {
  Field f{std::move(key), std::move(comment)};
  f.set = [get, min, max, hex](sim::Scenario& s, const toml::node& node, const Context&) {
    Integer v = ReadInteger(node);
    if constexpr (std::is_signed_v<T>) {
      get(s) = static_cast<T>(CheckedSigned(v, min, max, hex));
    } else {
      get(s) = static_cast<T>(CheckedUnsigned(v, static_cast<uint64_t>(min), max, hex));
    }
  };
  f.print = [get, hex, digits](const sim::Scenario& s) {
    T value = get(s);
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) return std::to_string(value);
    }
    // TOML integers are signed 64-bit: larger values are written as strings.
    std::string text = FormatNumber(static_cast<uint64_t>(value), hex, digits);
    return static_cast<uint64_t>(value) > INT64_MAX ? Quote(text) : text;
  };
  return f;
}

template <typename Get>
Field Flag(std::string key, std::string comment, Get get) {
  Field f{std::move(key), std::move(comment)};
  f.set = [get](sim::Scenario& s, const toml::node& node, const Context&) {
    auto v = node.as_boolean();
    if (!v) throw Problem{std::string("expected true or false, found ") + TypeName(node)};
    get(s) = v->get();
  };
  f.print = [get](const sim::Scenario& s) {
    return get(s) ? std::string("true") : std::string("false");
  };
  return f;
}

// A list of names, each checked by `check` (which throws a Problem).
template <typename Get>
Field Names(std::string key, std::string comment, Get get,
            std::function<void(const std::string&)> check) {
  Field f{std::move(key), std::move(comment)};
  f.set = [get, check](sim::Scenario& s, const toml::node& node, const Context&) {
    std::vector<std::string> names;
    size_t index = 0;
    for (const toml::node& item : AsArray(node)) {
      ForElement(std::to_string(index++), item, [&] {
        std::string name = AsString(item);
        check(name);
        names.push_back(name);
      });
    }
    get(s) = std::move(names);
  };
  f.print = [get](const sim::Scenario& s) {
    std::string out = "[";
    for (const auto& name : get(s)) {
      out += (out.size() > 1 ? ", " : "") + Quote(name);
    }
    return out + "]";
  };
  return f;
}

std::function<void(const std::string&)> OneOf(std::vector<std::string> allowed, std::string what) {
  return [allowed = std::move(allowed), what = std::move(what)](const std::string& name) {
    for (const auto& a : allowed) {
      if (a == name) return;
    }
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    throw Problem{"unknown " + what + " \"" + name + "\" (known: " + list + ")"};
  };
}

struct KeyRule {
  std::vector<uint64_t> allowed = {};  // when not empty, the only keys accepted
  uint64_t min = 0;
  uint64_t max = 0;
  bool hex = false;
  int digits = 0;
  std::string what = "key";
};

uint64_t CheckKey(const std::string& text, const KeyRule& rule) {
  auto parsed = ParseIntegerText(text);
  if (!parsed || parsed->negative) throw Problem{rule.what + " \"" + text + "\" is not a number"};
  uint64_t k = parsed->magnitude;
  if (!rule.allowed.empty()) {
    for (uint64_t a : rule.allowed) {
      if (a == k) return k;
    }
    std::string list;
    for (uint64_t a : rule.allowed)
      list += (list.empty() ? "" : ", ") + FormatNumber(a, rule.hex, rule.digits);
    throw Problem{rule.what + " " + text + " is not one of " + list};
  }
  if (k < rule.min || k > rule.max) {
    throw Problem{rule.what + " " + text + " is out of range (" +
                  RangeText(static_cast<int64_t>(rule.min), rule.max, rule.hex) + ")"};
  }
  return k;
}

// A table of number = number.
template <typename K, typename V, typename Get>
Field NumberMap(std::string key, std::string comment, Get get, KeyRule key_rule, uint64_t value_max,
                bool value_hex, int value_digits) {
  Field f{std::move(key), std::move(comment)};
  f.set_entry = [get, key_rule, value_max, value_hex](sim::Scenario& s, const std::string& subkey,
                                                      const toml::node& node, const Context&) {
    ForElement(subkey, node, [&] {
      K k = static_cast<K>(CheckKey(subkey, key_rule));
      V v = static_cast<V>(CheckedUnsigned(ReadInteger(node), 0, value_max, value_hex));
      get(s)[k] = v;
    });
  };
  f.set = [get, set_entry = f.set_entry](sim::Scenario& s, const toml::node& node,
                                         const Context& ctx) {
    const toml::table& table = AsTable(node);
    get(s).clear();
    // One entry written two ways ("0x10" and "16") would keep whichever sorts last.
    std::map<uint64_t, std::string> seen;
    for (auto&& [k, v] : table) {
      std::string text(k.str());
      if (auto parsed = ParseIntegerText(text); parsed && !parsed->negative) {
        auto [first, fresh] = seen.emplace(parsed->magnitude, text);
        if (!fresh) {
          Problem problem{"the same entry as \"" + first->second + "\", written twice"};
          problem.subkey = text;
          problem.where = v.source();
          throw problem;
        }
      }
      set_entry(s, text, v, ctx);
    }
  };
  f.print = [get, key_rule, value_hex, value_digits](const sim::Scenario& s) {
    std::string out;
    for (const auto& [k, v] : get(s)) {
      out += (out.empty() ? "{ " : ", ") + Quote(FormatNumber(k, key_rule.hex, key_rule.digits)) +
             " = " + FormatNumber(v, value_hex, value_digits);
    }
    return out.empty() ? std::string("{}") : out + " }";
  };
  return f;
}

constexpr uint8_t kBoardDevices[] = {0x21, 0x28, 0x4E, 0x4F, 0x69};
constexpr uint16_t kGpioRegisters[] = {0x480, 0x484, 0x48C, 0x4AC, 0x4B0, 0x4B4, 0x4B8,
                                       0x4C0, 0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8};

void CheckEvent(const std::string& event) {
  if (event == "s3" || event == "legacy_boot") return;
  if (event.rfind("smi:", 0) == 0) {
    auto value = ParseIntegerText(event.substr(4));
    if (value && !value->negative && value->magnitude <= 0xFF) return;
    throw Problem{"\"" + event + "\": the software-SMI command must be a number from 0 to 0xFF"};
  }
  throw Problem{"unknown event \"" + event + "\" (known: smi:0xNN, s3, legacy_boot)"};
}

std::string StatusText(uint64_t status) {
  std::string name = sim::StatusName(status);
  return name.rfind("EFI_", 0) == 0 ? name : FormatNumber(status, true, 0);
}

Field FaultRules() {
  Field f{
      "faults.rules",
      "Injected service failures: fail call number `nth` (1 = the first; 0 = every call) of\n"
      "the named service with `status` (a name such as \"EFI_NOT_FOUND\" or a number).\n"
      "Example: rules = [{ service = \"CreateHob\", nth = 2, status = \"EFI_OUT_OF_RESOURCES\" }]"};
  f.set = [](sim::Scenario& s, const toml::node& node, const Context&) {
    std::vector<sim::FaultRule> rules;
    size_t index = 0;
    for (const toml::node& item : AsArray(node)) {
      ForElement(std::to_string(index++), item, [&] {
        sim::FaultRule rule;
        bool has_service = false, has_status = false;
        for (auto&& entry : AsTable(item)) {
          const std::string name(entry.first.str());
          const toml::node& v = entry.second;
          ForElement(name, v, [&] {
            if (name == "service") {
              rule.service = AsString(v);
              if (rule.service.empty()) throw Problem{"the service name is empty"};
              has_service = true;
            } else if (name == "nth") {
              rule.nth =
                  static_cast<uint32_t>(CheckedUnsigned(ReadInteger(v), 0, UINT32_MAX, false));
            } else if (name == "status") {
              std::optional<uint64_t> status;
              if (auto text = v.as_string()) {
                status = ParseStatus(text->get());
                if (!status) throw Problem{"\"" + text->get() + "\" is not a status"};
              } else {
                status = CheckedUnsigned(ReadInteger(v), 0, UINT64_MAX, true);
              }
              rule.status = *status;
              has_status = true;
            } else {
              throw Problem{"unknown key (known: service, nth, status)"};
            }
          });
        }
        if (!has_service) throw Problem{"a rule needs a service"};
        if (!has_status) throw Problem{"a rule needs a status"};
        if (auto problem = sim::FaultRuleProblem(rule)) {
          throw Problem{"rule for \"" + rule.service + "\" with status " + StatusText(rule.status) +
                        ": " + *problem};
        }
        rules.push_back(rule);
      });
    }
    s.faults = std::move(rules);
  };
  f.print = [](const sim::Scenario& s) {
    std::string out = "[";
    for (const auto& rule : s.faults) {
      out += std::string(out.size() > 1 ? ", " : "") + "{ service = " + Quote(rule.service) +
             ", nth = " + std::to_string(rule.nth) +
             ", status = " + Quote(StatusText(rule.status)) + " }";
    }
    return out + "]";
  };
  return f;
}

Field AbsentDevices() {
  Field f{"devices.absent",
          "SMBus devices (7-bit addresses) that do not answer: 0x21 aux, 0x28 hardware monitor,\n"
          "0x4E settings, 0x4F, 0x69 clock generator. Example: absent = [\"0x4F\"]"};
  f.set = [](sim::Scenario& s, const toml::node& node, const Context&) {
    std::set<uint8_t> absent;
    size_t index = 0;
    KeyRule rule{.allowed = {std::begin(kBoardDevices), std::end(kBoardDevices)},
                 .min = 0,
                 .max = 0,
                 .hex = true,
                 .digits = 2,
                 .what = "device address"};
    for (const toml::node& item : AsArray(node)) {
      ForElement(std::to_string(index++), item, [&] {
        Integer v = ReadInteger(item);
        if (v.negative) throw Problem{"device address " + v.text + " is negative"};
        absent.insert(static_cast<uint8_t>(CheckKey(FormatNumber(v.magnitude, true, 2), rule)));
      });
    }
    s.devices.absent = std::move(absent);
  };
  f.print = [](const sim::Scenario& s) {
    std::string out = "[";
    for (uint8_t a : s.devices.absent) {
      out += (out.size() > 1 ? ", " : "") + Quote(FormatNumber(a, true, 2));
    }
    return out + "]";
  };
  return f;
}

Field SetupFile() {
  Field f{
      "setup.file",
      "A file holding the record: raw bytes, or an efivarfs file (name \"Setup-<guid>\": four\n"
      "attribute bytes, then the data). Relative to the scenario file. Empty: size/fill/bytes."};
  f.set = [](sim::Scenario& s, const toml::node& node, const Context& ctx) {
    std::string path = AsString(node);
    if (!path.empty() && std::filesystem::path(path).is_relative()) {
      path = (std::filesystem::path(ctx.directory) / path).lexically_normal().string();
    }
    s.setup.file = path;
  };
  f.print = [](const sim::Scenario& s) { return Quote(s.setup.file); };
  return f;
}

#define FIELD(expr) \
  [](auto& s) -> auto& { return s.expr; }

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = [] {
    using sim::Scenario;
    std::vector<Field> f;
    f.push_back(Number<uint8_t>("cpu.platform_id", "IA32_PLATFORM_ID bits 52:50; this board is 1.",
                                FIELD(cpu.platform_id), 0, 7));
    f.push_back(Number<uint8_t>("cpu.temperature_target",
                                "MSR_TEMPERATURE_TARGET bits 23:16, degrees Celsius.",
                                FIELD(cpu.temperature_target), 0, 255));
    f.push_back(Number<uint8_t>("cpu.temperature_offset",
                                "MSR_TEMPERATURE_TARGET bits 15:8, degrees below the target.",
                                FIELD(cpu.temperature_offset), 0, 255));
    f.push_back(
        Number<uint16_t>("pci.host_bridge_device_id",
                         "Device id of the host bridge (0:0.0); this board's low byte is 0x00.",
                         FIELD(pci.host_bridge_device_id), 0, 0xFFFF, true, 4));
    f.push_back(Number<uint16_t>("pci.lpc_device_id", "Device id of the LPC bridge (0:31.0).",
                                 FIELD(pci.lpc_device_id), 0, 0xFFFF, true, 4));
    f.push_back(Number<uint8_t>("pci.lpc_revision_id", "Revision id of the LPC bridge.",
                                FIELD(pci.lpc_revision_id), 0, 0xFF, true, 2));
    f.push_back(
        Flag("setup.present", "false: no \"Setup\" variable in the store.", FIELD(setup.present)));
    f.push_back(Number<uint32_t>("setup.size",
                                 "Bytes stored in the variable (the record is 309 bytes).",
                                 FIELD(setup.size), 0, sim::VariableStore::kMaxVariableSize));
    f.push_back(Number<uint8_t>("setup.fill", "Value of every byte not listed in `bytes`.",
                                FIELD(setup.fill), 0, 0xFF, true, 2));
    f.push_back(NumberMap<uint16_t, uint8_t>(
        "setup.bytes",
        "Single bytes by decimal offset. Example: bytes = { \"209\" = 1, \"210\" = 5 }",
        FIELD(setup.bytes),
        KeyRule{.min = 0, .max = sim::VariableStore::kMaxVariableSize - 1, .what = "offset"}, 0xFF,
        false, 0));
    f.push_back(SetupFile());
    f.push_back(NumberMap<uint8_t, uint8_t>(
        "hwmon.registers",
        "Bank 0 registers of the hardware monitor (0x01 to 0xFF; 0x00 selects the bank), set "
        "after\n"
        "the physical values below.\n"
        "Example: registers = { \"0x0A\" = 0x80, \"0x0F\" = 0xC0 }",
        FIELD(hwmon.registers),
        KeyRule{.min = 1, .max = 0xFF, .hex = true, .digits = 2, .what = "register"}, 0xFF, true,
        2));
    // A voltage beyond a channel's full scale (1023 steps) would silently read as the full scale:
    // refused. A fan slower than the 13-bit count can time reads as stopped, as on the board.
    f.push_back(Number<uint32_t>("hwmon.vcore_mv",
                                 "Processor core voltage, mV (V1: 2 mV steps, 0 to 2046).",
                                 FIELD(hwmon.vcore_mv), 0, 2046));
    f.push_back(Number<uint32_t>("hwmon.v3_3_mv", "3.3 V rail, mV (V2: 4 mV steps, 0 to 4092).",
                                 FIELD(hwmon.v3_3_mv), 0, 4092));
    f.push_back(Number<uint32_t>("hwmon.v12_mv", "12 V rail, mV (V3: 32 mV steps, 0 to 32736).",
                                 FIELD(hwmon.v12_mv), 0, 32736));
    f.push_back(Number<uint32_t>("hwmon.v4_mv", "Memory rail, mV (V4: 4 mV steps, 0 to 4092).",
                                 FIELD(hwmon.v4_mv), 0, 4092));
    f.push_back(Number<uint32_t>("hwmon.fan1_rpm",
                                 "Fan 1 speed, rpm (0: stopped; below 165 reads as stopped).",
                                 FIELD(hwmon.fan1_rpm), 0, 1350000));
    f.push_back(Number<uint32_t>("hwmon.fan2_rpm",
                                 "Fan 2 speed, rpm (0: stopped; below 165 reads as stopped).",
                                 FIELD(hwmon.fan2_rpm), 0, 1350000));
    f.push_back(Number<int32_t>("hwmon.cpu_temp_c",
                                "Processor temperature, whole degrees Celsius (-128 to 255).",
                                FIELD(hwmon.cpu_temp_c), -128, 255));
    f.push_back(Number<int32_t>("hwmon.board_temp_c",
                                "Board temperature, whole degrees Celsius (-128 to 255).",
                                FIELD(hwmon.board_temp_c), -128, 255));
    f.push_back(NumberMap<uint16_t, uint32_t>(
        "gpio.registers",
        "GPIO registers before PEI, by I/O port (0x480 ... 0x4E8).\n"
        "Example: registers = { \"0x480\" = 0xFFFFFFFF }",
        FIELD(gpio.registers),
        KeyRule{.allowed = {std::begin(kGpioRegisters), std::end(kGpioRegisters)},
                .min = 0,
                .max = 0,
                .hex = true,
                .digits = 3,
                .what = "GPIO register"},
        0xFFFFFFFF, true, 8));
    f.push_back(NumberMap<uint16_t, uint8_t>(
        "gpio.inputs",
        "External pin levels by GPIO number (0 to 95: three banks of 32). Example: inputs = { "
        "\"48\" = 1 }",
        FIELD(gpio.inputs), KeyRule{.min = 0, .max = 95, .what = "GPIO"}, 1, false, 0));
    f.push_back(NumberMap<uint16_t, uint8_t>(
        "mailbox.bytes",
        "Low-memory mailbox bytes (0x4C0 to 0x4FF) before the boot. Example: bytes = { \"0x4FC\" = "
        "3 }",
        FIELD(mailbox.bytes),
        KeyRule{.min = 0x4C0, .max = 0x4FF, .hex = true, .digits = 3, .what = "mailbox address"},
        0xFF, true, 2));
    f.push_back(NumberMap<uint8_t, uint8_t>(
        "cmos.extended",
        "Extended CMOS bank (0x80 to 0xFF). 0xF6 = 1 asks for a push of Setup to the settings "
        "device.\n"
        "Example: extended = { \"0xF6\" = 1 }",
        FIELD(cmos.extended),
        KeyRule{.min = 0x80, .max = 0xFF, .hex = true, .digits = 2, .what = "CMOS index"}, 0xFF,
        true, 2));
    f.push_back(NumberMap<uint8_t, uint8_t>(
        "cmos.rtc", "RTC registers (0x00 to 0x7F).", FIELD(cmos.rtc),
        KeyRule{.min = 0, .max = 0x7F, .hex = true, .digits = 2, .what = "RTC register"}, 0xFF,
        true, 2));
    f.push_back(AbsentDevices());
    f.push_back(Flag("devices.smbus_hang",
                     "true: the SMBus host controller never sets a status bit.",
                     FIELD(devices.smbus_hang)));
    f.push_back(Number<uint32_t>("devices.smbus_hz", "SMBus clock, Hz (10 kHz to 1 MHz).",
                                 FIELD(devices.smbus_hz), 10000, 1000000));
    f.push_back(NumberMap<uint8_t, uint8_t>(
        "devices.settings.registers",
        "Registers of the settings device (0x4E). Example: registers = { \"0x04\" = 1 }",
        FIELD(devices.settings_registers),
        KeyRule{.min = 0, .max = 0xFF, .hex = true, .digits = 2, .what = "register"}, 0xFF, true,
        2));
    const std::vector<std::string> protocols = {
        sim::kProtocolSmbusHc,         sim::kProtocolSmmBase,     sim::kProtocolSmmSwDispatch,
        sim::kProtocolSmmSxDispatch,   sim::kProtocolSmmAccess,   sim::kProtocolRegistrarA,
        sim::kProtocolRegistrarB,      sim::kProtocolCodecVerb,   sim::kProtocolConfigItem,
        sim::kProtocolSettingsTrigger, sim::kProtocolArrivalOnly, sim::kProtocolSetupAction};
    f.push_back(Names("dxe.load_order", "DXE drivers in the order the dispatcher starts them.",
                      FIELD(dxe.load_order),
                      OneOf({"board_dxe", "smbus_sync_dxe", "hwmon_smm"}, "driver")));
    f.push_back(Names("dxe.protocols_at_start",
                      "Platform protocols installed before the first driver starts.",
                      FIELD(dxe.protocols_at_start), OneOf(protocols, "protocol")));
    f.push_back(Names("dxe.protocol_arrivals",
                      "Platform protocols installed one after another once the drivers have\n"
                      "started (a name may appear more than once).",
                      FIELD(dxe.protocol_arrivals), OneOf(protocols, "protocol")));
    f.push_back(Number<uint64_t>(
        "codec.query_status", "Status the codec protocol answers to the jack query (64-bit form).",
        FIELD(codec.query_status), 0, UINT64_MAX, true, 0));
    f.push_back(
        Number<uint32_t>("codec.query_flags",
                         "Flag word of the jack query: bit 3 sends the second codec's table,\n"
                         "bits 4-6 mark its pins 0x05-0x07 as jacks.",
                         FIELD(codec.query_flags), 0, 0xFFFFFFFF, true, 2));
    f.push_back(Flag("runtime.legacy_boot", "true: signal legacy boot after ready-to-boot.",
                     FIELD(runtime.legacy_boot)));
    f.push_back(Names("runtime.events",
                      "Run-time events after the boot, in order: \"smi:0x77\" (probe refresh),\n"
                      "\"smi:0x88\" (12 V limits), any \"smi:0xNN\", \"s3\", \"legacy_boot\".",
                      FIELD(runtime.events), CheckEvent));
    f.push_back(FaultRules());
    return f;
  }();
  return fields;
}

#undef FIELD

const Field* FindField(const std::string& key) {
  for (const auto& field : Fields()) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool IsSection(const std::string& path) {
  for (const auto& field : Fields()) {
    if (field.key.size() > path.size() && field.key.compare(0, path.size(), path) == 0 &&
        field.key[path.size()] == '.') {
      return true;
    }
  }
  return false;
}

std::string Place(const std::string& name, const toml::source_region& region) {
  return name + ":" + std::to_string(region.begin.line);
}

std::string NormalizedEntry(const std::string& subkey) {
  auto parsed = ParseIntegerText(subkey);
  return parsed && !parsed->negative ? std::to_string(parsed->magnitude) : subkey;
}

std::string ErrorText(const std::string& place, const std::string& key, const Problem& problem) {
  std::string full_key = key;
  if (!problem.subkey.empty()) full_key += "." + problem.subkey;
  return place + ": " + full_key + ": " + problem.what;
}

// The TOML library (3.3) reaches undefined behaviour when it meets some non-ASCII characters where
// a key, a value or whitespace belongs, and where that is depends on how it reads the malformed
// text around them. A scenario needs nothing but ASCII, so anything else is refused before parsing.
// Returns the line of the first non-ASCII byte, or 0.
size_t LineOfNonAscii(std::string_view text) {
  size_t line = 1;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return line;
    if (c == '\n') line++;
  }
  return 0;
}

void ApplyTable(sim::Scenario& scenario, ScenarioSources& sources, const toml::table& table,
                const std::string& prefix, const std::string& name, const Context& ctx) {
  for (auto&& [k, node] : table) {
    std::string path = prefix.empty() ? std::string(k.str()) : prefix + "." + std::string(k.str());
    if (const Field* field = FindField(path)) {
      try {
        field->set(scenario, node, ctx);
      } catch (const Problem& problem) {
        throw ScenarioError(
            ErrorText(Place(name, problem.where ? *problem.where : node.source()), path, problem));
      }
      sources.Note(path, Place(name, node.source()));
      if (field->set_entry) {
        for (auto&& [entry, value] : *node.as_table()) {
          sources.Note(path + "." + NormalizedEntry(std::string(entry.str())),
                       Place(name, value.source()));
        }
      }
    } else if (IsSection(path)) {
      if (!node.is_table()) {
        throw ScenarioError(Place(name, node.source()) + ": " + path +
                            ": expected a table, found " + TypeName(node));
      }
      ApplyTable(scenario, sources, *node.as_table(), path, name, ctx);
    } else {
      throw ScenarioError(Place(name, k.source()) + ": " + path + ": unknown key");
    }
  }
}

}  // namespace

std::string ScenarioSources::Where(const std::string& key) const {
  std::string k = key;
  while (true) {
    if (auto it = places_.find(k); it != places_.end()) return it->second;
    size_t dot = k.rfind('.');
    if (dot == std::string::npos) return "default";
    k.resize(dot);
  }
}

std::map<std::string, std::string> ScenarioSources::Under(const std::string& section) const {
  std::map<std::string, std::string> out;
  for (const auto& [key, where] : places_) {
    if (key.rfind(section + ".", 0) == 0) out[key] = where;
  }
  return out;
}

std::optional<uint64_t> ParseStatus(std::string_view text) {
  if (text == "EFI_SUCCESS") return 0;
  if (text.rfind("EFI_", 0) == 0) {
    for (uint64_t code = 1; code < 64; code++) {
      uint64_t status = (uint64_t{1} << 63) | code;
      if (sim::StatusName(status) == text) return status;
    }
    return std::nullopt;
  }
  auto parsed = ParseIntegerText(text);
  if (!parsed || parsed->negative) return std::nullopt;
  return parsed->magnitude;
}

ScenarioLoader::ScenarioLoader() : scenario_(sim::DefaultScenario()) {}

void ScenarioLoader::LoadFile(const std::string& path) {
  std::error_code error;
  if (auto size = std::filesystem::file_size(path, error); !error && size > kMaxScenarioBytes) {
    throw ScenarioError(path + ":1: the file is larger than " +
                        std::to_string(kMaxScenarioBytes >> 10) + " KiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open the scenario file");
  std::stringstream text;
  text << in.rdbuf();
  std::string directory = std::filesystem::path(path).parent_path().string();
  LoadText(text.str(), path, directory.empty() ? "." : directory);
}

void ScenarioLoader::LoadText(std::string_view text, const std::string& name,
                              const std::string& directory) {
  if (size_t line = LineOfNonAscii(text)) {
    throw ScenarioError(name + ":" + std::to_string(line) +
                        ": a non-ASCII character (scenario files are ASCII text)");
  }
  if (auto breach = CheckTomlLimits(text)) {
    throw ScenarioError(name + ":" + std::to_string(breach->line) + ": " + breach->what);
  }
  toml::table table;
  try {
    table = toml::parse(text, name);
  } catch (const toml::parse_error& error) {
    throw ScenarioError(Place(name, error.source()) + ": " + std::string(error.description()));
  }
  ApplyTable(scenario_, sources_, table, "", name, Context{directory});
}

void ScenarioLoader::Set(const std::string& assignment) {
  const std::string place = "--set " + assignment;
  size_t equals = assignment.find('=');
  if (equals == std::string::npos || equals == 0) {
    throw ScenarioError(place + ": expected key=value");
  }
  if (assignment.find_first_of("\r\n") != std::string::npos) {
    throw ScenarioError("--set: \"" + assignment.substr(0, assignment.find_first_of("\r\n")) +
                        "...\" holds a line break (one key=value per --set)");
  }
  auto trim = [](std::string s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::string key = trim(assignment.substr(0, equals));
  std::string value = trim(assignment.substr(equals + 1));

  // The value as TOML; failing that, a bare word is a string and [a, b] a list of bare words.
  toml::table holder;
  if (auto breach = CheckTomlLimits("v = " + value)) {
    throw ScenarioError(place + ": " + key + ": " + breach->what);
  }
  try {
    holder = toml::parse("v = " + value);
  } catch (const toml::parse_error&) {
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
      toml::array list;
      std::stringstream items(value.substr(1, value.size() - 2));
      std::string item;
      while (std::getline(items, item, ',')) {
        item = trim(item);
        if (!item.empty()) list.push_back(item);
      }
      holder.insert("v", std::move(list));
    } else {
      holder.insert("v", value);
    }
  }
  const toml::node& node = *holder.get("v");
  Context ctx{"."};

  const Field* field = FindField(key);
  std::string subkey;
  if (!field) {
    size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
      const Field* map = FindField(key.substr(0, dot));
      if (map && map->set_entry) {
        field = map;
        subkey = key.substr(dot + 1);
      }
    }
  }
  if (!field) throw ScenarioError(place + ": " + key + ": unknown key");
  try {
    if (subkey.empty()) {
      field->set(scenario_, node, ctx);
    } else {
      field->set_entry(scenario_, subkey, node, ctx);
    }
  } catch (const Problem& problem) {
    throw ScenarioError(ErrorText(place, field->key, problem));
  }
  sources_.Note(subkey.empty() ? field->key : field->key + "." + NormalizedEntry(subkey), place);
}

const sim::Scenario& ScenarioLoader::Finish() {
  const auto& setup = scenario_.setup;
  size_t record_size = setup.size;
  if (setup.present && !setup.file.empty()) {
    std::error_code error;
    auto size = std::filesystem::file_size(setup.file, error);
    if (error) {
      throw ScenarioError(sources_.Where("setup.file") + ": setup.file: cannot read \"" +
                          setup.file + "\": " + error.message());
    }
    bool efivarfs = std::filesystem::path(setup.file).filename().string().rfind("Setup-", 0) == 0;
    if (efivarfs && size < 4) {
      throw ScenarioError(sources_.Where("setup.file") + ": setup.file: \"" + setup.file +
                          "\" is an efivarfs file shorter than its 4 attribute bytes");
    }
    record_size = efivarfs ? size - 4 : size;
    if (record_size > sim::VariableStore::kMaxVariableSize) {
      throw ScenarioError(sources_.Where("setup.file") +
                          ": setup.file: " + std::to_string(record_size) +
                          " bytes is more than the variable store holds (" +
                          std::to_string(sim::VariableStore::kMaxVariableSize) + ")");
    }
  }
  if (setup.present) {
    for (const auto& [offset, value] : setup.bytes) {
      if (offset >= record_size) {
        std::string key = "setup.bytes." + std::to_string(offset);
        throw ScenarioError(sources_.Where(key) + ": " + key + ": offset " +
                            std::to_string(offset) + " lies beyond the " +
                            std::to_string(record_size) + "-byte record");
      }
    }
  }
  return scenario_;
}

std::string ScenarioToToml(const sim::Scenario& scenario) {
  static const std::map<std::string, std::string> kSectionComments = {
      {"cpu", "Processor identity."},
      {"pci", "PCI identity read through the configuration window."},
      {"setup", "The \"Setup\" variable (the user's settings record)."},
      {"hwmon", "The hardware monitor at SMBus address 0x28: sensor values."},
      {"gpio", "The chipset's GPIO block."},
      {"mailbox", "Low-memory mailbox."},
      {"cmos", "CMOS contents before the boot."},
      {"devices", "SMBus devices and the host controller."},
      {"devices.settings", "The settings device at SMBus address 0x4E."},
      {"dxe",
       "The DXE phase: driver order and platform protocols (smbus_hc, smm_base,\n"
       "smm_sw_dispatch, smm_sx_dispatch, smm_access, registrar_a, registrar_b, codec_verb,\n"
       "config_item, settings_trigger, arrival_only, setup_action)."},
      {"codec", "What the codec verb protocol answers."},
      {"runtime", "After the boot."},
      {"faults", "Failures injected at the firmware services."},
  };
  std::string out =
      "# boardsim scenario: one board and one boot. Every key is optional; a missing key keeps\n"
      "# the value shown here (the board as shipped). Numbers may be written as decimal or hex,\n"
      "# as TOML integers or as strings (\"0x0A\").\n";
  std::string section;
  for (const auto& field : Fields()) {
    size_t dot = field.key.rfind('.');
    std::string field_section = field.key.substr(0, dot);
    if (field_section != section) {
      section = field_section;
      out += "\n";
      if (auto it = kSectionComments.find(section); it != kSectionComments.end()) {
        std::stringstream lines(it->second);
        for (std::string line; std::getline(lines, line);) out += "# " + line + "\n";
      }
      out += "[" + section + "]\n";
    }
    std::stringstream lines(field.comment);
    for (std::string line; std::getline(lines, line);) out += "# " + line + "\n";
    out += field.key.substr(dot + 1) + " = " + field.print(scenario) + "\n";
  }
  return out;
}

}  // namespace boardsim
