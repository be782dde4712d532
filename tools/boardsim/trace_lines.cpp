/*
 * Turns trace entries into JSON lines passed to a callback, folding runs of repeated reads into
 * one line per read in the cycle. Each added entry is queued and stepped into a group while
 * candidate periods 1 to 4 are tested. When no candidate can go on, Resolve writes the group's
 * best fold, or its first entry alone, and pushes the unconsumed entries back onto the queue to
 * start the next group. Before each group's lines, GroupStart writes any phase marks now due and
 * the SMM entry or exit marks.
 */
#include "tools/boardsim/trace_lines.h"

#include <cstdio>
#include <stdexcept>

namespace boardsim {
namespace {

using nlohmann::json;
using sim::TraceEntry;
using sim::TraceKind;

std::string Hex(uint64_t value) {
  char text[24];
  // 24 bytes hold "0x", 16 hex digits and the terminator.
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bool IsRead(const TraceEntry& e) {
  return e.kind == TraceKind::kPortRead || e.kind == TraceKind::kMemRead ||
         e.kind == TraceKind::kMsrRead;
}

// A later read continues a poll: the same place, width, image and mode.
bool SamePoll(const TraceEntry& a, const TraceEntry& b) {
  // The value is not compared, so a poll may read changing values; Resolve reports them as
  // first_value and value.
  return IsRead(b) && b.kind == a.kind && b.address == a.address && b.width == a.width &&
         b.image == a.image && b.in_smm == a.in_smm;
}

}  // namespace

TraceLineWriter::TraceLineWriter(const sim::Trace& trace,
                                 std::function<void(const std::string&)> out)
    : trace_(trace), out_(std::move(out)) {
  // Candidate i tests period i + 1, so the periods run 1, 2, 3 and 4 in order. Resolve relies on
  // that order.
  for (size_t i = 0; i < kMaxPollPeriod; i++) candidates_[i].period = i + 1;
}

void TraceLineWriter::Line(const json& line) { out_(line.dump() + "\n"); }

void TraceLineWriter::Add(const TraceEntry& entry) {
  added_++;
  queue_.push_back(entry);
  // Resolve can push entries back onto the queue front, so Drain keeps stepping until none are
  // left.
  Drain();
}

void TraceLineWriter::Drain() {
  while (!queue_.empty()) {
    TraceEntry entry = std::move(queue_.front());
    queue_.pop_front();
    Step(std::move(entry));
  }
}

// A poll is a cycle of one to four reads (a status read and a delay read, say) repeated. Each
// period is followed while the reads keep repeating its first cycle; when none can go on, the
// period that folds the most entries wins (the shortest of equals).
void TraceLineWriter::Step(TraceEntry entry) {
  if (group_size_ == 0) {
    head_.assign(1, entry);
    tail_.assign(1, entry);
    group_size_ = 1;
    for (Candidate& c : candidates_) {
      c.alive = true;
      c.cycles = 1;
    }
    // A non-read can never start a poll, so it is written alone at once.
    if (!IsRead(entry)) Resolve();
    return;
  }
  const size_t k = group_size_;
  bool any_alive = false;
  for (Candidate& c : candidates_) {
    if (!c.alive) continue;
    if (k < c.period) {
      c.alive = IsRead(entry);  // the first cycle: reads only
    } else {
      const size_t m = k % c.period;
      // Each later entry must repeat its position in the first cycle. For example, with period 2
      // and reads A B A B, the entry at k=3 completes a cycle, so cycles becomes 2 and last holds
      // that cycle.
      c.alive = SamePoll(head_[m], entry);
      if (c.alive) {
        c.current[m] = entry;
        if (m == c.period - 1) {
          c.cycles++;
          c.last = c.current;
        }
      }
    }
    any_alive |= c.alive;
  }
  if (head_.size() < kMaxPollPeriod) head_.push_back(entry);
  tail_.push_back(std::move(entry));
  if (tail_.size() > kTailEntries) tail_.pop_front();
  group_size_++;
  if (!any_alive) Resolve();
}

void TraceLineWriter::Resolve() {
  const Candidate* best = nullptr;
  // A fold must have at least two cycles and cover more than one entry. The strict > keeps the
  // shorter period on a tie: four reads of A give period 1 and period 2 both 4 entries, and period
  // 1 wins.
  size_t best_entries = 1;
  for (const Candidate& c : candidates_) {
    if (c.cycles >= 2 && c.cycles * c.period > best_entries) {
      best = &c;
      best_entries = c.cycles * c.period;
    }
  }
  GroupStart(head_[0]);
  if (best == nullptr) {
    Line(trace_.EntryToJson(head_[0]));
    previous_ = head_[0];
  } else {
    for (size_t m = 0; m < best->period; m++) {
      json j = trace_.EntryToJson(head_[m]);
      const TraceEntry& last = best->last[m];
      j["count"] = best->cycles;
      if (best->period > 1) j["cycle"] = best->period;
      j["t_end_ns"] = last.time;
      if (last.value != head_[m].value) {
        j["first_value"] = j["value"];
        j["value"] = Hex(last.value);
      }
      Line(j);
    }
    previous_ = best->last[best->period - 1];
  }
  // The entries after the fold start the next group.
  const size_t tail_first = group_size_ - tail_.size();
  // Offsets run downward and are each pushed to the front, so the leftovers are re-read in their
  // original order. For example, with 10 entries and a fold of 8, offsets 9 and 8 come from
  // tail_[7] and tail_[6].
  for (size_t offset = group_size_; offset-- > best_entries;) {
    if (offset < head_.size()) {
      queue_.push_front(head_[offset]);
    } else if (offset >= tail_first) {
      queue_.push_front(tail_[offset - tail_first]);
    } else {
      throw std::logic_error("trace lines: a poll's entries were dropped before they were written");
    }
  }
  // group_start_ advances only by the entries written; the requeued ones become the next group's
  // start.
  group_start_ += best_entries;
  group_size_ = 0;
  head_.clear();
  tail_.clear();
}

void TraceLineWriter::ResolveAll() {
  Drain();
  // Each Resolve may requeue entries that open a new group, so the loop repeats until nothing is
  // held.
  while (group_size_ > 0) {
    Resolve();
    Drain();
  }
}

// The phase marks due before entry `index`: ends of phases that are over, then beginnings.
void TraceLineWriter::PhaseMarks(size_t index) {
  while (marked_phase_ < phases_.size()) {
    const Phase& p = phases_[marked_phase_];
    if (!phase_open_) {
      // A phase's begin mark is written once the first entry of the current group has reached the
      // phase's first_entry.
      if (p.first_entry > index) return;
      Line({{"kind", "phase_begin"}, {"phase", p.name}, {"t_ns", p.start}});
      phase_open_ = true;
    }
    if (!p.end_entry || *p.end_entry > index) return;
    Line({{"kind", "phase_end"}, {"phase", p.name}, {"t_ns", p.end}});
    phase_open_ = false;
    marked_phase_++;
  }
}

void TraceLineWriter::GroupStart(const TraceEntry& first) {
  PhaseMarks(group_start_);
  if (first.in_smm == in_smm_) return;
  if (first.in_smm) {
    smm_entry_ = {{"kind", "smm_entry"}, {"t_ns", first.time}};
    // An SMM run that directly follows a SoftwareSmi event is marked smi_entry and carries that
    // event's args.
    if (previous_ && previous_->kind == TraceKind::kEvent && previous_->name == "SoftwareSmi") {
      smm_entry_["kind"] = "smi_entry";
      smm_entry_["smi"] = previous_->args;
    }
    Line(smm_entry_);
  } else {
    SmmExit();
  }
  in_smm_ = first.in_smm;
}

// SMM is left after the entry before the group's first.
void TraceLineWriter::SmmExit() {
  const bool smi = smm_entry_["kind"] == "smi_entry";
  json exit = {{"kind", smi ? "smi_exit" : "smm_exit"},
               {"t_ns", previous_->time},
               {"smm_us", (previous_->time - smm_entry_["t_ns"].get<uint64_t>()) / 1000.0}};
  if (smi) exit["smi"] = smm_entry_["smi"];
  Line(exit);
}

void TraceLineWriter::BeginPhase(const std::string& name, sim::Time time) {
  ResolveAll();  // no poll folds across the start of a phase
  // The phase starts at the next entry to be added; end_entry stays unset until EndPhase.
  phases_.push_back({name, time, 0, added_, std::nullopt});
}

void TraceLineWriter::EndPhase(sim::Time time) {
  // EndPhase closes the latest open phase. If no phase is open, it does nothing.
  for (auto it = phases_.rbegin(); it != phases_.rend(); ++it) {
    if (!it->end_entry) {
      it->end = time;
      it->end_entry = added_;
      return;
    }
  }
}

void TraceLineWriter::Finish() {
  ResolveAll();
  if (in_smm_ && previous_) {
    SmmExit();
    in_smm_ = false;
  }
  PhaseMarks(added_);
}

std::string FoldedTraceLines(const sim::Trace& trace, const std::vector<PhaseSpan>& phases) {
  std::string out;
  TraceLineWriter writer(trace, [&out](const std::string& line) { out += line; });
  size_t phase = 0;
  bool begun = false;
  // The phase changes due before entry `index`.
  auto phase_changes = [&](size_t index) {
    while (phase < phases.size()) {
      const PhaseSpan& p = phases[phase];
      if (!begun) {
        if (p.first_entry > index) return;
        writer.BeginPhase(p.name, p.virtual_start);
        begun = true;
      }
      if (p.end_entry > index) return;
      writer.EndPhase(p.virtual_end);
      begun = false;
      phase++;
    }
  };
  const auto& entries = trace.entries();
  for (size_t i = 0; i < entries.size(); i++) {
    phase_changes(i);
    writer.Add(entries[i]);
  }
  // Phases that end after the last entry are closed here, before Finish writes their marks.
  phase_changes(entries.size());
  writer.Finish();
  return out;
}

}  // namespace boardsim
