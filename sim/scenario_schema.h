// The scenario's keys, each described once: its dotted name, where it lands in Scenario, the values
// it takes, a comment and an example. Reading a scenario file or a --set override, the JSON form in
// both directions and the printed default scenario are walks over this one table; a value is
// checked by the key that takes it, whichever form it came in. The defaults are those of Scenario
// itself (DefaultScenario()).
#ifndef BOARD_SIM_SCENARIO_SCHEMA_H_
#define BOARD_SIM_SCENARIO_SCHEMA_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/scenario.h"

namespace sim {

// A value as a scenario source holds it. Each form (TOML, JSON) converts its own tree to this and
// back; the keys take and give nothing else.
struct ScenarioValue {
  enum class Kind { kFlag, kInteger, kString, kList, kTable, kOther };
  using Entry = std::pair<ScenarioValue, ScenarioValue>;

  Kind kind = Kind::kOther;
  bool flag = false;
  bool negative = false;  // an integer as sign and magnitude: all of int64 and uint64 fit
  uint64_t magnitude = 0;
  // kString: the text. kInteger: the number as written, for messages. kOther: what it is ("a
  // floating-point number").
  std::string text;
  std::vector<ScenarioValue> items;  // kList
  // kTable, in the source's order. A key is a kString as read; a written map key is a kInteger,
  // which each form spells its own way (hex or decimal).
  std::vector<Entry> entries;
  int line = 0;  // the source's line, 0 where the source has none

  // How a written integer reads best; the JSON form ignores these.
  bool hex = false;
  int digits = 0;     // hex digits at least
  std::string label;  // a name that stands for the number ("EFI_NOT_FOUND")

  static ScenarioValue Flag(bool value);
  static ScenarioValue Signed(int64_t value);
  static ScenarioValue Unsigned(uint64_t value, bool hex = false, int digits = 0);
  static ScenarioValue String(std::string text);
  static ScenarioValue List(std::vector<ScenarioValue> items = {});
  static ScenarioValue Table(std::vector<Entry> entries = {});
  static ScenarioValue Other(std::string what, int line = 0);
};

// "a table", "a list", "an integer", ... for messages.
std::string ScenarioTypeName(const ScenarioValue& value);

// A number written as text: decimal or 0x-prefixed hex, an optional sign, '_' between digits.
std::optional<ScenarioValue> ParseScenarioNumber(std::string_view text);

// "EFI_NOT_FOUND" (or a number) as a status in its 64-bit form; nullopt when unknown.
std::optional<uint64_t> ParseStatus(std::string_view text);

// A value a key refuses: the key (for a key's own check, the element or entry at fault below it,
// "1" or "0x50.status"), what is wrong, and the line of the value at fault (0 when not known).
struct ScenarioProblem {
  std::string key;
  std::string what;
  int line = 0;
};

struct ScenarioReadContext {
  // Where relative file names start; empty: file names are taken as they are.
  std::string directory;
};

struct ScenarioKey {
  enum class Shape { kScalar, kList, kMap };

  std::string name;     // dotted path, "cpu.platform_id"
  std::string comment;  // printed above the key; may hold several lines
  std::string example;  // a value other than the default, as TOML text
  Shape shape = Shape::kScalar;
  // Replaces the key's value in the scenario; throws ScenarioProblem.
  std::function<void(Scenario&, const ScenarioValue&, const ScenarioReadContext&)> read;
  // Maps only: sets one entry, keeping the others.
  std::function<void(Scenario&, const std::string& entry, const ScenarioValue&)> read_entry;
  std::function<ScenarioValue(const Scenario&)> write;
};

// Every key, in the order the printed scenario shows them.
const std::vector<ScenarioKey>& ScenarioKeys();
const ScenarioKey* FindScenarioKey(std::string_view name);
// True for a path that holds keys ("devices", "devices.settings").
bool IsScenarioSection(std::string_view path);
// A section's comment for the printed scenario; empty when it has none.
std::string ScenarioSectionComment(std::string_view section);

// A map entry's key the way sources are noted under ("0xD2" -> "210").
std::string NormalizedEntry(const std::string& entry);

// Applies a table of sections and keys to the scenario. `noted` hears of every key set and every
// entry of a map key set, with its line. Throws ScenarioProblem with the full key.
void ApplyScenarioTable(Scenario& scenario, const ScenarioValue& table,
                        const ScenarioReadContext& context,
                        const std::function<void(const std::string& key, int line)>& noted = {});

}  // namespace sim

#endif  // BOARD_SIM_SCENARIO_SCHEMA_H_
