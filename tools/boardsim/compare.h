// Two boots compared fact by fact: each report (the document of `boardsim --json`) is read as a
// list of named facts (a policy HOB field, a GPIO register, a hardware-monitor register, a stored
// "Setup" byte, an SMBIOS probe field, ...) and ordered sequences (the SMBus transactions, the
// SMIs), and the comparison names the facts whose values differ. Sequences are aligned on what each
// item is (phase, device, register, operation, ...), so one extra transaction shows as one line,
// not as a shift of everything after it.
#ifndef BOARD_TOOLS_BOARDSIM_COMPARE_H_
#define BOARD_TOOLS_BOARDSIM_COMPARE_H_

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boardsim {

// One fact of a report, in the report's words.
struct Fact {
  std::string group;  // "BoardInfoPpi", "hardware monitor registers", ...
  std::string name;   // unique within the group: "MonitorLevelSet (offset 8)"
  std::string value;  // "0x01"
};

// One item of an ordered sequence: what it is (the alignment key) and what it carried.
struct SequenceItem {
  std::string what;    // "runtime hardware monitor 0x28 write_byte register 0x2A via protocol"
  std::string detail;  // "data 05, answered"
};

struct Sequence {
  std::string group;  // "SMBus transactions", "SMIs"
  std::vector<SequenceItem> items;
};

struct ReportFacts {
  std::vector<Fact> facts;
  std::vector<Sequence> sequences;
};

// The facts of one report. Host times, the boot number and the scenario itself are not facts.
ReportFacts ListFacts(const nlohmann::json& report);

// One difference: a fact whose value differs (or that only one side has), or a sequence item
// changed, missing or extra. An absent side is "-".
struct FactChange {
  std::string group;
  std::string name;
  std::string a;
  std::string b;
};

// The differences, grouped in report order: facts first, then the sequences.
std::vector<FactChange> CompareFacts(const ReportFacts& a, const ReportFacts& b);

// Scenario keys whose values differ ("setup.bytes.209": "-" -> "1"), from the reports' "scenario".
std::vector<FactChange> CompareScenarios(const nlohmann::json& a, const nlohmann::json& b);

// The report group (what --only takes: "pei", "dxe", ...) a fact's group belongs to.
std::string ReportGroupOf(const std::string& fact_group);

// The changes whose facts belong to one of the report groups (all when `groups` is empty).
std::vector<FactChange> OnlyGroups(std::vector<FactChange> changes,
                                   const std::set<std::string>& groups);

// The groups that differ, in order, each once.
std::vector<std::string> ChangedGroups(const std::vector<FactChange>& changes);

nlohmann::json ChangesToJson(const std::vector<FactChange>& changes);

// The changes as a person reads them: one heading per group, one line per fact.
std::string RenderChanges(const std::vector<FactChange>& changes, const std::string& indent = "");

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_COMPARE_H_
