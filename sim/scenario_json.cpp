/*
 * Converts between nlohmann::json and the ScenarioValue tree, so JSON passes through the same key
 * table and checks as scenario files. ScenarioToJson asks each key to write its value and places
 * the result at a JSON pointer made from the key's dotted name. ScenarioFromJson converts the
 * whole document with ValueOf and applies it over the default scenario.
 */
#include "sim/scenario_json.h"

#include <stdexcept>
#include <string>

#include "sim/scenario_schema.h"

namespace sim {
namespace {

using nlohmann::json;
using Kind = ScenarioValue::Kind;

// The form has no nesting deeper than a list of tables; deeper values are kept as "too deep".
constexpr int kMaxDepth = 8;

ScenarioValue ValueOf(const json& j, int depth = 0) {
  if (depth > kMaxDepth) return ScenarioValue::Other("a value nested too deeply");
  if (j.is_boolean()) return ScenarioValue::Flag(j.get<bool>());
  // Tested before the signed case because nlohmann reports unsigned values as is_number_integer
  // too; non-negative numbers thus keep the full range up to 2^64-1.
  if (j.is_number_unsigned()) return ScenarioValue::Unsigned(j.get<uint64_t>());
  if (j.is_number_integer()) return ScenarioValue::Signed(j.get<int64_t>());
  if (j.is_string()) return ScenarioValue::String(j.get<std::string>());
  if (j.is_array()) {
    ScenarioValue list = ScenarioValue::List();
    for (const auto& item : j) list.items.push_back(ValueOf(item, depth + 1));
    return list;
  }
  if (j.is_object()) {
    ScenarioValue table = ScenarioValue::Table();
    for (const auto& [key, item] : j.items()) {
      table.entries.emplace_back(ScenarioValue::String(key), ValueOf(item, depth + 1));
    }
    return table;
  }
  return ScenarioValue::Other(j.is_number_float() ? "a floating-point number" : "null");
}

json JsonOf(const ScenarioValue& v) {
  switch (v.kind) {
    case Kind::kFlag:
      return v.flag;
    case Kind::kInteger:
      // Written as -(magnitude-1)-1 so a magnitude of 2^63 gives INT64_MIN without overflowing
      // int64_t.
      if (v.negative) return -static_cast<int64_t>(v.magnitude - 1) - 1;
      return v.magnitude;
    case Kind::kString:
      return v.text;
    case Kind::kList: {
      json out = json::array();
      for (const auto& item : v.items) out.push_back(JsonOf(item));
      return out;
    }
    case Kind::kTable: {
      // Map keys in decimal: the form is read by programs, not people.
      json out = json::object();
      for (const auto& [k, item] : v.entries) {
        // An integer key is written as its magnitude, so a key written 0x0A comes out as "10"; a
        // string key keeps its text.
        out[k.kind == Kind::kInteger ? std::to_string(k.magnitude) : k.text] = JsonOf(item);
      }
      return out;
    }
    case Kind::kOther:
      break;
  }
  return nullptr;
}

}  // namespace

json ScenarioToJson(const Scenario& s) {
  json j = json::object();
  for (const auto& key : ScenarioKeys()) {
    std::string pointer = "/" + key.name;
    // "devices.settings.registers" becomes "/devices/settings/registers"; assigning through the
    // pointer creates the intermediate objects.
    for (char& c : pointer) c = c == '.' ? '/' : c;
    j[json::json_pointer(pointer)] = JsonOf(key.write(s));
  }
  return j;
}

Scenario ScenarioFromJson(const json& j) {
  Scenario s = DefaultScenario();
  try {
    ApplyScenarioTable(s, ValueOf(j), ScenarioReadContext{});
  } catch (const ScenarioProblem& problem) {
    // The key is the full dotted path collected while unwinding, such as "setup.bytes.209"; the
    // problem's line number is not carried over.
    throw std::invalid_argument("scenario JSON: " + problem.key + ": " + problem.what);
  }
  return s;
}

}  // namespace sim
