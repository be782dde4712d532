// The report of a boot for a person: the same document as `boardsim --json`, laid out by phase,
// with registers named, HOB fields listed, codec verbs decoded and SMBIOS probes in dmidecode's
// words.
#ifndef BOARD_TOOLS_BOARDSIM_REPORT_H_
#define BOARD_TOOLS_BOARDSIM_REPORT_H_

#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace boardsim {

// `source` names the scenario ("the board as shipped", or the file and overrides). `groups` picks
// the sections (report_groups.h); empty: all of them.
std::string RenderReport(const nlohmann::json& report, const std::string& source,
                         const std::set<std::string>& groups = {});

// "12.345 ms" from 1000 us up, else "1.750 us".
std::string Microseconds(double us);

// "1 transaction", "2 transactions": a count and its noun (the plural adds "s").
std::string CountOf(size_t count, const std::string& noun);

// The handler images of an SMI of the report, "board_dxe, hwmon_smm", or "no handler".
std::string HandlerList(const nlohmann::json& handlers);

// One HD Audio verb group (four verbs of one node) as a person reads it:
// "node 0x14 pin configuration default 0x01014110 (jack, Line Out)".
std::string DescribeVerbRow(uint32_t verb0, uint32_t verb1, uint32_t verb2, uint32_t verb3);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_REPORT_H_
