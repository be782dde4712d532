/*
 * Moves scenario settings between a ScenarioValue tree and the fields of Scenario, with one
 * ScenarioKey per setting. Builders such as Number, NumberMap and FaultRules give each key a read
 * closure that checks a value and stores it, and a write closure that turns the field back into a
 * value with its number format. The checking helpers throw ScenarioProblem with an empty key;
 * ForElement and ApplySection prefix element and path names while it unwinds, so the message ends
 * up naming the full dotted path. ApplyScenarioTable walks a table recursively, matching dotted
 * paths against the key list, descending into sections and refusing anything else.
 */
#include "sim/scenario_schema.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <type_traits>

#include "sim/core/faults.h"
#include "sim/core/machine.h"
#include "sim/vars/variable_store.h"

namespace sim {

using Kind = ScenarioValue::Kind;

ScenarioValue ScenarioValue::Flag(bool value) {
  ScenarioValue v;
  v.kind = Kind::kFlag;
  v.flag = value;
  return v;
}

ScenarioValue ScenarioValue::Signed(int64_t value) {
  ScenarioValue v;
  v.kind = Kind::kInteger;
  v.negative = value < 0;
  // Subtracting from zero in unsigned arithmetic yields the absolute value even for INT64_MIN: -5
  // is cast to 2^64-5, and 0 minus that is 5.
  v.magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  v.text = std::to_string(value);
  return v;
}

// hex and digits only record how the number should be printed; text is always the decimal form.
ScenarioValue ScenarioValue::Unsigned(uint64_t value, bool hex, int digits) {
  ScenarioValue v;
  v.kind = Kind::kInteger;
  v.magnitude = value;
  v.text = std::to_string(value);
  v.hex = hex;
  v.digits = digits;
  return v;
}

ScenarioValue ScenarioValue::String(std::string text) {
  ScenarioValue v;
  v.kind = Kind::kString;
  v.text = std::move(text);
  return v;
}

ScenarioValue ScenarioValue::List(std::vector<ScenarioValue> items) {
  ScenarioValue v;
  v.kind = Kind::kList;
  v.items = std::move(items);
  return v;
}

ScenarioValue ScenarioValue::Table(std::vector<Entry> entries) {
  ScenarioValue v;
  v.kind = Kind::kTable;
  v.entries = std::move(entries);
  return v;
}

// The description in text becomes the type name in messages, as ScenarioTypeName shows.
ScenarioValue ScenarioValue::Other(std::string what, int line) {
  ScenarioValue v;
  v.text = std::move(what);
  v.line = line;
  return v;
}

std::string ScenarioTypeName(const ScenarioValue& value) {
  switch (value.kind) {
    case Kind::kTable:
      return "a table";
    case Kind::kList:
      return "a list";
    case Kind::kString:
      return "a string";
    case Kind::kInteger:
      return "an integer";
    case Kind::kFlag:
      return "true/false";
    case Kind::kOther:
      break;
  }
  // For a kOther value the description passed to Other is used, such as "null" or "a value nested
  // too deeply".
  return value.text;
}

// Accepts an optional sign, a 0x or 0X prefix and underscores after a digit; a value over 2^64-1
// is refused. The result keeps the original text for messages. For example, "-0x1_F" gives
// negative with magnitude 31.
std::optional<ScenarioValue> ParseScenarioNumber(std::string_view text) {
  ScenarioValue out = ScenarioValue::Unsigned(0);
  out.text = std::string(text);
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    out.negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // The prefix is taken only with at least one character after it, so "0x" alone stays decimal and
  // fails on the 'x'.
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
    // value*base+digit stays within 64 bits exactly when value <= (UINT64_MAX-digit)/base;
    // "18446744073709551616" fails here.
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
    any_digit = true;
  }
  // Empty digits, as in "" or "+", leave any_digit false; back() is reached only when a digit was
  // seen, and a trailing "1_" is refused.
  if (!any_digit || digits.back() == '_') return std::nullopt;
  out.magnitude = value;
  // "-0" counts as non-negative, so checks that refuse negatives accept it.
  if (value == 0) out.negative = false;
  return out;
}

std::optional<uint64_t> ParseStatus(std::string_view text) {
  if (text == "EFI_SUCCESS") return 0;
  // Names are found by scanning the error codes 1 to 63 with the top bit set and comparing each
  // with StatusName, so only those codes and EFI_SUCCESS can be named; code 3, for instance, is
  // 0x8000000000000003.
  if (text.rfind("EFI_", 0) == 0) {
    for (uint64_t code = 1; code < 64; code++) {
      uint64_t status = (uint64_t{1} << 63) | code;
      if (StatusName(status) == text) return status;
    }
    return std::nullopt;
  }
  // Anything not starting with "EFI_" must be a non-negative number.
  auto parsed = ParseScenarioNumber(text);
  if (!parsed || parsed->negative) return std::nullopt;
  return parsed->magnitude;
}

// Map entries are reported in decimal however they were written: "0x10" becomes "16". Text that is
// no number, or is negative, comes back unchanged.
std::string NormalizedEntry(const std::string& entry) {
  auto parsed = ParseScenarioNumber(entry);
  return parsed && !parsed->negative ? std::to_string(parsed->magnitude) : entry;
}

namespace {

// --- what the keys share: reading values and checking numbers ---

// How a number is written in messages and in the printed scenario.
struct Format {
  bool hex = false;
  // Zero-padding width of the hex digits; 0 means no padding.
  int digits = 0;
};
constexpr Format kDec{false, 0};
constexpr Format kHex{true, 0};
constexpr Format kHex2{true, 2};
constexpr Format kHex3{true, 3};
constexpr Format kHex4{true, 4};
constexpr Format kHex8{true, 8};

// Key and line are left empty so ForElement and ApplySection fill them in as the problem unwinds.
ScenarioProblem Problem(std::string what) { return ScenarioProblem{"", std::move(what), 0}; }

// With kHex2, 5 prints as "0x05"; with kHex it prints as "0x5". 32 bytes hold "0x" plus 16 hex
// digits.
std::string FormatNumber(uint64_t value, Format format) {
  char text[32];
  if (format.hex) {
    std::snprintf(text, sizeof(text), "0x%0*llX", format.digits,
                  static_cast<unsigned long long>(value));
  } else {
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  }
  return text;
}

// min is signed so a negative lower bound prints in decimal form as "-128 to 255".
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

// An integer, or a string holding one.
ScenarioValue ReadInteger(const ScenarioValue& value) {
  if (value.kind == Kind::kInteger) return value;
  if (value.kind == Kind::kString) {
    if (auto parsed = ParseScenarioNumber(value.text)) return *parsed;
    throw Problem("\"" + value.text + "\" is not a number");
  }
  throw Problem("expected a number, found " + ScenarioTypeName(value));
}

// A negative value fits when its magnitude is at most -min, computed as -(min+1)+1 so that min =
// INT64_MIN does not overflow. With min -128 the limit is 128: -128 fits, -129 does not.
int64_t CheckedSigned(const ScenarioValue& v, int64_t min, uint64_t max, bool hex) {
  bool fits;
  if (v.negative) {
    fits = min < 0 && v.magnitude <= static_cast<uint64_t>(-(min + 1)) + 1;
  } else {
    // For a positive min the lower bound applies only to non-negative values, since a negative one
    // already failed.
    fits = v.magnitude <= max && (min <= 0 || v.magnitude >= static_cast<uint64_t>(min));
  }
  if (!fits) throw Problem(v.text + " is out of range (" + RangeText(min, max, hex) + ")");
  return v.negative ? -static_cast<int64_t>(v.magnitude - 1) - 1
                    : static_cast<int64_t>(v.magnitude);
}

// Any negative value is refused, even when min is 0.
uint64_t CheckedUnsigned(const ScenarioValue& v, uint64_t min, uint64_t max, bool hex) {
  if (v.negative || v.magnitude < min || v.magnitude > max) {
    throw Problem(v.text + " is out of range (" + RangeText(static_cast<int64_t>(min), max, hex) +
                  ")");
  }
  return v.magnitude;
}

// The As helpers return a reference into their argument, so the argument must outlive the result.
const ScenarioValue& AsTable(const ScenarioValue& value) {
  if (value.kind != Kind::kTable)
    throw Problem("expected a table, found " + ScenarioTypeName(value));
  return value;
}

const ScenarioValue& AsList(const ScenarioValue& value) {
  if (value.kind != Kind::kList) throw Problem("expected a list, found " + ScenarioTypeName(value));
  return value;
}

const std::string& AsString(const ScenarioValue& value) {
  if (value.kind != Kind::kString) {
    throw Problem("expected a string, found " + ScenarioTypeName(value));
  }
  return value.text;
}

// Runs `body` for one element or entry, naming it (and its line) in a problem it raises.
template <typename Body>
void ForElement(const std::string& subkey, const ScenarioValue& element, Body body) {
  try {
    body();
  } catch (ScenarioProblem& problem) {
    problem.key = problem.key.empty() ? subkey : subkey + "." + problem.key;
    if (problem.line == 0) problem.line = element.line;
    throw;
  }
}

// Which numbers the keys of a map (or the members of a set) may be.
struct KeyRule {
  std::string what;  // "offset", "GPIO register", for messages
  uint64_t min = 0;
  uint64_t max = 0;
  Format format;
  // When not empty, min and max are never consulted.
  std::vector<uint64_t> allowed = {};  // when not empty, the only numbers accepted
};

// An allowed list is checked before the range; GPIO register "0x481", for example, fails with the
// allowed registers listed in the rule's format.
uint64_t CheckKey(const std::string& text, const KeyRule& rule) {
  auto parsed = ParseScenarioNumber(text);
  if (!parsed || parsed->negative) throw Problem(rule.what + " \"" + text + "\" is not a number");
  uint64_t k = parsed->magnitude;
  if (!rule.allowed.empty()) {
    for (uint64_t a : rule.allowed) {
      if (a == k) return k;
    }
    std::string list;
    for (uint64_t a : rule.allowed)
      list += (list.empty() ? "" : ", ") + FormatNumber(a, rule.format);
    throw Problem(rule.what + " " + text + " is not one of " + list);
  }
  if (k < rule.min || k > rule.max) {
    throw Problem(rule.what + " " + text + " is out of range (" +
                  RangeText(static_cast<int64_t>(rule.min), rule.max, rule.format.hex) + ")");
  }
  return k;
}

using NameCheck = std::function<void(const std::string&)>;

// The names are captured by value, so the check stays valid after the vector passed in is gone.
NameCheck OneOf(std::vector<std::string> allowed, std::string what) {
  return [allowed = std::move(allowed), what = std::move(what)](const std::string& name) {
    for (const auto& a : allowed) {
      if (a == name) return;
    }
    std::string list;
    for (const auto& a : allowed) list += (list.empty() ? "" : ", ") + a;
    throw Problem("unknown " + what + " \"" + name + "\" (known: " + list + ")");
  };
}

// --- the kinds of key; `get` reaches the key's place in a Scenario ---

ScenarioKey Key(const char* name, ScenarioKey::Shape shape, std::string example,
                std::string comment) {
  // read, read_entry and write are left empty; each builder below fills in the ones its shape
  // uses.
  ScenarioKey key;
  key.name = name;
  key.shape = shape;
  key.example = std::move(example);
  key.comment = std::move(comment);
  return key;
}

// A number within [min, max].
template <typename T, typename Get>
ScenarioKey Number(const char* name, Get get, int64_t min, uint64_t max, Format format,
                   std::string example, std::string comment) {
  // T is the field's type; the value is range-checked before it is cast to T, and for an unsigned
  // T the signed min is cast to uint64_t.
  ScenarioKey key = Key(name, ScenarioKey::Shape::kScalar, std::move(example), std::move(comment));
  key.read = [get, min, max, format](Scenario& s, const ScenarioValue& value,
                                     const ScenarioReadContext&) {
    ScenarioValue v = ReadInteger(value);
    if constexpr (std::is_signed_v<T>) {
      get(s) = static_cast<T>(CheckedSigned(v, min, max, format.hex));
    } else {
      get(s) = static_cast<T>(CheckedUnsigned(v, static_cast<uint64_t>(min), max, format.hex));
    }
  };
  key.write = [get, format](const Scenario& s) {
    T value = get(s);
    if constexpr (std::is_signed_v<T>) {
      // A negative signed field is written through Signed so it prints with its sign; every other
      // value is written with the key's format.
      if (value < 0) return ScenarioValue::Signed(value);
    }
    return ScenarioValue::Unsigned(static_cast<uint64_t>(value), format.hex, format.digits);
  };
  return key;
}

template <typename Get>
ScenarioKey Flag(const char* name, Get get, std::string example, std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kScalar, std::move(example), std::move(comment));
  key.read = [get](Scenario& s, const ScenarioValue& value, const ScenarioReadContext&) {
    // Only a real boolean is accepted; the string "true" or the number 1 is refused.
    if (value.kind != Kind::kFlag) {
      throw Problem("expected true or false, found " + ScenarioTypeName(value));
    }
    get(s) = value.flag;
  };
  key.write = [get](const Scenario& s) { return ScenarioValue::Flag(get(s)); };
  return key;
}

// A file name; a relative one is taken from the directory of the scenario file that names it.
template <typename Get>
ScenarioKey FileName(const char* name, Get get, std::string example, std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kScalar, std::move(example), std::move(comment));
  key.read = [get](Scenario& s, const ScenarioValue& value, const ScenarioReadContext& context) {
    std::string path = AsString(value);
    // A NUL in the name is refused with the name shown escaped.
    if (size_t nul = path.find('\0'); nul != std::string::npos) {
      // The system would take the name up to the NUL: another file than the one written.
      std::string shown;
      for (char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned char>(c));
          shown += escaped;
        } else {
          shown += c;
        }
      }
      throw ScenarioProblem{"", "the file name \"" + shown + "\" holds a NUL character"};
    }
    // An empty name is kept as it is, and a relative name is kept unchanged when the context has
    // no directory; otherwise it is joined to the directory and normalized.
    if (!path.empty() && !context.directory.empty() && std::filesystem::path(path).is_relative()) {
      path = (std::filesystem::path(context.directory) / path).lexically_normal().string();
    }
    get(s) = path;
  };
  key.write = [get](const Scenario& s) { return ScenarioValue::String(get(s)); };
  return key;
}

// A list of names, each checked by `check`.
template <typename Get>
ScenarioKey Names(const char* name, Get get, NameCheck check, std::string example,
                  std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kList, std::move(example), std::move(comment));
  // The field is assigned only after every element has passed, so a bad element leaves the earlier
  // list in place.
  key.read = [get, check](Scenario& s, const ScenarioValue& value, const ScenarioReadContext&) {
    std::vector<std::string> names;
    for (const ScenarioValue& item : AsList(value).items) {
      // names.size() is the element's index, as each element that passes adds exactly one name.
      ForElement(std::to_string(names.size()), item, [&] {
        const std::string& text = AsString(item);
        check(text);
        names.push_back(text);
      });
    }
    get(s) = std::move(names);
  };
  key.write = [get](const Scenario& s) {
    ScenarioValue list = ScenarioValue::List();
    for (const auto& text : get(s)) list.items.push_back(ScenarioValue::String(text));
    return list;
  };
  return key;
}

// A set of numbers, each one that `rule` allows.
template <typename Get>
ScenarioKey NumberSet(const char* name, Get get, KeyRule rule, std::string example,
                      std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kList, std::move(example), std::move(comment));
  using T = typename std::remove_reference_t<decltype(get(std::declval<Scenario&>()))>::value_type;
  key.read = [get, rule](Scenario& s, const ScenarioValue& value, const ScenarioReadContext&) {
    std::set<T> members;
    size_t index = 0;
    for (const ScenarioValue& item : AsList(value).items) {
      ForElement(std::to_string(index++), item, [&] {
        ScenarioValue v = ReadInteger(item);
        // A negative member gets its own message before CheckKey, which sees only the magnitude.
        if (v.negative) throw Problem(rule.what + " " + v.text + " is negative");
        // The magnitude is reformatted in the rule's format, so CheckKey's message shows it as
        // 0x4F however it was written; a repeated member collapses into one in the set.
        members.insert(static_cast<T>(CheckKey(FormatNumber(v.magnitude, rule.format), rule)));
      });
    }
    get(s) = std::move(members);
  };
  key.write = [get, rule](const Scenario& s) {
    ScenarioValue list = ScenarioValue::List();
    // Members come out in ascending order, the set's order.
    for (T member : get(s)) {
      list.items.push_back(ScenarioValue::Unsigned(member, rule.format.hex, rule.format.digits));
    }
    return list;
  };
  return key;
}

// A table of number = number, its keys as `rule` allows and its values from 0 to value_max. One
// entry written two ways ("0x10" and "16") is refused: either would silently win.
template <typename Get>
ScenarioKey NumberMap(const char* name, Get get, KeyRule rule, uint64_t value_max,
                      Format value_format, std::string example, std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kMap, std::move(example), std::move(comment));
  using Map = std::remove_reference_t<decltype(get(std::declval<Scenario&>()))>;
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  // Also stored on the key, so a caller can set a single entry by its written name without
  // replacing the map.
  key.read_entry = [get, rule, value_max, value_format](Scenario& s, const std::string& entry,
                                                        const ScenarioValue& value) {
    ForElement(entry, value, [&] {
      // Both key and value are range-checked before the casts, with values limited to 0 to
      // value_max.
      K k = static_cast<K>(CheckKey(entry, rule));
      V v = static_cast<V>(CheckedUnsigned(ReadInteger(value), 0, value_max, value_format.hex));
      get(s)[k] = v;
    });
  };
  key.read = [get, read_entry = key.read_entry](Scenario& s, const ScenarioValue& value,
                                                const ScenarioReadContext&) {
    get(s).clear();
    std::map<uint64_t, std::string> seen;
    for (const auto& [k, v] : AsTable(value).entries) {
      // Only entries that parse as non-negative numbers are checked for duplicates; any other
      // entry fails in CheckKey inside read_entry.
      if (auto parsed = ParseScenarioNumber(k.text); parsed && !parsed->negative) {
        // "0x10" and "16" both give 16, so the second is refused with its own text as the key and
        // the first spelling named in the message.
        auto [first, fresh] = seen.emplace(parsed->magnitude, k.text);
        if (!fresh) {
          throw ScenarioProblem{
              k.text, "the same entry as \"" + first->second + "\", written twice", v.line};
        }
      }
      read_entry(s, k.text, v);
    }
  };
  key.write = [get, rule, value_format](const Scenario& s) {
    ScenarioValue table = ScenarioValue::Table();
    // Entries come out in the map's key order, each written in its rule's format.
    for (const auto& [k, v] : get(s)) {
      table.entries.emplace_back(ScenarioValue::Unsigned(k, rule.format.hex, rule.format.digits),
                                 ScenarioValue::Unsigned(v, value_format.hex, value_format.digits));
    }
    return table;
  };
  return key;
}

std::string StatusLabel(uint64_t status) {
  std::string name = StatusName(status);
  // A name without the "EFI_" prefix gives an empty label, so StatusText falls back to hex.
  return name.rfind("EFI_", 0) == 0 ? name : "";
}

std::string StatusText(uint64_t status) {
  std::string label = StatusLabel(status);
  return label.empty() ? FormatNumber(status, kHex) : label;
}

// Service failures: a list of { service, nth, status } that FaultRuleProblem accepts.
template <typename Get>
ScenarioKey FaultRules(const char* name, Get get, std::string example, std::string comment) {
  ScenarioKey key = Key(name, ScenarioKey::Shape::kList, std::move(example), std::move(comment));
  // Each item is a table with only service, nth and status; service and status are required, nth
  // is optional.
  key.read = [get](Scenario& s, const ScenarioValue& value, const ScenarioReadContext&) {
    std::vector<FaultRule> rules;
    for (const ScenarioValue& item : AsList(value).items) {
      ForElement(std::to_string(rules.size()), item, [&] {
        FaultRule rule;
        bool has_service = false, has_status = false;
        // A field given twice keeps the last value read.
        for (const auto& entry : AsTable(item).entries) {
          const std::string& field = entry.first.text;
          const ScenarioValue& v = entry.second;
          ForElement(field, v, [&] {
            if (field == "service") {
              rule.service = AsString(v);
              if (rule.service.empty()) throw Problem("the service name is empty");
              has_service = true;
            } else if (field == "nth") {
              rule.nth =
                  static_cast<uint32_t>(CheckedUnsigned(ReadInteger(v), 0, UINT32_MAX, false));
            } else if (field == "status") {
              std::optional<uint64_t> status;
              // A string is read as a status name or a number; anything else must be a number in
              // the full 64-bit range.
              if (v.kind == Kind::kString) {
                status = ParseStatus(v.text);
                if (!status) throw Problem("\"" + v.text + "\" is not a status");
              } else {
                status = CheckedUnsigned(ReadInteger(v), 0, UINT64_MAX, true);
              }
              rule.status = *status;
              has_status = true;
            } else {
              throw Problem("unknown key (known: service, nth, status)");
            }
          });
        }
        if (!has_service) throw Problem("a rule needs a service");
        if (!has_status) throw Problem("a rule needs a status");
        // FaultRuleProblem returns a message when the rule is refused.
        if (auto problem = FaultRuleProblem(rule)) {
          throw Problem("rule for \"" + rule.service + "\" with status " + StatusText(rule.status) +
                        ": " + *problem);
        }
        rules.push_back(rule);
      });
    }
    get(s) = std::move(rules);
  };
  key.write = [get](const Scenario& s) {
    ScenarioValue list = ScenarioValue::List();
    for (const auto& rule : get(s)) {
      // The status is written in hex, with the name as a label when StatusName gives one that
      // starts with "EFI_".
      ScenarioValue status = ScenarioValue::Unsigned(rule.status, true);
      status.label = StatusLabel(rule.status);
      list.items.push_back(ScenarioValue::Table({
          {ScenarioValue::String("service"), ScenarioValue::String(rule.service)},
          {ScenarioValue::String("nth"), ScenarioValue::Unsigned(rule.nth)},
          {ScenarioValue::String("status"), std::move(status)},
      }));
    }
    return list;
  };
  return key;
}

// An event is one of four fixed names or "smi:" followed by a number from 0 to 0xFF; "smi:0x77"
// passes, "smi:0x100" and "smi:" do not.
void CheckEvent(const std::string& event) {
  if (event == "s3" || event == "legacy_boot" || event == "smbus_take" || event == "smbus_release")
    return;
  if (event.rfind("smi:", 0) == 0) {
    auto value = ParseScenarioNumber(event.substr(4));
    if (value && !value->negative && value->magnitude <= 0xFF) return;
    throw Problem("\"" + event + "\": the software-SMI command must be a number from 0 to 0xFF");
  }
  throw Problem("unknown event \"" + event +
                "\" (known: smi:0xNN, s3, legacy_boot, smbus_take, smbus_release)");
}

// The only numbers devices.absent and gpio.registers accept.
constexpr uint64_t kBoardDevices[] = {0x21, 0x28, 0x4E, 0x4F, 0x69};
constexpr uint64_t kGpioRegisters[] = {0x480, 0x484, 0x48C, 0x4AC, 0x4B0, 0x4B4, 0x4B8,
                                       0x4C0, 0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8};

// clang-format off
// The key's dotted name and its place in Scenario, when both are spelled the same...
#define AT(path) #path, [](auto& s) -> auto& { return s.path; }
// ...and when they are not.
#define AT_NAMED(name, path) name, [](auto& s) -> auto& { return s.path; }
// clang-format on

constexpr uint32_t kMaxSetup = VariableStore::kMaxVariableSize;

// Built once on first use as a function-local static; the vector's order is the order in which
// ScenarioToJson writes keys and in which FindScenarioKey searches them.
const std::vector<ScenarioKey>& Keys() {
  static const std::vector<ScenarioKey> keys = [] {
    const std::vector<std::string> protocols = {
        kProtocolSmbusHc,         kProtocolSmmBase,     kProtocolSmmSwDispatch,
        kProtocolSmmSxDispatch,   kProtocolSmmAccess,   kProtocolRegistrarA,
        kProtocolRegistrarB,      kProtocolCodecVerb,   kProtocolConfigItem,
        kProtocolSettingsTrigger, kProtocolArrivalOnly, kProtocolSetupAction};
    // The protocol check accepts only the twelve protocol names listed above.
    const NameCheck protocol = OneOf(protocols, "protocol");
    const NameCheck driver = OneOf({"board_dxe", "smbus_sync_dxe", "hwmon_smm"}, "driver");
    // clang-format off
    return std::vector<ScenarioKey>{
      Number<uint8_t>(AT(cpu.platform_id), 0, 7, kDec, "2",
          "IA32_PLATFORM_ID bits 52:50; this board is 1."),
      Number<uint8_t>(AT(cpu.temperature_target), 0, 255, kDec, "90",
          "MSR_TEMPERATURE_TARGET bits 23:16, degrees Celsius."),
      Number<uint8_t>(AT(cpu.temperature_offset), 0, 255, kDec, "5",
          "MSR_TEMPERATURE_TARGET bits 15:8, degrees below the target."),

      Number<uint16_t>(AT(pci.host_bridge_device_id), 0, 0xFFFF, kHex4, "0x0108",
          "Device id of the host bridge (0:0.0); this board's low byte is 0x00."),
      Number<uint16_t>(AT(pci.lpc_device_id), 0, 0xFFFF, kHex4, "0x5A11",
          "Device id of the LPC bridge (0:31.0)."),
      Number<uint8_t>(AT(pci.lpc_revision_id), 0, 0xFF, kHex2, "0x06",
          "Revision id of the LPC bridge."),

      Flag(AT(setup.present), "false", "false: no \"Setup\" variable in the store."),
      Number<uint32_t>(AT(setup.size), 0, kMaxSetup, kDec, "250",
          "Bytes stored in the variable (the record is 309 bytes)."),
      Number<uint8_t>(AT(setup.fill), 0, 0xFF, kHex2, "0xFF",
          "Value of every byte not listed in `bytes`."),
      NumberMap(AT(setup.bytes), {"offset", 0, kMaxSetup - 1, kDec}, 0xFF, kDec,
          R"({ "209" = 1, "210" = 5 })", "Single bytes by decimal offset."),
      FileName(AT(setup.file), "\"Setup.bin\"",
          "A file holding the record: raw bytes, or an efivarfs file (name \"Setup-<guid>\": four\n"
          "attribute bytes, then the data). Relative to the scenario file. Empty: size/fill/bytes."),

      NumberMap(AT(hwmon.registers), {"register", 1, 0xFF, kHex2}, 0xFF, kHex2,
          R"({ "0x0A" = 0x80, "0x0F" = 0xC0 })",
          "Bank 0 registers of the hardware monitor (0x01 to 0xFF; 0x00 selects the bank), set after\n"
          "the physical values below."),
      // A voltage beyond a channel's full scale (1023 steps) would silently read as the full
      // scale: refused. A fan slower than the 13-bit count can time reads as stopped, as on the
      // board.
      Number<uint32_t>(AT(hwmon.vcore_mv), 0, 2046, kDec, "1100",
          "Processor core voltage, mV (V1: 2 mV steps, 0 to 2046)."),
      Number<uint32_t>(AT(hwmon.v3_3_mv), 0, 4092, kDec, "3200",
          "3.3 V rail, mV (V2: 4 mV steps, 0 to 4092)."),
      Number<uint32_t>(AT(hwmon.v12_mv), 0, 32736, kDec, "11500",
          "12 V rail, mV (V3: 32 mV steps, 0 to 32736)."),
      Number<uint32_t>(AT(hwmon.v4_mv), 0, 4092, kDec, "1800",
          "Memory rail, mV (V4: 4 mV steps, 0 to 4092)."),
      Number<uint32_t>(AT(hwmon.fan1_rpm), 0, 1350000, kDec, "0",
          "Fan 1 speed, rpm (0: stopped; below 165 reads as stopped)."),
      Number<uint32_t>(AT(hwmon.fan2_rpm), 0, 1350000, kDec, "3000",
          "Fan 2 speed, rpm (0: stopped; below 165 reads as stopped)."),
      Number<int32_t>(AT(hwmon.cpu_temp_c), -128, 255, kDec, "-5",
          "Processor temperature, whole degrees Celsius (-128 to 255)."),
      Number<int32_t>(AT(hwmon.board_temp_c), -128, 255, kDec, "90",
          "Board temperature, whole degrees Celsius (-128 to 255)."),

      NumberMap(AT(gpio.registers),
          {"GPIO register", 0, 0, kHex3, {std::begin(kGpioRegisters), std::end(kGpioRegisters)}},
          0xFFFFFFFF, kHex8, R"({ "0x480" = 0xFFFFFFFF })",
          "GPIO registers before PEI, by I/O port (0x480 ... 0x4E8)."),
      NumberMap(AT(gpio.inputs), {"GPIO", 0, 95, kDec}, 1, kDec, R"({ "48" = 1 })",
          "External pin levels by GPIO number (0 to 95: three banks of 32)."),

      NumberMap(AT(mailbox.bytes), {"mailbox address", 0x4C0, 0x4FF, kHex3}, 0xFF, kHex2,
          R"({ "0x4FC" = 3 })", "Low-memory mailbox bytes (0x4C0 to 0x4FF) before the boot."),

      NumberMap(AT(cmos.extended), {"CMOS index", 0x80, 0xFF, kHex2}, 0xFF, kHex2,
          R"({ "0xF6" = 1 })",
          "Extended CMOS bank (0x80 to 0xFF). 0xF6 = 1 asks for a push of Setup to the settings "
          "device."),
      NumberMap(AT(cmos.rtc), {"RTC register", 0, 0x7F, kHex2}, 0xFF, kHex2,
          R"({ "0x0B" = 0x02 })", "RTC registers (0x00 to 0x7F)."),

      NumberSet(AT(devices.absent),
          {"device address", 0, 0, kHex2, {std::begin(kBoardDevices), std::end(kBoardDevices)}},
          "[0x4F]",
          "SMBus devices (7-bit addresses) that do not answer: 0x21 aux, 0x28 hardware monitor,\n"
          "0x4E settings, 0x4F, 0x69 clock generator."),
      Flag(AT(devices.smbus_hang), "true",
          "true: the SMBus host controller never sets a status bit."),
      Number<uint32_t>(AT(devices.smbus_hz), 10000, 1000000, kDec, "400000",
          "SMBus clock, Hz (10 kHz to 1 MHz)."),
      NumberMap(AT_NAMED("devices.settings.registers", devices.settings_registers),
          {"register", 0, 0xFF, kHex2}, 0xFF, kHex2, R"({ "0x04" = 1 })",
          "Registers of the settings device (0x4E)."),

      Names(AT(dxe.load_order), driver, R"(["hwmon_smm", "board_dxe"])",
          "DXE drivers in the order the dispatcher starts them."),
      Names(AT(dxe.protocols_at_start), protocol, R"(["smbus_hc", "codec_verb"])",
          "Platform protocols installed before the first driver starts."),
      Names(AT(dxe.protocol_arrivals), protocol, R"(["settings_trigger", "settings_trigger"])",
          "Platform protocols installed one after another once the drivers have\n"
          "started (a name may appear more than once)."),

      Number<uint64_t>(AT(codec.query_status), 0, UINT64_MAX, kHex, "\"0x8000000000000003\"",
          "Status the codec protocol answers to the jack query (64-bit form)."),
      Number<uint32_t>(AT(codec.query_flags), 0, 0xFFFFFFFF, kHex2, "0x58",
          "Flag word of the jack query: bit 3 sends the second codec's table,\n"
          "bits 4-6 mark its pins 0x05-0x07 as jacks."),

      Flag(AT(runtime.legacy_boot), "true", "true: signal legacy boot after ready-to-boot."),
      Names(AT(runtime.events), CheckEvent, R"(["smi:0x77", "s3", "smi:0x88"])",
          "Run-time events after the boot, in order: \"smi:0x77\" (probe refresh),\n"
          "\"smi:0x88\" (12 V limits), any \"smi:0xNN\", \"s3\", \"legacy_boot\",\n"
          "\"smbus_take\" and \"smbus_release\" (an operating-system driver takes the SMBus\n"
          "controller's in-use flag by reading its status, and hands it back)."),

      Number<uint64_t>(AT(emulation.instruction_budget), 1, INT64_MAX, kDec, "1000000",
          "Instructions one call into an EFI image may execute, with every call nested in it; an\n"
          "image that runs past it stops the boot (--instruction-budget N sets it too)."),

      FaultRules(AT_NAMED("faults.rules", faults),
          R"([{ service = "CreateHob", nth = 2, status = "EFI_OUT_OF_RESOURCES" }])",
          "Injected service failures: fail call number `nth` (1 = the first; 0 = every call) of\n"
          "the named service with `status` (a name such as \"EFI_NOT_FOUND\" or a number)."),
    };
    // clang-format on
  }();
  // References into this vector stay valid for the rest of the program, which FindScenarioKey
  // relies on when it returns pointers.
  return keys;
}

#undef AT
#undef AT_NAMED

// std::less<> lets find take a string_view without building a std::string.
const std::map<std::string, std::string, std::less<>>& SectionComments() {
  static const std::map<std::string, std::string, std::less<>> comments = {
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
      {"emulation", "The EFI images under emulation (the host-built modules ignore it)."},
      {"faults", "Failures injected at the firmware services."},
  };
  return comments;
}

}  // namespace

const std::vector<ScenarioKey>& ScenarioKeys() { return Keys(); }

// A linear search for the full dotted name; nullptr when no key has it.
const ScenarioKey* FindScenarioKey(std::string_view name) {
  for (const auto& key : Keys()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// A path is a section when some key name continues it with a '.': "devices" and "devices.settings"
// are sections, "dev" is not, nor is a full key such as "cpu.platform_id".
bool IsScenarioSection(std::string_view path) {
  for (const auto& key : Keys()) {
    if (key.name.size() > path.size() && key.name.compare(0, path.size(), path) == 0 &&
        key.name[path.size()] == '.') {
      return true;
    }
  }
  return false;
}

std::string ScenarioSectionComment(std::string_view section) {
  auto it = SectionComments().find(section);
  // An empty string when the section has no comment.
  return it == SectionComments().end() ? std::string() : it->second;
}

namespace {

void ApplySection(Scenario& scenario, const ScenarioValue& table, const std::string& prefix,
                  const ScenarioReadContext& context,
                  const std::function<void(const std::string&, int)>& noted) {
  for (const auto& [k, value] : table.entries) {
    // A key reached through nested tables gets its full dotted path, such as
    // "devices.settings.registers" from a devices table holding a settings table.
    const std::string path = prefix.empty() ? k.text : prefix + "." + k.text;
    // A full key is matched before a section, so a table given to a map key goes to the key, not
    // into recursion.
    if (const ScenarioKey* key = FindScenarioKey(path)) {
      try {
        key->read(scenario, value, context);
      } catch (ScenarioProblem& problem) {
        // The path is prefixed to whatever names the key's read added, producing
        // "setup.bytes.209"; the value's line is used when the problem has none.
        problem.key = problem.key.empty() ? path : path + "." + problem.key;
        if (problem.line == 0) problem.line = value.line;
        throw;
      }
      // noted is called only after a successful read; for a map key each entry is reported as well
      // under its decimal name.
      if (noted) {
        noted(path, value.line);
        if (key->shape == ScenarioKey::Shape::kMap) {
          for (const auto& [entry, entry_value] : value.entries) {
            noted(path + "." + NormalizedEntry(entry.text), entry_value.line);
          }
        }
      }
    } else if (IsScenarioSection(path)) {
      // A section must be a table; a scalar given for one is refused with the section's path as
      // the key.
      if (value.kind != Kind::kTable) {
        throw ScenarioProblem{path, "expected a table, found " + ScenarioTypeName(value),
                              value.line};
      }
      ApplySection(scenario, value, path, context, noted);
    } else {
      // The unknown key is reported with its own line, not the line of its value.
      throw ScenarioProblem{path, "unknown key", k.line};
    }
  }
}

}  // namespace

// Keys absent from the table keep the values the scenario already holds, which is how
// ScenarioFromJson keeps defaults.
void ApplyScenarioTable(Scenario& scenario, const ScenarioValue& table,
                        const ScenarioReadContext& context,
                        const std::function<void(const std::string& key, int line)>& noted) {
  if (table.kind != Kind::kTable) {
    // "(top)" names the whole document, since no path exists yet.
    throw ScenarioProblem{"(top)", "expected a table, found " + ScenarioTypeName(table),
                          table.line};
  }
  ApplySection(scenario, table, "", context, noted);
}

}  // namespace sim
