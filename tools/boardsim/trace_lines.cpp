#include "tools/boardsim/trace_lines.h"

#include <cstdio>

namespace boardsim {
namespace {

using nlohmann::json;
using sim::TraceEntry;
using sim::TraceKind;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bool IsRead(const TraceEntry& e) {
  return e.kind == TraceKind::kPortRead || e.kind == TraceKind::kMemRead ||
         e.kind == TraceKind::kMsrRead;
}

// A later read continues a poll: the same place, width, image and mode.
bool SamePoll(const TraceEntry& a, const TraceEntry& b) {
  return IsRead(b) && b.kind == a.kind && b.address == a.address && b.width == a.width &&
         b.image == a.image && b.in_smm == a.in_smm;
}

constexpr size_t kMaxPollPeriod = 4;

// Whether entries [at + cycles*period, at + (cycles+1)*period) repeat the reads of the first cycle,
// within one phase.
bool CycleRepeats(const std::vector<TraceEntry>& entries, const std::vector<PhaseSpan>& phases,
                  size_t at, size_t period, size_t cycles) {
  const size_t start = at + cycles * period;
  if (start + period > entries.size()) return false;
  for (size_t m = 0; m < period; m++) {
    const TraceEntry& first = entries[at + m];
    if (!IsRead(first) || !SamePoll(first, entries[start + m])) return false;
  }
  for (const auto& p : phases) {
    if (p.first_entry > at && p.first_entry < start + period) return false;
  }
  return true;
}

}  // namespace

std::string FoldedTraceLines(const sim::Trace& trace, const std::vector<PhaseSpan>& phases) {
  const auto& entries = trace.entries();
  std::string out;
  auto line = [&out](const json& j) {
    out += j.dump();
    out += '\n';
  };
  size_t phase = 0;
  bool phase_open = false;
  // The phase marks due before entry `index`: ends of phases that are over, then beginnings.
  auto phase_marks = [&](size_t index) {
    while (phase < phases.size()) {
      const PhaseSpan& p = phases[phase];
      if (!phase_open) {
        if (p.first_entry > index) return;
        line({{"kind", "phase_begin"}, {"phase", p.name}, {"t_ns", p.virtual_start}});
        phase_open = true;
      }
      if (p.end_entry > index) return;
      line({{"kind", "phase_end"}, {"phase", p.name}, {"t_ns", p.virtual_end}});
      phase_open = false;
      phase++;
    }
  };

  bool in_smm = false;
  json smm_entry;  // the open SMM entry mark
  for (size_t i = 0; i < entries.size();) {
    phase_marks(i);
    const TraceEntry& e = entries[i];
    if (e.in_smm != in_smm) {
      if (e.in_smm) {
        smm_entry = {{"kind", "smm_entry"}, {"t_ns", e.time}};
        if (i > 0 && entries[i - 1].kind == TraceKind::kEvent &&
            entries[i - 1].name == "SoftwareSmi") {
          smm_entry["kind"] = "smi_entry";
          smm_entry["smi"] = entries[i - 1].args;
        }
        line(smm_entry);
      } else {
        const bool smi = smm_entry["kind"] == "smi_entry";
        json exit = {
            {"kind", smi ? "smi_exit" : "smm_exit"},
            {"t_ns", entries[i - 1].time},
            {"smm_us", (entries[i - 1].time - smm_entry["t_ns"].get<uint64_t>()) / 1000.0}};
        if (smi) exit["smi"] = smm_entry["smi"];
        line(exit);
      }
      in_smm = e.in_smm;
    }
    // A poll: a cycle of one to four reads (a status read and a delay read, say) repeated. The
    // period that folds the most entries wins; the cycle's lines carry the repetitions.
    size_t best_period = 1, best_cycles = 1;
    for (size_t period = 1; period <= kMaxPollPeriod && IsRead(e); period++) {
      size_t cycles = 1;
      while (CycleRepeats(entries, phases, i, period, cycles)) cycles++;
      if (cycles >= 2 && cycles * period > best_cycles * best_period) {
        best_period = period;
        best_cycles = cycles;
      }
    }
    for (size_t m = 0; m < best_period; m++) {
      json j = trace.EntryToJson(entries[i + m]);
      if (best_cycles > 1) {
        const TraceEntry& last = entries[i + (best_cycles - 1) * best_period + m];
        j["count"] = best_cycles;
        if (best_period > 1) j["cycle"] = best_period;
        j["t_end_ns"] = last.time;
        if (last.value != entries[i + m].value) {
          j["first_value"] = j["value"];
          j["value"] = Hex(last.value);
        }
      }
      line(j);
    }
    i += best_cycles * best_period;
  }
  if (in_smm && !entries.empty()) {
    const bool smi = smm_entry["kind"] == "smi_entry";
    json exit = {{"kind", smi ? "smi_exit" : "smm_exit"},
                 {"t_ns", entries.back().time},
                 {"smm_us", (entries.back().time - smm_entry["t_ns"].get<uint64_t>()) / 1000.0}};
    if (smi) exit["smi"] = smm_entry["smi"];
    line(exit);
  }
  phase_marks(entries.size());
  return out;
}

}  // namespace boardsim
