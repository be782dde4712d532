// The boot on a time line, in virtual time: the Chrome trace-event format (JSON) that Perfetto and
// chrome://tracing open, and one self-contained HTML page (inline SVG and script, nothing fetched)
// with the same tracks, zoomable by phase.
//
// Tracks: the phases; PEI (board_pei's entry, PPI notifications); DXE driver entry points;
// notification functions, one track per TPL; each SMBus device, one slice per transaction (its bus
// time); PM-timer waits (a run of timer reads); SMIs, each a slice as long as its SMM residency.
#ifndef BOARD_TOOLS_BOARDSIM_TIMELINE_H_
#define BOARD_TOOLS_BOARDSIM_TIMELINE_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/trace.h"
#include "tools/boardsim/facts.h"

namespace boardsim {

// {"traceEvents": [...], "displayTimeUnit": "ns", "otherData": {...}}; times in microseconds.
nlohmann::json BuildTimeline(const sim::Trace& trace, const std::vector<PhaseSpan>& phases,
                             const nlohmann::json& report);

// The page for a timeline document. `title` heads it.
std::string TimelineHtml(const nlohmann::json& timeline, const std::string& title);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TIMELINE_H_
