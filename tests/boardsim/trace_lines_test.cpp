// The trace file's lines made one entry at a time: polls of one to four reads folded, never across
// the start of a phase, what follows a fold read again, SMM marks, and a long poll held as a few
// entries and written as one line when it ends.
#include "tools/boardsim/trace_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boardsim {
namespace {

using nlohmann::json;
using sim::TraceEntry;
using sim::TraceKind;

// One step of a case: an entry, or a phase beginning ("+name") or ending ("-").
struct Step {
  TraceEntry entry;
  std::string phase;
};

Step Read(uint64_t port, uint64_t value, bool smm = false) {
  TraceEntry e;
  e.kind = TraceKind::kPortRead;
  e.width = 1;
  e.image = 1;
  e.address = port;
  e.value = value;
  e.in_smm = smm;
  return {e, ""};
}

Step Write(uint64_t port, uint64_t value, bool smm = false) {
  Step s = Read(port, value, smm);
  s.entry.kind = TraceKind::kPortWrite;
  return s;
}

Step Smi(const std::string& command) {
  TraceEntry e;
  e.kind = TraceKind::kEvent;
  e.name = "SoftwareSmi";
  e.args = command;
  return {e, ""};
}

Step Begin(const std::string& name) { return {{}, "+" + name}; }
Step End() { return {{}, "-"}; }

// A line in a few words: "io_read 0x80 x5", "io_read 0x80 x3 /2 0x0->0x1", "phase_begin dxe".
std::string Words(const json& j) {
  const std::string kind = j["kind"];
  if (kind == "phase_begin" || kind == "phase_end")
    return kind + " " + j["phase"].get<std::string>();
  if (kind == "smi_entry") return kind + " " + j["smi"].get<std::string>();
  if (kind == "smi_exit") {
    return kind + " " + j["smi"].get<std::string>() + " " +
           std::to_string(j["smm_us"].get<double>());
  }
  if (kind == "smm_entry" || kind == "smm_exit") return kind;
  if (kind == "event") return kind + " " + j["name"].get<std::string>();
  std::string words = kind + " " + j["address"].get<std::string>();
  if (j.contains("count")) words += " x" + std::to_string(j["count"].get<int>());
  if (j.contains("cycle")) words += " /" + std::to_string(j["cycle"].get<int>());
  if (j.contains("first_value")) {
    words += " " + j["first_value"].get<std::string>() + "->" + j["value"].get<std::string>();
  }
  return words;
}

// The lines of the steps, made one entry at a time; each entry's time is its index in microseconds.
std::vector<std::string> Lines(std::vector<Step> steps) {
  sim::Trace trace;
  trace.InternImage("platform");
  trace.InternImage("driver");
  std::vector<std::string> out;
  TraceLineWriter writer(trace, [&out](const std::string& line) {
    ASSERT_EQ(line.back(), '\n');
    out.push_back(Words(json::parse(line)));
  });
  sim::Time now = 0;
  for (Step& step : steps) {
    if (step.phase.empty()) {
      step.entry.time = now;
      now += 1000;
      writer.Add(step.entry);
    } else if (step.phase == "-") {
      writer.EndPhase(now);
    } else {
      writer.BeginPhase(step.phase.substr(1), now);
    }
  }
  writer.Finish();
  return out;
}

std::vector<Step> Repeat(const std::vector<Step>& cycle, int times) {
  std::vector<Step> out;
  for (int i = 0; i < times; i++) out.insert(out.end(), cycle.begin(), cycle.end());
  return out;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct LinesCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

class TraceLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TraceLinesTest, FoldsAndMarks) { EXPECT_EQ(Lines(GetParam().steps), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceLinesTest,
    ::testing::Values(
        LinesCase{"ReadsOfOnePort",
                  Join({Repeat({Read(0x80, 0)}, 5), {Write(0x80, 1)}}),
                  {"io_read 0x80 x5", "io_write 0x80"}},
        LinesCase{"TwoReadCycleWithItsLastValue",
                  Join({Repeat({Read(0x400, 0x40), Read(0x80, 0)}, 3),
                        {Read(0x400, 0x42), Read(0x80, 0)},
                        {Write(0x400, 0x42)}}),
                  {"io_read 0x400 x4 /2 0x40->0x42", "io_read 0x80 x4 /2", "io_write 0x400"}},
        LinesCase{"TheLongestFoldWins",
                  // Two ports read in turn: periods 2 and 4 fold as many reads; the shorter wins.
                  Join({Repeat({Read(0x10, 0), Read(0x11, 0)}, 4)}),
                  {"io_read 0x10 x4 /2", "io_read 0x11 x4 /2"}},
        LinesCase{"EntriesAfterAFoldAreReadAgain",
                  // 0x10 twice, then 0x20 three times: period 2 fails at the first 0x20, period 1
                  // folds the two 0x10 reads; the 0x20 reads it had seen start the next poll.
                  Join({Repeat({Read(0x10, 0)}, 2), Repeat({Read(0x20, 0)}, 3)}),
                  {"io_read 0x10 x2", "io_read 0x20 x3"}},
        LinesCase{"NoFoldAcrossTheStartOfAPhase",
                  Join({{Begin("dxe")},
                        Repeat({Read(0x80, 0)}, 3),
                        {End(), Begin("runtime")},
                        Repeat({Read(0x80, 0)}, 3),
                        {End()}}),
                  {"phase_begin dxe", "io_read 0x80 x3", "phase_end dxe", "phase_begin runtime",
                   "io_read 0x80 x3", "phase_end runtime"}},
        LinesCase{"SoftwareSmiEnteredAndLeft",
                  Join({{Smi("0x77")}, Repeat({Read(0x400, 0, true)}, 2), {Write(0xB2, 0x77)}}),
                  // Entry at 1 us, last SMM entry at 2 us.
                  {"event SoftwareSmi", "smi_entry 0x77", "io_read 0x400 x2",
                   "smi_exit 0x77 1.000000", "io_write 0xB2"}},
        LinesCase{"BootEndingInSmm",
                  Join({{Begin("runtime")}, {Smi("0x88")}, {Write(0x2E, 1, true)}, {End()}}),
                  {"phase_begin runtime", "event SoftwareSmi", "smi_entry 0x88", "io_write 0x2E",
                   "smi_exit 0x88 0.000000", "phase_end runtime"}}),
    [](const auto& info) { return info.param.name; });

// A hung poll: a million reads are one line, written when the poll ends, not before.
TEST(TraceLines, LongPollIsOneLineWhenItEnds) {
  sim::Trace trace;
  trace.InternImage("platform");
  trace.InternImage("driver");
  std::vector<std::string> lines;
  TraceLineWriter writer(trace, [&lines](const std::string& line) { lines.push_back(line); });
  TraceEntry read = Read(0x400, 0x40).entry;
  for (int i = 0; i < 1000000; i++) {
    read.time = i;
    writer.Add(read);
  }
  EXPECT_TRUE(lines.empty());
  writer.Add(Write(0x400, 0x40).entry);
  writer.Finish();
  ASSERT_EQ(lines.size(), 2u);
  json poll = json::parse(lines[0]);
  EXPECT_EQ(poll["count"], 1000000);
  EXPECT_EQ(poll["t_end_ns"], 999999);
}

}  // namespace
}  // namespace boardsim
