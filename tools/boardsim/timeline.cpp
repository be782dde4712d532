/*
 * Turns a simulated boot into a trace-event JSON document and a standalone HTML page.
 * TimelineRecorder takes trace entries one at a time through Add and builds slices for entry
 * points, PPI and event notifications and PM-timer waits; Finish must run before those slices are
 * read. BuildTimeline then writes them, together with the phase spans and the report's SMIs, SMBus
 * transactions and run-time events, through the local Timeline accumulator, which names each track
 * id once. TimelineHtml reads that JSON back, groups the complete slices by track, works out how
 * deeply each slice nests, and emits SVG rectangles that an inline script positions on each zoom.
 */
#include "tools/boardsim/timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "sim/devices/pm.h"

namespace boardsim {
namespace {

using nlohmann::json;
using sim::TraceEntry;
using sim::TraceKind;

// All events share one process id, so every track is a thread of that single process.
constexpr int kPid = 1;
constexpr int kPhaseTrack = 1;
constexpr int kPeiTrack = 2;
constexpr int kDriverTrack = 3;
constexpr int kSmiTrack = 4;
constexpr int kPmTimerTrack = 5;
constexpr int kEventTrack = 6;  // the run-time events, and a fault that ended the boot
// A notification at TPL 8 lands on track 18. TrackColour relies on TPL tracks staying below
// kSmbusTrackBase.
constexpr int kTplTrackBase = 10;     // + TPL
// An SMBus device at address 0x50 (80) lands on track 180.
constexpr int kSmbusTrackBase = 100;  // + device address

// Trace-event "ts" and "dur" are microseconds, while the simulation counts nanoseconds: 1500 ns
// becomes 1.5.
double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Collects trace events into one JSON array. tracks_ remembers which track ids have already been
// given their metadata.
class Timeline {
 public:
  void Track(int tid, const std::string& name) {
    // insert reports false for a tid it already holds, so each track gets its metadata once and
    // the first name given wins; later names for that tid are ignored.
    if (!tracks_.insert(tid).second) return;
    // The thread_name metadata event names the track. TimelineHtml reads these back to list the
    // rows.
    events_.push_back({{"name", "thread_name"},
                       {"ph", "M"},
                       {"pid", kPid},
                       {"tid", tid},
                       {"args", {{"name", name}}}});
    // The sort index is the tid itself, so viewers order tracks by these constants: phases, then
    // PEI, DXE, SMIs and so on, with SMBus devices last.
    events_.push_back({{"name", "thread_sort_index"},
                       {"ph", "M"},
                       {"pid", kPid},
                       {"tid", tid},
                       {"args", {{"sort_index", tid}}}});
  }
  void Slice(int tid, const std::string& name, const std::string& category, uint64_t start_ns,
             uint64_t end_ns, json args = json::object()) {
    // Clamping keeps a reversed range from wrapping the unsigned subtraction. Start 5000 and end
    // 4000 give a zero-length slice rather than a huge one.
    end_ns = std::max(end_ns, start_ns);
    SliceUs(tid, name, category, start_ns, Us(end_ns - start_ns), std::move(args));
  }
  // A slice whose duration comes from the report (already in microseconds).
  void SliceUs(int tid, const std::string& name, const std::string& category, uint64_t start_ns,
               double dur_us, json args) {
    // "X" is a complete event: a start and a duration, both in microseconds.
    events_.push_back({{"name", name},
                       {"cat", category},
                       {"ph", "X"},
                       {"pid", kPid},
                       {"tid", tid},
                       {"ts", Us(start_ns)},
                       {"dur", dur_us},
                       {"args", std::move(args)}});
  }
  // Moves the array out, so call it once, after every slice has been added.
  json TakeEvents() { return std::move(events_); }

 private:
  std::set<int> tracks_;
  json events_ = json::array();
};

// Each phase becomes one slice on the phase track, spanning its virtual start and end.
void PhaseSlices(Timeline& t, const std::vector<PhaseSpan>& phases) {
  t.Track(kPhaseTrack, "phases");
  for (const auto& p : phases)
    t.Slice(kPhaseTrack, p.name, "phase", p.virtual_start, p.virtual_end);
}

// The recorder's slices of one kind, in the order they were made.
void RecordedSlices(Timeline& t, const TimelineRecorder::Kind& kind) {
  // Track runs before each slice, but only the first slice of a tid names it.
  for (const auto& slice : kind.slices) {
    t.Track(slice.tid, slice.track);
    t.Slice(slice.tid, slice.name, slice.category, slice.start, slice.end, slice.args);
  }
}

// Declared ahead because SmiSlices formats its time breakdown with it.
std::string TimeText(double us);

// Joins operation, command and data with spaces, leaving data off when it is empty. For example,
// operation "read byte", command "0x10" and no data give "read byte 0x10".
std::string SmbusSliceName(const json& x) {
  std::string name =
      x["operation_name"].get<std::string>() + " " + x["command_hex"].get<std::string>();
  if (!x["data"].get<std::string>().empty()) name += " " + x["data"].get<std::string>();
  return name;
}

// Each SMI a slice as long as its SMM residency, with where its time went; the SMBus transactions
// made while it ran are slices inside it on its track (one level down), so what an SMI spends on
// the bus is seen in the SMI itself.
void SmiSlices(Timeline& t, const json& report) {
  const json& transactions = report["smbus_transactions"];
  // A cursor into the transactions that is shared by all SMIs. With both lists in time order, each
  // transaction is scanned only once across the whole loop.
  size_t next = 0;
  for (const auto& s : report["smis"]) {
    char name[32];
    // The command is printed as at least two hex digits: command 5 gives "SMI 0x05".
    std::snprintf(name, sizeof(name), "SMI 0x%02X", s["command"].get<int>());
    // Naming the track inside the loop means the track exists only when there is at least one SMI.
    t.Track(kSmiTrack, "SMIs (SMM residency)");
    const uint64_t start = s["time_ns"].get<uint64_t>();
    // The report gives the residency already in microseconds, so the slice uses SliceUs rather
    // than an end time.
    const double dur_us = s["virtual_us"].get<double>();
    json args = {{"raised_by", s["raised_by"]}, {"phase", s["phase"]}, {"handlers", s["handlers"]}};
    // The breakdown is optional. When present, its microsecond figures go into the tooltip as
    // readable text.
    if (s.contains("time_spent")) {
      const json& spent = s["time_spent"];
      args["smbus_transactions"] = spent["smbus_transactions"];
      args["on_the_bus"] = TimeText(spent["smbus_us"].get<double>());
      args["waiting"] = TimeText(spent["waiting_us"].get<double>());
      args["handler_code"] = TimeText(spent["handler_us"].get<double>());
    }
    t.SliceUs(kSmiTrack, name, "smi", start, dur_us, std::move(args));
    // Converts the residency back to nanoseconds, rounding to nearest: 12.3456 µs becomes 12345.6
    // + 0.5, truncated to 12346 ns.
    const uint64_t end = start + static_cast<uint64_t>(dur_us * 1000.0 + 0.5);
    // Skips transactions that started before this SMI; they ran outside any SMI.
    while (next < transactions.size() && transactions[next]["time_ns"].get<uint64_t>() < start)
      next++;
    // Every transaction starting before the SMI's end belongs to it. The loop leaves next at the
    // first later one, ready for the next SMI.
    for (; next < transactions.size() && transactions[next]["time_ns"].get<uint64_t>() < end;
         next++) {
      const json& x = transactions[next];
      const uint64_t from = x["time_ns"].get<uint64_t>();
      // The end is clamped to the SMI's end, so the transaction stays inside its parent. The page
      // then draws it one row down instead of ending the nesting.
      t.Slice(
          kSmiTrack, SmbusSliceName(x), "smbus", from,
          std::min(end, from + x["duration_ns"].get<uint64_t>()),
          {{"device", x["address_hex"].get<std::string>() + " " + x["device"].get<std::string>()},
           {"data", x["data"]},
           {"answered", x["answered"]},
           {"via", x["via"]},
           {"image", x["image"]},
           {"smi", name}});
    }
  }
}

// Each run-time event (s3, smbus_take, an SMI the operating system raises, ...) as a mark where
// it ran, and the fault that ended the boot, if one did, where the boot stopped.
void EventMarks(Timeline& t, const json& report, const std::vector<PhaseSpan>& phases) {
  // value() with an empty-array default means a report without run-time events produces no event
  // track.
  for (const auto& e : report.value("runtime_events", json::array())) {
    t.Track(kEventTrack, "run-time events");
    const uint64_t at = e["time_ns"].get<uint64_t>();
    json args = {{"event", e["event"]}};
    if (e.contains("note")) args["note"] = e["note"];
    // Start equals end, so the mark has zero duration; the page still draws it at the minimum
    // pixel width.
    t.Slice(kEventTrack, e["event"].get<std::string>(), "event", at, at, args);
  }
  // The fault is placed at the end of the last phase, so it is drawn only when at least one phase
  // exists.
  if (report.contains("fault") && !phases.empty()) {
    t.Track(kEventTrack, "run-time events");
    const uint64_t at = phases.back().virtual_end;
    t.Slice(kEventTrack, "FAULT", "fault", at, at, {{"fault", report["fault"]}});
  }
}

// Every SMBus transaction also appears on its own device's track, one track per address, clipped
// to nothing.
void SmbusSlices(Timeline& t, const json& report) {
  for (const auto& x : report["smbus_transactions"]) {
    const int address = x["address"].get<int>();
    t.Track(kSmbusTrackBase + address,
            "SMBus " + x["address_hex"].get<std::string>() + " " + x["device"].get<std::string>());
    const uint64_t start = x["time_ns"].get<uint64_t>();
    t.Slice(kSmbusTrackBase + address, SmbusSliceName(x), "smbus", start,
            start + x["duration_ns"].get<uint64_t>(),
            {{"data", x["data"]},
             {"answered", x["answered"]},
             {"via", x["via"]},
             {"image", x["image"]},
             {"phase", x["phase"]}});
  }
}

// Replaces &, <, > and the double quote with entities. Every other byte is copied unchanged, so
// multibyte UTF-8 text passes through intact.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Three decimals for the data attributes the script parses: 1.23456 becomes "1.235".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3f", value);
  return text;
}

// "12.345 ms", or "1.750 us" with the micro sign.
std::string TimeText(double us) {
  // The threshold is inclusive: 1000 µs prints as "1.000 ms", and 999.9 prints as "999.900 µs".
  char text[32];
  if (us >= 1000.0) {
    std::snprintf(text, sizeof(text), "%.3f ms", us / 1000.0);
  } else {
    std::snprintf(text, sizeof(text), "%.3f \u00b5s", us);
  }
  return text;
}

// Strings come out unquoted. Arrays are joined with ", " recursively, and an empty array reads
// "none". Anything else is its JSON text: ["A","B"] gives "A, B", and 3 gives "3".
std::string ArgText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (const auto& item : value) {
      if (!out.empty()) out += ", ";
      out += ArgText(item);
    }
    return out.empty() ? "none" : out;
  }
  return value.dump();
}

// A slice's tooltip, every line labelled: what it is, when it started, how long it took, what ran
// (the image or the SMI handlers), then the rest of its details.
std::string SliceTooltip(const json& slice) {
  const json& args = slice.contains("args") ? slice["args"] : json::object();
  std::string ran;
  // An SMI's handlers take precedence over an image. An entry slice carrying neither uses its own
  // name as what ran.
  if (args.contains("handlers")) {
    ran = ArgText(args["handlers"]);
  } else if (args.contains("image")) {
    ran = ArgText(args["image"]);
  } else if (slice.value("cat", "") == "entry") {
    ran = slice["name"].get<std::string>();
  }
  std::string text = slice["name"].get<std::string>() +
                     "\nstart: " + TimeText(slice["ts"].get<double>()) +
                     "\nduration: " + TimeText(slice["dur"].get<double>());
  if (!ran.empty()) text += "\nran: " + ran;
  // The remaining args follow in the JSON object's key order. handlers and image are skipped
  // because they already appear on the "ran" line.
  for (const auto& [key, value] : args.items()) {
    if (key == "handlers" || key == "image") continue;
    text += "\n" + key + ": " + ArgText(value);
  }
  return text;
}

// The order of tests matters: SMBus tids are also at least kTplTrackBase, so they must be caught
// first. PEI, DXE and event tracks fall through to the default colour.
const char* TrackColour(int tid) {
  if (tid == kPhaseTrack) return "#8da0cb";
  if (tid == kSmiTrack) return "#e34a33";
  if (tid == kPmTimerTrack) return "#a6d854";
  if (tid >= kSmbusTrackBase) return "#66c2a5";
  if (tid >= kTplTrackBase) return "#ffd92f";
  return "#fc8d62";
}

}  // namespace

// Resolves an image index from a trace entry to its name through the recorder's trace.
const std::string& TimelineRecorder::Image(uint16_t index) const {
  return ImageName(trace_, index);
}

void TimelineRecorder::Put(Kind& kind, Slice slice) {
  // Once a kind holds kMaxSlices slices, later ones are only counted in not_drawn, which feeds the
  // "not drawn" note.
  if (kind.slices.size() >= kMaxSlices) {
    kind.not_drawn++;
    return;
  }
  kind.slices.push_back(std::move(slice));
}

// The order of the steps matters. Growing PEIM slices are extended first, then the open
// notification is closed or extended and timer runs are updated, and only then is a new
// notification opened and entry bookkeeping done.
void TimelineRecorder::Add(const TraceEntry& e) {
  // board_pei's entry slice grows to the latest entry made in its name.
  for (const auto& [image, index] : peim_entries_) {
    // Each still-growing PEIM entry slice whose image name matches this entry's image has its end
    // moved to this entry's time. The stored index stays valid because slices are only ever
    // appended.
    if (Image(e.image) == image) entries_.slices[index].end = e.time;
  }
  // Notification functions of DXE events: from the notification to the last entry its image made
  // before anything else ran.
  const bool event_notify = e.kind == TraceKind::kEvent && e.name == "EventNotify";
  if (notify_) {
    // Another EventNotify, or any entry from a different image, ends the open notification.
    // Otherwise the entry extends it, so the slice covers consecutive entries by the notifying
    // image.
    if (event_notify || e.image != notify_->start.image) {
      CloseNotify();
    } else {
      notify_->end = e.time;
    }
  }
  // PM-timer waits: a run of timer reads by one image.
  if (e.kind == TraceKind::kPortRead && e.address == sim::PmBlock::kTimerPort) {
    // A read from a different image starts a new run rather than lengthening the old one.
    if (timer_run_ && timer_run_->image != e.image) CloseTimerRun();
    if (!timer_run_) timer_run_ = TimerRun{e.image, e.time, e.time, 0};
    timer_run_->last = e.time;
    timer_run_->reads++;
  } else if (timer_run_) {
    CloseTimerRun();
  }
  if (event_notify) {
    // The TPL is parsed from a trailing " tpl=" field: args "evt tpl=16" give TPL 16 and event
    // "evt". Without the field, the TPL is 0 and substr(0, npos) keeps the whole text.
    size_t tpl_at = e.args.rfind(" tpl=");
    int tpl = tpl_at == std::string::npos ? 0 : std::atoi(e.args.c_str() + tpl_at + 5);
    notify_ = OpenNotify{e, e.time, tpl, e.args.substr(0, tpl_at)};
  }

  // Entry points (PEI and DXE) and PPI notifications: each a slice from its start event to its
  // return, nested as they ran.
  if (e.kind == TraceKind::kEvent && e.name == "PeimEntry") {
    // The entry is remembered for growth only when Put will store it, so the index, which is the
    // size before the push, names the slice just added.
    if (entries_.slices.size() < kMaxSlices) peim_entries_.push_back({e.args, entries_.slices.size()});
    // The slice starts with zero length and is stretched by the loop at the top of Add.
    Put(entries_, {kPeiTrack, "PEI: entry and PPI notifications", e.args + " entry", "entry", e.time,
                   e.time});
  } else if (e.kind == TraceKind::kEvent && e.name == "PpiNotify") {
    // Started notifications form a stack, matched by the most recent PpiNotifyReturned. A return
    // with nothing started is ignored.
    notifies_.push_back(e);
  } else if (e.kind == TraceKind::kEvent && e.name == "PpiNotifyReturned" && !notifies_.empty()) {
    TraceEntry start = std::move(notifies_.back());
    notifies_.pop_back();
    Put(entries_, {kPeiTrack, "PEI: entry and PPI notifications", "notify " + start.args,
                   "notification", start.time, e.time,
                   {{"status", e.args}, {"image", Image(start.image)}}});
  } else if (e.kind == TraceKind::kEvent && e.name == "ImageEntry") {
    // Image entries are likewise stacked and closed by the next StartImage service, which nests
    // driver entries as they ran.
    images_.push_back(e);
  } else if (e.kind == TraceKind::kService && e.name == "StartImage" && !images_.empty()) {
    TraceEntry start = std::move(images_.back());
    images_.pop_back();
    Put(entries_, {kDriverTrack, "DXE: driver entry points",
                   Image(start.image) + (start.in_smm ? " (SMM)" : ""), "entry", start.time,
                   e.time, {{"entry_point", start.args}}});
  }
}

void TimelineRecorder::CloseNotify() {
  // TPL 8 gives track 18, named "notifications at TPL 8".
  const int tid = kTplTrackBase + notify_->tpl;
  Put(notifications_, {tid, "notifications at TPL " + std::to_string(notify_->tpl),
                       Image(notify_->start.image) + " notify", "notification",
                       notify_->start.time, notify_->end,
                       {{"event", notify_->event}, {"tpl", notify_->tpl}}});
  notify_.reset();
}

void TimelineRecorder::CloseTimerRun() {
  // A single timer read is not treated as a wait; a run needs at least two reads to become a
  // slice.
  if (timer_run_->reads >= 2) {
    Put(pm_timer_waits_, {kPmTimerTrack, "PM-timer waits", "PM timer wait", "wait",
                          timer_run_->first, timer_run_->last,
                          {{"reads", timer_run_->reads}, {"image", Image(timer_run_->image)}}});
  }
  timer_run_.reset();
}

// Closes any notification or timer run still open. It also clears the growing PEIM entries so that
// later Add calls no longer stretch them.
void TimelineRecorder::Finish() {
  if (notify_) CloseNotify();
  if (timer_run_) CloseTimerRun();
  peim_entries_.clear();
}

// The call order fixes the order of events in the array and which call names a shared tid first.
// Display order comes from the sort index instead.
json BuildTimeline(const TimelineRecorder& recorder, const std::vector<PhaseSpan>& phases,
                   const json& report) {
  Timeline t;
  PhaseSlices(t, phases);
  RecordedSlices(t, recorder.entries());
  RecordedSlices(t, recorder.notifications());
  SmiSlices(t, report);
  EventMarks(t, report, phases);
  RecordedSlices(t, recorder.pm_timer_waits());
  SmbusSlices(t, report);
  json other = {{"clock", "virtual time of the simulated board, microseconds since power-on"},
                {"boot", report["boot"]}};
  // What a long run has beyond the slices drawn one by one, said where the slices are.
  std::string not_drawn;
  // Called with 120, "SMIs" and 5000, it appends "120 more SMIs after the first 5000 are not
  // drawn", with "; " between parts.
  auto add = [&](size_t count, const std::string& what, size_t drawn) {
    if (count == 0) return;
    not_drawn += (not_drawn.empty() ? "" : "; ") + std::to_string(count) + " more " + what +
                 " after the first " + std::to_string(drawn) + " are not drawn";
  };
  if (report.contains("smis_unlisted")) {
    add(report["smis_unlisted"]["count"].get<size_t>(), "SMIs",
        report["smis_unlisted"]["listed"].get<size_t>());
  }
  if (report.contains("smbus_transactions_unlisted")) {
    add(report["smbus_transactions_unlisted"]["count"].get<size_t>(), "SMBus transactions",
        report["smbus_transactions_unlisted"]["listed"].get<size_t>());
  }
  add(recorder.entries().not_drawn, "entry and PPI notification slices",
      TimelineRecorder::kMaxSlices);
  add(recorder.notifications().not_drawn, "event notifications", TimelineRecorder::kMaxSlices);
  add(recorder.pm_timer_waits().not_drawn, "PM-timer waits", TimelineRecorder::kMaxSlices);
  if (!not_drawn.empty()) other["not_drawn"] = not_drawn + " (the report counts every one)";
  // displayTimeUnit only changes how viewers show times; the ts and dur values remain
  // microseconds.
  return {{"traceEvents", t.TakeEvents()}, {"displayTimeUnit", "ns"}, {"otherData", other}};
}

// Feeds every entry of the whole trace to a fresh recorder, then calls Finish before building.
json BuildTimeline(const sim::Trace& trace, const std::vector<PhaseSpan>& phases,
                   const json& report) {
  TimelineRecorder recorder(trace);
  for (const TraceEntry& e : trace.entries()) recorder.Add(e);
  recorder.Finish();
  return BuildTimeline(recorder, phases, report);
}

std::string TimelineHtml(const json& timeline, const std::string& title) {
  // Tracks in their sort order, and the slices of each.
  std::map<int, std::string> track_names;
  std::map<int, std::vector<const json*>> slices;
  double end = 0;
  // The std::map keys by tid, so rows come out in the same order as the sort index.
  for (const auto& e : timeline["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") {
      track_names[e["tid"].get<int>()] = e["args"]["name"].get<std::string>();
    } else if (e["ph"] == "X") {
      slices[e["tid"].get<int>()].push_back(&e);
      // end becomes the latest slice end, the right edge of the whole-boot view.
      end = std::max(end, e["ts"].get<double>() + e["dur"].get<double>());
    }
  }
  // Keeps the range non-zero when there are no slices.
  if (end <= 0) end = 1;
  constexpr int kRow = 20;
  // A slice that lies inside another of its track (an SMBus transaction in its SMI, a notification
  // in its entry point) is drawn one row further down: each track is as many rows deep as its
  // slices nest.
  std::map<const json*, int> depth_of;
  std::map<int, int> rows_of;
  for (auto& [tid, list] : slices) {
    std::vector<const json*> order = list;
    // Sorts by start time, putting the longer slice first on ties so a parent precedes a child
    // starting at the same instant. The stable sort keeps the original order for exact duplicates.
    std::stable_sort(order.begin(), order.end(), [](const json* a, const json* b) {
      const double ta = (*a)["ts"].get<double>(), tb = (*b)["ts"].get<double>();
      return ta != tb ? ta < tb : (*a)["dur"].get<double>() > (*b)["dur"].get<double>();
    });
    std::vector<double> open_ends;  // the slices the next one may lie in, outermost first
    int rows = 1;
    for (const json* slice : order) {
      const double ts = (*slice)["ts"].get<double>(),
                   slice_end = ts + (*slice)["dur"].get<double>();
      constexpr double kSlack = 1e-6;  // microseconds: rounding of the figures
      // Pops open slices that ended by this start, or that end before this slice does, so the
      // remaining count is the nesting depth. With an SMI at 0–10 and transactions at 2–4 and 5–7,
      // the stack is [10, 4] at 5; the 4 is popped, leaving depth 1.
      while (!open_ends.empty() &&
             (open_ends.back() <= ts + kSlack || slice_end > open_ends.back() + kSlack)) {
        open_ends.pop_back();
      }
      depth_of[slice] = static_cast<int>(open_ends.size());
      rows = std::max(rows, static_cast<int>(open_ends.size()) + 1);
      open_ends.push_back(slice_end);
    }
    rows_of[tid] = rows;
  }
  int height = 0;
  // A named track with no slices still takes one row.
  for (const auto& [tid, name] : track_names)
    height += rows_of.count(tid) ? rows_of[tid] * kRow : kRow;

  // Each slice is placed by the script (x and width in pixels for the range shown), from its
  // start and duration in microseconds; phase names are drawn on the phase bar the same way.
  std::string labels, bars, phase_names, buttons;
  int row = 0;
  for (const auto& [tid, name] : track_names) {
    const int rows = rows_of.count(tid) ? rows_of[tid] : 1;
    labels += "<div class=\"label\" style=\"height:" + std::to_string(rows * kRow) + "px\">" +
              Escape(name) + "</div>\n";
    // The group's fill gives each slice its track colour unless the rect sets its own.
    bars += "<g class=\"track\" data-track=\"" + Escape(name) + "\" fill=\"" + TrackColour(tid) +
            "\">\n";
    for (const json* s : slices[tid]) {
      const double ts = (*s)["ts"].get<double>(), dur = (*s)["dur"].get<double>();
      const std::string slice_name = (*s)["name"].get<std::string>();
      const int depth = depth_of[s];
      // A nested slice takes the colour of its own kind (an SMBus transaction's in an SMI).
      const std::string fill = depth > 0 && (*s).value("cat", "") == "smbus"
                                   ? std::string(" fill=\"") + TrackColour(kSmbusTrackBase) + "\""
                                   : "";
      // y is (row + depth) × 20 + 3 with height 14, leaving a 3-pixel gap above and below. x and
      // width are set later by the script.
      bars += "<rect data-ts=\"" + Number(ts) + "\" data-dur=\"" + Number(dur) +
              "\" data-depth=\"" + std::to_string(depth) + "\"" + fill + " y=\"" +
              std::to_string((row + depth) * kRow + 3) + "\" height=\"" + std::to_string(kRow - 6) +
              "\"><title>" + Escape(SliceTooltip(*s)) + "</title></rect>\n";
      if (tid == kPhaseTrack) {
        // The baseline row × 20 + 14 roughly centres the phase name in its 20-pixel row.
        phase_names += "<text class=\"phase-name\" data-ts=\"" + Number(ts) + "\" data-dur=\"" +
                       Number(dur) + "\" y=\"" + std::to_string(row * kRow + kRow / 2 + 4) + "\">" +
                       Escape(slice_name) + "</text>\n";
        // Each phase also gets a button that zooms to exactly its span.
        buttons += "<button data-start=\"" + Number(ts) + "\" data-end=\"" + Number(ts + dur) +
                   "\">" + Escape(slice_name) + "</button>\n";
      }
    }
    bars += "</g>\n";
    row += rows;
  }
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<title>" + Escape(title) + "</title>\n";
  page +=
      "<style>\n"
      "body{font:13px sans-serif;margin:12px}\n"
      "#view{display:flex;border:1px solid #ccc}\n"
      "#labels{flex:0 0 260px;border-right:1px solid #ccc}\n"
      ".label{height:20px;line-height:20px;white-space:nowrap;overflow:hidden;padding-left:4px}\n"
      ".axis-label{height:28px;line-height:28px;padding-left:4px;color:#555;"
      "border-bottom:1px solid #ccc}\n"
      "#plot{flex:1 1 auto;overflow:hidden;min-width:200px}\n"
      "svg{display:block;width:100%}\n"
      "#axis{border-bottom:1px solid #ccc}\n"
      "#axis text{font-size:11px;fill:#333}\n"
      "#axis line{stroke:#888}\n"
      ".phase-name{font-size:12px;fill:#123;pointer-events:none}\n"
      "button{margin-right:4px}\n"
      "</style>\n</head>\n<body>\n";
  page += "<h1>" + Escape(title) + "</h1>\n";
  // The note appears only when BuildTimeline recorded dropped or unlisted slices.
  if (timeline.contains("otherData") && timeline["otherData"].contains("not_drawn")) {
    page += "<p class=\"note\" id=\"not-drawn\">Not every slice is drawn: " +
            Escape(timeline["otherData"]["not_drawn"].get<std::string>()) + ".</p>\n";
  }
  // The whole-boot button spans 0 to end, the same range the script shows first.
  page += "<p>Virtual time of the simulated board. Zoom: <button data-start=\"0\" data-end=\"" +
          Number(end) + "\">whole boot</button>\n" + buttons + "<span id=\"range\"></span></p>\n";
  page +=
      "<div id=\"view\"><div id=\"labels\">\n<div class=\"axis-label\">time since "
      "power-on</div>\n" +
      labels + "</div>\n<div id=\"plot\">";
  page += "<svg id=\"axis\" xmlns=\"http://www.w3.org/2000/svg\" height=\"28\"></svg>\n";
  // data-end is read by the script for its initial zoom. The height is the sum of the track rows
  // computed above.
  page += "<svg id=\"tracks\" xmlns=\"http://www.w3.org/2000/svg\" data-end=\"" + Number(end) +
          "\" height=\"" + std::to_string(height) + "\">\n" + bars + phase_names +
          "</svg></div></div>\n";
  // The script records any error, and the number of tracks with visible slices, on the body's
  // dataset. zoom rescales rects, ticks and labels for a range. With a span of 3000 µs and a width
  // of 900 px, the raw step is 300 and the chosen tick is 500; a 0.5 µs tick labels with one
  // decimal.
  page +=
      "<script>\n"
      "window.onerror = function (message) { document.body.dataset.error = String(message); };\n"
      "(function () {\n"
      "  var NS = 'http://www.w3.org/2000/svg';\n"
      "  var MIN_WIDTH = 2;  // pixels: the shortest slice stays visible at any zoom\n"
      "  var svg = document.getElementById('tracks');\n"
      "  var axis = document.getElementById('axis');\n"
      "  var range = document.getElementById('range');\n"
      "  var rects = svg.querySelectorAll('rect');\n"
      "  var names = svg.querySelectorAll('text.phase-name');\n"
      // A tick step of 1, 2 or 5 times a power of ten, about every 90 pixels.
      "  function step(span, width) {\n"
      "    var raw = span / Math.max(width / 90, 1);\n"
      "    var power = Math.pow(10, Math.floor(Math.log10(raw)));\n"
      "    var best = power * 10;\n"
      "    [1, 2, 5].forEach(function (m) { if (best === power * 10 && m * power >= raw) "
      "best = m * power; });\n"
      "    return best;\n"
      "  }\n"
      // Milliseconds once the range reaches 1 ms, else microseconds; as many decimals as the
      // step needs.
      "  function label(us, tick, unit) {\n"
      "    var scale = unit === 'ms' ? 1000 : 1;\n"
      "    var decimals = Math.max(0, -Math.floor(Math.log10(tick / scale) + 1e-9));\n"
      "    return (us / scale).toFixed(decimals) + ' ' + (unit === 'ms' ? 'ms' : '\u00b5s');\n"
      "  }\n"
      "  function zoom(start, end) {\n"
      "    end = Math.max(end, start + 0.001);\n"
      "    var width = svg.clientWidth || svg.getBoundingClientRect().width || 800;\n"
      "    var scale = width / (end - start);\n"
      "    rects.forEach(function (r) {\n"
      "      var ts = parseFloat(r.dataset.ts), dur = parseFloat(r.dataset.dur);\n"
      "      r.setAttribute('x', ((ts - start) * scale).toFixed(2));\n"
      "      r.setAttribute('width', Math.max(dur * scale, MIN_WIDTH).toFixed(2));\n"
      "    });\n"
      "    names.forEach(function (t) {\n"
      "      var ts = parseFloat(t.dataset.ts), dur = parseFloat(t.dataset.dur);\n"
      "      var left = Math.max((ts - start) * scale, 0);\n"
      "      var right = Math.min((ts + dur - start) * scale, width);\n"
      "      t.setAttribute('x', (left + 4).toFixed(2));\n"
      "      var room = right - left - 8;\n"
      "      t.style.display = room > 0 && t.getComputedTextLength() <= room ? '' : 'none';\n"
      "    });\n"
      "    while (axis.firstChild) axis.removeChild(axis.firstChild);\n"
      "    var tick = step(end - start, width);\n"
      "    var unit = end >= 1000 ? 'ms' : 'us';\n"
      "    var count = 0;\n"
      "    for (var v = Math.ceil(start / tick) * tick; v <= end + tick * 1e-6; v += tick) {\n"
      "      var x = (v - start) * scale;\n"
      "      var line = document.createElementNS(NS, 'line');\n"
      "      line.setAttribute('x1', x.toFixed(2));\n"
      "      line.setAttribute('x2', x.toFixed(2));\n"
      "      line.setAttribute('y1', '20');\n"
      "      line.setAttribute('y2', '28');\n"
      "      axis.appendChild(line);\n"
      "      var text = document.createElementNS(NS, 'text');\n"
      "      text.setAttribute('class', 'tick');\n"
      "      text.setAttribute('x', (x + 2).toFixed(2));\n"
      "      text.setAttribute('y', '14');\n"
      "      text.textContent = label(v, tick, unit);\n"
      "      axis.appendChild(text);\n"
      "      count++;\n"
      "    }\n"
      "    axis.dataset.ticks = String(count);\n"
      "    axis.dataset.step = String(tick);\n"
      "    range.textContent = ' showing ' + label(start, tick, unit) + ' to ' + "
      "label(end, tick, unit);\n"
      "  }\n"
      "  document.querySelectorAll('button[data-start]').forEach(function (b) {\n"
      "    b.addEventListener('click', function () {\n"
      "      zoom(parseFloat(b.dataset.start), parseFloat(b.dataset.end));\n"
      "    });\n"
      "  });\n"
      "  zoom(0, parseFloat(svg.dataset.end));\n"
      "  var drawn = 0;\n"
      "  document.querySelectorAll('g.track').forEach(function (g) {\n"
      "    if (g.querySelector('rect') && g.getBBox().width > 0) drawn++;\n"
      "  });\n"
      "  document.body.dataset.tracksDrawn = String(drawn);\n"
      "})();\n"
      "</script>\n</body>\n</html>\n";
  // The page fetches nothing; styles, SVG and script are all inline.
  return page;
}

}  // namespace boardsim
