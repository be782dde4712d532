// The trace file's lines: every access and service call of a boot as JSON lines, with repeated
// polls folded (a run of reads of one port or address by one image is one line with a count, the
// first and last value and the time of the last read), and marks where each phase begins and ends
// and where SMM is entered and left (for a software SMI, with its command and residency).
//
// TraceLineWriter makes these lines one entry at a time, so a boot's trace can go to its file while
// the boot runs; FoldedTraceLines feeds it a whole trace. Both give the same lines.
#ifndef BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_
#define BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/trace.h"
#include "tools/boardsim/facts.h"

namespace boardsim {

class TraceLineWriter {
 public:
  // `trace` names the images; `out` takes each complete line (with its newline).
  TraceLineWriter(const sim::Trace& trace, std::function<void(const std::string&)> out);

  // The boot's next entry. A poll is held back until it ends; at most a few entries stay in memory
  // however long it runs.
  void Add(const sim::TraceEntry& entry);
  // A phase begins before the next entry (no poll folds across the start of a phase); the open
  // phase ends after the last entry added.
  void BeginPhase(const std::string& name, sim::Time time);
  void EndPhase(sim::Time time);
  // The end of the boot: the held poll, the mark that leaves SMM, the marks still due.
  void Finish();

 private:
  static constexpr size_t kMaxPollPeriod = 4;
  // How many of a poll's latest entries are held: what may follow the best fold when the last
  // candidate period stops matching (at most twice the longest period).
  static constexpr size_t kTailEntries = 2 * kMaxPollPeriod;

  // One candidate period of the poll that starts at the group's first entry.
  struct Candidate {
    size_t period = 0;
    bool alive = true;
    size_t cycles = 1;  // complete cycles that repeat the first (the first included)
    std::array<sim::TraceEntry, kMaxPollPeriod> current;  // the cycle in progress
    std::array<sim::TraceEntry, kMaxPollPeriod> last;     // the last complete repeat
  };
  struct Phase {
    std::string name;
    sim::Time start = 0;
    sim::Time end = 0;
    size_t first_entry = 0;
    std::optional<size_t> end_entry;  // unset while the phase is open
  };

  void Drain();
  void Step(sim::TraceEntry entry);
  // Writes the group's lines (its best fold, or its first entry alone) and queues the entries after
  // them to be read again.
  void Resolve();
  // Resolves until nothing is held: the next entry cannot continue a poll.
  void ResolveAll();
  void PhaseMarks(size_t index);
  void GroupStart(const sim::TraceEntry& first);
  void SmmExit();
  void Line(const nlohmann::json& line);

  const sim::Trace& trace_;
  std::function<void(const std::string&)> out_;
  size_t added_ = 0;  // entries added: the index of the next one

  // Entries waiting to be read (added, or left over after a fold).
  std::deque<sim::TraceEntry> queue_;
  // The group being read: a run of reads that may be a poll, from index group_start_.
  size_t group_start_ = 0;
  size_t group_size_ = 0;              // entries read into the group
  std::vector<sim::TraceEntry> head_;  // its first kMaxPollPeriod entries
  std::deque<sim::TraceEntry> tail_;   // its latest kTailEntries entries
  std::array<Candidate, kMaxPollPeriod> candidates_;

  std::vector<Phase> phases_;
  size_t marked_phase_ = 0;  // phases whose marks are all written
  bool phase_open_ = false;  // the begin mark of phases_[marked_phase_] is written
  bool in_smm_ = false;
  nlohmann::json smm_entry_;                 // the open SMM entry mark
  std::optional<sim::TraceEntry> previous_;  // the entry before the group's first
};

std::string FoldedTraceLines(const sim::Trace& trace, const std::vector<PhaseSpan>& phases);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_
