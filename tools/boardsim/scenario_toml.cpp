/*
 * Reads scenarios onto a scenario that starts as the default, either as TOML text or one key at a
 * time as key=value, and writes a scenario back out as commented TOML. Text is screened for
 * non-ASCII bytes and TOML limits, parsed by toml++, turned by ValueOf into ScenarioValue trees
 * that carry line numbers, and handed to the sim scenario readers. Every key set is noted in
 * ScenarioSources with the file:line or --set text that set it. Finish runs the checks that span
 * several Setup keys and names both places from those notes, so it must come after every LoadFile,
 * LoadText and Set. ScenarioToToml walks the same key list to print each key's value, commenting
 * out the Setup keys that Finish would refuse.
 */
#include "tools/boardsim/scenario_toml.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "sim/core/input_file.h"
#include "sim/scenario_schema.h"
#include "sim/vars/variable_store.h"
#include "tools/boardsim/toml_limits.h"

namespace boardsim {
namespace {

using sim::ScenarioValue;
using Kind = ScenarioValue::Kind;

// No scenario key nests deeper than a list of tables; deeper structure is kept as "too deep" so
// that converting it costs nothing and the key that meets it says what it expected.
constexpr int kMaxDepth = 8;

// The TOML tree as the keys take it, each value with its line.
ScenarioValue ValueOf(const toml::node& node, int depth = 0) {
  // Taken before the branches so that every kind, even a value refused as too deep, reports the
  // line where it starts.
  const int line = static_cast<int>(node.source().begin.line);
  ScenarioValue out;
  // The root table is depth 0 and each list or table level adds one, so a value nine levels down
  // becomes an Other whose children are never visited.
  if (depth > kMaxDepth) {
    out = ScenarioValue::Other("a value nested too deeply");
  } else if (auto v = node.as_integer()) {
    out = ScenarioValue::Signed(v->get());
  } else if (auto v = node.as_string()) {
    out = ScenarioValue::String(v->get());
  } else if (auto v = node.as_boolean()) {
    out = ScenarioValue::Flag(v->get());
  } else if (auto v = node.as_array()) {
    out = ScenarioValue::List();
    for (const toml::node& item : *v) out.items.push_back(ValueOf(item, depth + 1));
  } else if (auto v = node.as_table()) {
    out = ScenarioValue::Table();
    for (auto&& [k, item] : *v) {
      ScenarioValue key = ScenarioValue::String(std::string(k.str()));
      // Each key keeps its own line as well as its value's, and the two can differ.
      key.line = static_cast<int>(k.source().begin.line);
      out.entries.emplace_back(std::move(key), ValueOf(item, depth + 1));
    }
  } else if (node.is_floating_point()) {
    out = ScenarioValue::Other("a floating-point number");
  } else {
    out = ScenarioValue::Other("a date or time");
  }
  out.line = line;
  return out;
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

// Negative values are always written in decimal; a non-negative one is written in hex zero-padded
// to v.digits when v.hex is set, so magnitude 10 with 2 digits gives "0x0A", and in decimal
// otherwise.
std::string IntegerText(const ScenarioValue& v) {
  if (v.negative) return std::string("-").append(std::to_string(v.magnitude));
  char text[32];
  if (v.hex) {
    std::snprintf(text, sizeof(text), "0x%0*llX", v.digits,
                  static_cast<unsigned long long>(v.magnitude));
  } else {
    std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v.magnitude));
  }
  return text;
}

// A bare key is non-empty and holds only letters, digits, '_' and '-'; anything else, a dotted or
// empty key for instance, has to be quoted.
bool IsBareKey(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// A value as TOML text on one line.
std::string TomlText(const ScenarioValue& v) {
  switch (v.kind) {
    case Kind::kFlag:
      return v.flag ? "true" : "false";
    case Kind::kInteger:
      // A value with a label is written as its quoted label rather than as a number.
      if (!v.label.empty()) return Quote(v.label);
      // TOML integers are signed 64-bit: larger values are written as strings.
      return !v.negative && v.magnitude > INT64_MAX ? Quote(IntegerText(v)) : IntegerText(v);
    case Kind::kString:
      return Quote(v.text);
    case Kind::kList: {
      std::string out = "[";
      // out.size() > 1 means an item already follows the '[', so a separator goes before every
      // item but the first; TomlText never returns empty text, so the test holds.
      for (const auto& item : v.items) out += (out.size() > 1 ? ", " : "") + TomlText(item);
      return out + "]";
    }
    case Kind::kTable: {
      std::string out;
      for (const auto& [k, item] : v.entries) {
        // Integer keys are always quoted, since TOML keys are strings; text keys are quoted only
        // when they are not bare.
        std::string key = k.kind == Kind::kInteger ? Quote(IntegerText(k))
                          : IsBareKey(k.text)      ? k.text
                                                   : Quote(k.text);
        out += (out.empty() ? "{ " : ", ") + key + " = " + TomlText(item);
      }
      // An empty table is "{}"; otherwise the entries run as { a = 1, b = 2 }.
      return out.empty() ? std::string("{}") : out + " }";
    }
    case Kind::kOther:
      break;
  }
  // kOther, and any kind the switch does not return for, is written as its text quoted.
  return Quote(v.text);
}

// A place as messages name it, e.g. "scenario.toml:12".
std::string Place(const std::string& name, int line) { return name + ":" + std::to_string(line); }

// The TOML library (3.3) reaches undefined behaviour when it meets some non-ASCII characters where
// a key, a value or whitespace belongs, and where that is depends on how it reads the malformed
// text around them. A scenario needs nothing but ASCII, so anything else is refused before parsing.
// Returns the line of the first non-ASCII byte, or 0.
size_t LineOfNonAscii(std::string_view text) {
  // Lines count from 1, so 0 is free to mean no such byte, and callers can test the result as a
  // condition.
  size_t line = 1;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return line;
    if (c == '\n') line++;
  }
  return 0;
}

// Why a setup key has no effect given the others, or empty when it has one. Without a "Setup"
// variable no record key applies; a record read from a file takes neither a size nor a fill.
std::string UnusedSetupKey(const sim::Scenario& scenario, const std::string& key) {
  const auto& setup = scenario.setup;
  // setup.file counts as a record key only when it names a file, so an empty setup.file is never
  // refused here.
  const bool record_key = key == "setup.size" || key == "setup.fill" || key == "setup.bytes" ||
                          key.rfind("setup.bytes.", 0) == 0 ||
                          (key == "setup.file" && !setup.file.empty());
  if (!setup.present && record_key) return "not used when there is no \"Setup\" variable";
  // With a file, the record's size and contents come from it, so size and fill are refused while
  // bytes still apply on top of it.
  if (setup.present && !setup.file.empty() && (key == "setup.size" || key == "setup.fill")) {
    return "not used when the record is read from setup.file";
  }
  return "";
}

// A JSON document (a report's "scenario", say) given as a scenario file. No TOML document starts
// with '{'; one that starts with '[' is taken for JSON only when it parses as JSON.
bool LooksLikeJson(std::string_view text) {
  // Empty or whitespace-only text is not JSON.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  // A leading '{' is enough; a leading '[' may also open a TOML table header, so only a full JSON
  // parse decides.
  return text[first] == '{' || nlohmann::json::accept(text);
}

void AddComment(std::string& out, const std::string& comment) {
  std::stringstream lines(comment);
  // Each line of the comment gets "# "; an empty comment adds nothing, and a final newline adds no
  // empty comment line.
  for (std::string line; std::getline(lines, line);) out += "# " + line + "\n";
}

}  // namespace

std::string ScenarioSources::Where(const std::string& key) const {
  std::string k = key;
  // Walks up the dotted key: setup.bytes.209, then setup.bytes, then setup, and "default" once no
  // dot is left.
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
    // Matching on the section plus '.' keeps "setup" from matching a section such as "setupx"; the
    // result is ordered by key.
    if (key.rfind(section + ".", 0) == 0) out[key] = where;
  }
  return out;
}

ScenarioLoader::ScenarioLoader() : scenario_(sim::DefaultScenario()) {}

void ScenarioLoader::LoadFile(const std::string& path) {
  std::error_code directory_error;
  // Checked first, with an error code so that the test itself never throws, and a directory gets
  // its own message.
  if (std::filesystem::is_directory(path, directory_error)) {
    throw ScenarioError(path + ": a directory, not a scenario file");
  }
  std::string text;
  try {
    // The read is capped at kMaxScenarioBytes, and its failures are rethrown as ScenarioError so
    // that callers catch one type.
    text = sim::ReadInputFile(path, {kMaxScenarioBytes, "scenario file"});
  } catch (const sim::InputFileError& error) {
    throw ScenarioError(error.what());
  }
  std::string directory = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so "." stands for the current directory.
  LoadText(text, path, directory.empty() ? "." : directory);
}

void ScenarioLoader::LoadText(std::string_view text, const std::string& name,
                              const std::string& directory) {
  // The ASCII check and then the limit check both run before toml::parse ever sees the text.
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
    // JSON is only suspected once TOML has failed, so a valid TOML file is never refused for
    // looking like JSON.
    if (LooksLikeJson(text)) {
      throw ScenarioError(name +
                          ": this is JSON; scenario files are TOML (`boardsim --print-default` "
                          "prints one to start from, `boardsim --print-scenario [FILE] "
                          "[--set KEY=VALUE]...` the one a boot uses)");
    }
    throw ScenarioError(Place(name, static_cast<int>(error.source().begin.line)) + ": " +
                        std::string(error.description()));
  }
  try {
    // Each key the table sets is noted with its file:line; a later file or --set overwrites the
    // note, so Where names the last place that set the key.
    sim::ApplyScenarioTable(
        scenario_, ValueOf(table), sim::ScenarioReadContext{directory},
        [&](const std::string& key, int line) { sources_.Note(key, Place(name, line)); });
  } catch (const sim::ScenarioProblem& problem) {
    // Problems from the readers carry their line and key, giving "file:line: key: what".
    throw ScenarioError(Place(name, problem.line) + ": " + problem.key + ": " + problem.what);
  }
}

void ScenarioLoader::Set(const std::string& assignment) {
  const std::string place = "--set " + assignment;
  size_t equals = assignment.find('=');
  // equals == 0 is an empty key, as in "=5".
  if (equals == std::string::npos || equals == 0) {
    throw ScenarioError(place + ": expected key=value");
  }
  // Only the text before the first line break is echoed, followed by "...".
  if (assignment.find_first_of("\r\n") != std::string::npos) {
    throw ScenarioError("--set: \"" + assignment.substr(0, assignment.find_first_of("\r\n")) +
                        "...\" holds a line break (one key=value per --set)");
  }
  auto trim = [](std::string s) {
    // Trims spaces and tabs at both ends; an all-blank string becomes empty.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  };
  std::string key = trim(assignment.substr(0, equals));
  std::string value = trim(assignment.substr(equals + 1));

  // The value as TOML; failing that, a bare word is a string and [a, b] a list of bare words.
  toml::table holder;
  // The value is checked inside the same one-line document it is then parsed as.
  if (auto breach = CheckTomlLimits("v = " + value)) {
    throw ScenarioError(place + ": " + key + ": " + breach->what);
  }
  try {
    // Parsing "v = value" reuses the TOML reader: "--set cpu.platform_id=0x0A" gives an integer,
    // "--set x=true" a flag.
    holder = toml::parse("v = " + value);
  } catch (const toml::parse_error&) {
    // Unparsable text in brackets is split on commas and trimmed, so "[smbus_hc, smm_base]"
    // becomes two strings and empty items are dropped; "[]" is already valid TOML and never gets
    // here.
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
      // Any other unparsable text, an empty value included, is taken as a string just as typed.
      holder.insert("v", value);
    }
  }
  const ScenarioValue node = ValueOf(*holder.get("v"));

  // The whole key, or one entry of a map key.
  const sim::ScenarioKey* field = sim::FindScenarioKey(key);
  std::string entry;
  // Failing an exact match, the last dotted part is tried as an entry of a map key:
  // setup.bytes.209 is entry "209" of setup.bytes, when setup.bytes has read_entry.
  if (!field) {
    size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
      const sim::ScenarioKey* map = sim::FindScenarioKey(key.substr(0, dot));
      if (map && map->read_entry) {
        field = map;
        entry = key.substr(dot + 1);
      }
    }
  }
  if (!field) throw ScenarioError(place + ": " + key + ": unknown key");
  try {
    if (entry.empty()) {
      // A whole key set from the command line reads relative paths against ".".
      field->read(scenario_, node, sim::ScenarioReadContext{"."});
    } else {
      field->read_entry(scenario_, entry, node);
    }
  } catch (const sim::ScenarioProblem& problem) {
    // The reader's own key, when it gives one, follows the field name after a dot.
    throw ScenarioError(place + ": " + field->name + (problem.key.empty() ? "" : ".") +
                        problem.key + ": " + problem.what);
  }
  // The note is kept under the map key's name plus the entry as sim::NormalizedEntry returns it.
  sources_.Note(entry.empty() ? field->name : field->name + "." + sim::NormalizedEntry(entry),
                place);
}

const sim::Scenario& ScenarioLoader::Finish() {
  const auto& setup = scenario_.setup;
  // Setup keys that the other keys make meaningless: refused rather than dropped without a word.
  for (const auto& [key, where] : sources_.Under("setup")) {
    if (std::string why = UnusedSetupKey(scenario_, key); !why.empty()) {
      // The key named alongside is the one that makes this one unused: setup.file when Setup is
      // present, since only a file can then make a key unused, else setup.present.
      const std::string other = setup.present ? "setup.file" : "setup.present";
      throw ScenarioError(where + ": " + key + ": " + why + " (" + other + " at " +
                          sources_.Where(other) + "); give one of the two");
    }
  }
  // Without a file the record is setup.size bytes; with one, its length is taken from the file.
  size_t record_size = setup.size;
  if (setup.present && !setup.file.empty()) {
    std::error_code error;
    auto size = std::filesystem::file_size(setup.file, error);
    if (error) {
      throw ScenarioError(sources_.Where("setup.file") + ": setup.file: cannot read " +
                          Quote(setup.file) + ": " + error.message());
    }
    // A file named "Setup-..." is taken as an efivarfs variable, whose first 4 bytes are
    // attributes: a 1000-byte file gives a 996-byte record.
    bool efivarfs = std::filesystem::path(setup.file).filename().string().rfind("Setup-", 0) == 0;
    // Checked before subtracting, since size is unsigned and size - 4 would wrap.
    if (efivarfs && size < 4) {
      throw ScenarioError(sources_.Where("setup.file") + ": setup.file: " + Quote(setup.file) +
                          " is an efivarfs file shorter than its 4 attribute bytes");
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
    // Each Setup byte must lie inside the record: with 309 bytes, offsets 0 to 308 are accepted
    // and 309 is refused.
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
  std::string out =
      "# boardsim scenario: one board and one boot. Every key is optional; a missing key keeps\n"
      "# the value shown here (the board as shipped). Numbers may be written as decimal or hex,\n"
      "# as TOML integers or as strings (\"0x0A\").\n";
  std::string section;
  // Relies on ScenarioKeys listing each section's keys together, since a section header is written
  // whenever the part before the last dot changes.
  for (const auto& key : sim::ScenarioKeys()) {
    size_t dot = key.name.rfind('.');
    std::string key_section = key.name.substr(0, dot);
    std::string leaf = key.name.substr(dot + 1);
    if (key_section != section) {
      section = key_section;
      out += "\n";
      AddComment(out, sim::ScenarioSectionComment(section));
      out += "[" + section + "]\n";
    }
    AddComment(out, key.comment);
    // Keys that are not plain scalars also get an Example line.
    if (key.shape != sim::ScenarioKey::Shape::kScalar) {
      AddComment(out, "Example: " + leaf + " = " + key.example);
    }
    // A key the others make meaningless is shown, commented out, so that the file loads back.
    const std::string unused = UnusedSetupKey(scenario, key.name);
    // The reason, then "# " before the key itself, so the line stays a comment that Finish never
    // sees.
    if (!unused.empty()) out += "# " + unused + ":\n# ";
    out += leaf + " = " + TomlText(key.write(scenario)) + "\n";
  }
  return out;
}

}  // namespace boardsim
