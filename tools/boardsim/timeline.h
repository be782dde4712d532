// The boot on a time line, in virtual time: the Chrome trace-event format (JSON) that Perfetto and
// chrome://tracing open, and one self-contained HTML page (inline SVG and script, nothing fetched)
// with the same tracks, zoomable by phase.
//
// Tracks: the phases; PEI (board_pei's entry, PPI notifications); DXE driver entry points;
// notification functions, one track per TPL; each SMBus device, one slice per transaction (its bus
// time); PM-timer waits (a run of timer reads); SMIs, each a slice as long as its SMM residency
// with the SMBus transactions it made inside it. The page draws a slice that lies inside another
// of its track a row further down.
#ifndef BOARD_TOOLS_BOARDSIM_TIMELINE_H_
#define BOARD_TOOLS_BOARDSIM_TIMELINE_H_

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/trace.h"
#include "tools/boardsim/facts.h"

namespace boardsim {

// The slices drawn from the trace itself (entry points, PPI and event notifications, PM-timer
// waits), made as the entries arrive, so the timeline needs no whole trace in memory. Each kind
// keeps at most kMaxSlices slices and counts those after them.
class TimelineRecorder {
 public:
  static constexpr size_t kMaxSlices = 5000;

  explicit TimelineRecorder(const sim::Trace& trace) : trace_(trace) {}
  void Add(const sim::TraceEntry& entry);
  // Closes what is still open at the end of the boot.
  void Finish();

  struct Slice {
    int tid = 0;
    std::string track;
    std::string name;
    std::string category;
    sim::Time start = 0;
    sim::Time end = 0;
    nlohmann::json args = nlohmann::json::object();
  };
  struct Kind {
    std::vector<Slice> slices;
    size_t not_drawn = 0;
  };
  const Kind& entries() const { return entries_; }
  const Kind& notifications() const { return notifications_; }
  const Kind& pm_timer_waits() const { return pm_timer_waits_; }

 private:
  const std::string& Image(uint16_t index) const;
  static void Put(Kind& kind, Slice slice);
  void CloseNotify();
  void CloseTimerRun();

  const sim::Trace& trace_;
  Kind entries_, notifications_, pm_timer_waits_;
  // board_pei's entry runs until the last entry made in its name: slices still growing.
  std::vector<std::pair<std::string, size_t>> peim_entries_;  // image -> index in entries_
  std::vector<sim::TraceEntry> notifies_, images_;              // started, not returned yet
  struct OpenNotify {
    sim::TraceEntry start;
    sim::Time end = 0;
    int tpl = 0;
    std::string event;
  };
  std::optional<OpenNotify> notify_;
  struct TimerRun {
    uint16_t image = 0;
    sim::Time first = 0;
    sim::Time last = 0;
    size_t reads = 0;
  };
  std::optional<TimerRun> timer_run_;
};

// The timeline from a recorder fed with the boot's entries, and the report.
nlohmann::json BuildTimeline(const TimelineRecorder& recorder,
                             const std::vector<PhaseSpan>& phases, const nlohmann::json& report);

// {"traceEvents": [...], "displayTimeUnit": "ns", "otherData": {...}}; times in microseconds.
nlohmann::json BuildTimeline(const sim::Trace& trace, const std::vector<PhaseSpan>& phases,
                             const nlohmann::json& report);

// The page for a timeline document. `title` heads it.
std::string TimelineHtml(const nlohmann::json& timeline, const std::string& title);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TIMELINE_H_
