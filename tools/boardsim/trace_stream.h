// The trace of a boardsim run as the boot makes it: each entry goes to the trace file (when there
// is one) as it is appended, and only the entries the report reads stay in memory, so memory
// follows the work the report shows, not the length of the trace. What the report reads:
// board_pei's CreateHob calls and 32-bit GPIO register reads; board_dxe's writes to the mailbox,
// the RTC, PM1 and the SMI port; smbus_sync_dxe's extended-CMOS accesses; every software SMI with
// the first entry of each image in the SMM run after it, the run's last entry and the entry that
// ends it (enough for the SMI's handlers and duration).
#ifndef BOARD_TOOLS_BOARDSIM_TRACE_STREAM_H_
#define BOARD_TOOLS_BOARDSIM_TRACE_STREAM_H_

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>
#include <string>

#include "sim/core/trace.h"
#include "tools/boardsim/facts.h"
#include "tools/boardsim/trace_lines.h"

namespace boardsim {

class TimelineRecorder;

// A write to the trace file failed (the reason, as strerror gives it): the boot ends there.
class TraceWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TraceStream {
 public:
  // Attaches to the trace until Detach() or the end of the object. `out` may be null (no file);
  // `keep_all` keeps every entry in memory as well (for callers that read the whole trace).
  TraceStream(sim::Trace& trace, std::FILE* out, bool keep_all = false);
  ~TraceStream();
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;

  void Add(sim::TraceEntry&& entry);
  // Every entry also goes to `recorder` (the timeline's slices), kept or not.
  void set_timeline(TimelineRecorder* recorder) { timeline_ = recorder; }
  // Every entry also goes to `waits` (where the SMIs' handlers waited), kept or not.
  void set_smi_waits(SmiWaits* waits) { smi_waits_ = waits; }
  // Software SMIs after the first `listed` of the boot are counted into `unlisted` (by the phase
  // `phase_of` names for their time) instead of keeping their entries. Not with `keep_all`.
  void LimitSmis(size_t listed, UnlistedSmis* unlisted,
                 std::function<std::string(sim::Time)> phase_of);
  // Passes the entries the trace holds now (loaded from the PEI handoff) through Add.
  void TakeLoaded();
  // Writes a line of its own (the boot marker) before the boot's entries.
  void WriteLine(const std::string& line);
  // Phase marks for the trace file (see TraceLineWriter).
  void BeginPhase(const std::string& name, sim::Time time);
  void EndPhase(sim::Time time);
  // The end of the boot: writes the lines still held, hands everything to the file and keeps the
  // last SMM run's latest entry. Call before the report reads the kept entries.
  void Finish();
  void Detach();
  // False once a write to the file failed (the write threw TraceWriteError).
  bool ok() const { return ok_; }

 private:
  void Keep(const sim::TraceEntry& entry);
  // True when the entry belongs to an SMI beyond the listed ones (and is counted, not kept).
  bool CountUnlisted(const sim::TraceEntry& entry);
  void CloseUnlisted();
  void Write(const std::string& text);
  void WriteOut();

  sim::Trace& trace_;
  std::FILE* out_;
  bool keep_all_;
  std::optional<TraceLineWriter> writer_;
  TimelineRecorder* timeline_ = nullptr;
  SmiWaits* smi_waits_ = nullptr;
  bool finished_ = false;
  std::string buffer_;
  bool ok_ = true;
  bool attached_ = false;
  // The SMM run in progress: images seen, and its latest entry not kept yet.
  bool in_smm_run_ = false;
  bool keep_next_ = false;
  std::vector<uint16_t> run_images_;  // a handful
  std::vector<uint8_t> readers_;  // by image index: whose accesses the report reads
  std::optional<sim::TraceEntry> run_last_;
  // SMIs beyond the listed ones: those whose SMM run is still going.
  struct OpenSmi {
    UnlistedSmis::Key key;
    sim::Time start = 0;
    sim::Time end = 0;
    std::set<std::string> handlers;
  };
  size_t smis_listed_ = SIZE_MAX;
  size_t smis_seen_ = 0;
  UnlistedSmis* unlisted_ = nullptr;
  std::function<std::string(sim::Time)> phase_of_;
  std::vector<OpenSmi> open_smis_;
};

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TRACE_STREAM_H_
