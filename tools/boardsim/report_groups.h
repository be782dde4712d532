// The report in groups: each section of the text report has a short name, and each name stands for
// the keys of the JSON report that section shows, so `--only pei,smis` picks the same part of both.
// And a summary of one screen that heads the text report.
#ifndef BOARD_TOOLS_BOARDSIM_REPORT_GROUPS_H_
#define BOARD_TOOLS_BOARDSIM_REPORT_GROUPS_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace boardsim {

struct ReportGroup {
  std::string name;                    // "pei": what --only takes
  std::string title;                   // "PEI: board_pei": the heading in the text report
  std::vector<std::string> json_keys;  // the JSON report's keys it shows
};

// Every group, in the order the text report shows them.
const std::vector<ReportGroup>& ReportGroups();

// JSON keys every report keeps, whatever --only says: which boot, and what kept it from being a
// plain one (modules not run, notes, fault rules, the variable store).
const std::vector<std::string>& AlwaysReportedKeys();

// "pei,dxe" -> {"pei", "dxe"}. An unknown or empty name gives the message that names it and lists
// the groups.
std::optional<std::string> ParseGroups(const std::string& list, std::set<std::string>* groups);

// "summary, modules, board, ...": the names, for help texts and messages.
std::string ReportGroupNames();

// The report with only the keys of the groups (and those always kept).
nlohmann::json SelectGroups(const nlohmann::json& report, const std::set<std::string>& groups);

// The JSON report as printed: with its summary, and only the groups asked for (empty: all).
nlohmann::json JsonReport(const nlohmann::json& report, const std::set<std::string>& groups);

// The boot on one screen: what ran, what it changed, what went wrong, the time it took.
nlohmann::json ReportSummary(const nlohmann::json& report);
std::string RenderSummary(const nlohmann::json& summary);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_REPORT_GROUPS_H_
