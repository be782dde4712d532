// Scenario files: TOML over the default scenario, with one-key overrides ("--set key=value") and
// the default scenario printed as a commented file to start from. Every mistake is refused with the
// file, the line and the key named.
#ifndef BOARD_TOOLS_BOARDSIM_SCENARIO_TOML_H_
#define BOARD_TOOLS_BOARDSIM_SCENARIO_TOML_H_

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario.h"

namespace boardsim {

// "file:line: key: what is wrong", or "--set key=value: key: what is wrong".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the values of a scenario came from, so checks that involve several keys can name the place.
class ScenarioSources {
 public:
  void Note(const std::string& key, std::string where) { places_[key] = std::move(where); }
  // The place that set the key, or that of its closest noted parent; "default" when none.
  std::string Where(const std::string& key) const;
  // The keys noted under a section ("setup": setup.size, setup.bytes.209, ...), key -> place.
  std::map<std::string, std::string> Under(const std::string& section) const;

 private:
  std::map<std::string, std::string> places_;
};

class ScenarioLoader {
 public:
  ScenarioLoader();  // starts from the default scenario

  // Reads a scenario file over the current scenario. Relative "setup.file" paths are taken from
  // the scenario file's directory.
  void LoadFile(const std::string& path);
  // The same for text; `name` stands for the file in messages.
  void LoadText(std::string_view text, const std::string& name, const std::string& directory = ".");
  // One "key=value" override, the key a dotted path (cpu.platform_id, setup.bytes.209,
  // dxe.protocols_at_start) and the value a TOML value; a bare word is taken as a string and
  // [a, b] as a list of bare words.
  void Set(const std::string& assignment);
  // Checks that involve several keys (a Setup byte beyond the record, a Setup file that does not
  // exist or is too big). Call once every file and override is applied.
  const sim::Scenario& Finish();

  const sim::Scenario& scenario() const { return scenario_; }
  // The keys of a section that a file or an override set, key -> where.
  std::map<std::string, std::string> KeysSet(const std::string& section) const {
    return sources_.Under(section);
  }

 private:
  sim::Scenario scenario_;
  ScenarioSources sources_;
};

// The scenario as a commented TOML file that loads back to the same scenario.
std::string ScenarioToToml(const sim::Scenario& scenario);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_SCENARIO_TOML_H_
