// The questions an engineer asks boardsim, each one command: are two runs the same (byte for
// byte), what does a setting change (diff), which values of a key change anything (sweep), what
// happened when (timeline, as trace-event JSON and as a page a browser draws), what was on the bus
// (bus view, folded trace).
#include <algorithm>
#include <set>

#include "boardsim_test_util.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BoardsimQuestions, TwoRunsAreByteIdentical) {
  ToolRun text_a = RunTool({"--no-host-times"});
  ToolRun text_b = RunTool({"--no-host-times"});
  ASSERT_EQ(text_a.exit_code, 0) << text_a.err;
  EXPECT_EQ(text_a.out, text_b.out);
  EXPECT_EQ(text_a.out.find("host"), text_a.out.find("host bridge"));  // no host time at all
  EXPECT_EQ(text_a.out.find("Host time"), std::string::npos);

  ToolRun json_a = RunTool({"--json", "--no-host-times", "--set", "setup.bytes.209=1"});
  ToolRun json_b = RunTool({"--json", "--no-host-times", "--set", "setup.bytes.209=1"});
  ASSERT_EQ(json_a.exit_code, 0) << json_a.err;
  EXPECT_EQ(json_a.out, json_b.out);
  EXPECT_FALSE(json::parse(json_a.out).contains("host_time_ms"));

  // With host times, they are one group at the end, and all before it is the same again.
  ToolRun timed = RunTool({});
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  size_t host = timed.out.find("\nHost time");
  ASSERT_NE(host, std::string::npos);
  EXPECT_EQ(timed.out.substr(0, host), text_a.out.substr(0, host));
}

// The diff of the board as shipped against one changed Setup byte, and what sweep says of the
// same byte: the same facts.
TEST(BoardsimQuestions, DiffAndSweepNameTheFactsASettingChanges) {
  ToolRun diff = RunTool({"diff", "default", "default", "--set", "setup.bytes.209=1", "--json"});
  ASSERT_EQ(diff.exit_code, 1) << diff.err << diff.out;
  json d = json::parse(diff.out);
  EXPECT_FALSE(d["equal"].get<bool>());
  ASSERT_EQ(d["scenario"].size(), 1u);
  EXPECT_EQ(d["scenario"][0]["fact"], "setup.bytes.209");
  // The record field, the monitor registers board_pei programs from it, and the writes that put
  // them there: nothing else.
  std::set<std::string> groups, registers, written;
  for (const auto& c : d["changes"]) {
    groups.insert(c["group"].get<std::string>());
    const std::string fact = c["fact"];
    if (c["group"] == "hardware monitor registers") registers.insert(fact.substr(fact.size() - 4));
    if (c["group"] == "SMBus transactions") {
      EXPECT_NE(fact.find("hardware monitor 0x28 write_byte register 0x"), std::string::npos);
      written.insert(fact.substr(fact.find("register 0x") + 9, 4));
    }
  }
  EXPECT_EQ(groups, (std::set<std::string>{"BoardInfoPpi", "hardware monitor registers",
                                           "SMBus transactions"}))
      << d["changes"].dump(1);
  EXPECT_FALSE(registers.empty());
  EXPECT_EQ(written, registers);
  bool level_set = false;
  for (const auto& c : d["changes"]) {
    if (c["group"] == "BoardInfoPpi") {
      EXPECT_EQ(c["fact"], "MonitorLevelSet (offset 8)");
      EXPECT_EQ(c["a"], "0x00");
      EXPECT_EQ(c["b"], "0x01");
      level_set = true;
    }
  }
  EXPECT_TRUE(level_set);

  ToolRun text = RunTool({"diff", "default", "default", "--set", "setup.bytes.209=1"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("MonitorLevelSet (offset 8)"), std::string::npos) << text.out;

  ToolRun sweep = RunTool({"sweep", "setup.bytes", "208..210", "--value", "1", "--json"});
  ASSERT_EQ(sweep.exit_code, 0) << sweep.err;
  json s = json::parse(sweep.out);
  ASSERT_EQ(s["values"].size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(s["values"][i]["assignment"], "setup.bytes." + std::to_string(208 + i) + "=1");
  }
  EXPECT_EQ(s["values"][1]["changes"], d["changes"]);
  EXPECT_TRUE(s["values"][1]["beyond_policy_hobs"].get<bool>());
  // Byte 210 is the board-info record's other monitor field.
  for (const auto& c : s["values"][2]["changes"]) {
    if (c["group"] == "BoardInfoPpi") EXPECT_EQ(c["fact"], "MonitorTempMargin (offset 9)");
  }
}

TEST(BoardsimQuestions, DiffExitStatusLikeDiff) {
  TempDir dir;
  std::ofstream(dir / "bad.toml") << "[cpu]\nplatform_idd = 1\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string text;
  } cases[] = {
      {{"diff", "default", "default"}, 0, "No fact differs"},
      {{"diff", "default", dir / "bad.toml"}, 2, "platform_idd: unknown key"},
      {{"diff", "default", dir / "missing.toml"}, 2, "no such scenario file"},
      {{"diff", "default", "default", "--set", "setup.size=70000"}, 2, "out of range"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back() << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
  }
}

TEST(BoardsimQuestions, TimelineSlicesMatchTheReport) {
  TempDir dir;
  ToolRun run = RunTool({"--json", "--timeline", dir / "boot.json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json r = json::parse(run.out);
  json t = json::parse(ReadFile(dir / "boot.json"));
  std::map<int, std::string> tracks;
  std::map<std::string, std::vector<json>> by_track;
  for (const auto& e : t["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") tracks[e["tid"]] = e["args"]["name"];
  }
  for (const auto& e : t["traceEvents"]) {
    if (e["ph"] == "X") by_track[tracks.at(e["tid"].get<int>())].push_back(e);
  }
  // Phases as long as the report says.
  ASSERT_EQ(by_track["phases"].size(), 4u);
  for (const auto& p : by_track["phases"]) {
    EXPECT_NEAR(p["dur"].get<double>(), r["virtual_time_us"][p["name"].get<std::string>()], 1e-6);
  }
  // Each SMI with its SMM residency.
  ASSERT_EQ(by_track["SMIs (SMM residency)"].size(), r["smis"].size());
  ASSERT_FALSE(r["smis"].empty());
  for (size_t i = 0; i < r["smis"].size(); i++) {
    const json& slice = by_track["SMIs (SMM residency)"][i];
    EXPECT_NEAR(slice["dur"].get<double>(), r["smis"][i]["virtual_us"], 1e-6);
    EXPECT_NEAR(slice["ts"].get<double>(), r["smis"][i]["time_ns"].get<double>() / 1000, 1e-6);
  }
  // Each SMBus transaction on its device's track, as long as its bus time.
  size_t smbus = 0;
  for (const auto& x : r["smbus_transactions"]) {
    std::string track =
        "SMBus " + x["address_hex"].get<std::string>() + " " + x["device"].get<std::string>();
    ASSERT_TRUE(by_track.count(track)) << track;
    smbus++;
  }
  size_t smbus_slices = 0;
  for (const auto& [name, slices] : by_track) {
    if (name.rfind("SMBus ", 0) == 0) smbus_slices += slices.size();
  }
  EXPECT_EQ(smbus_slices, smbus);
  const json& first = r["smbus_transactions"][0];
  const json& first_slice = by_track["SMBus " + first["address_hex"].get<std::string>() + " " +
                                     first["device"].get<std::string>()][0];
  EXPECT_NEAR(first_slice["dur"].get<double>(), first["duration_ns"].get<double>() / 1000, 1e-6);
  // Driver entry points, notifications by TPL, PM-timer waits, board_pei's entry.
  std::set<std::string> drivers;
  for (const auto& d : by_track["DXE: driver entry points"]) drivers.insert(d["name"]);
  for (const char* module : {"board_dxe", "smbus_sync_dxe", "hwmon_smm", "hwmon_smm (SMM)"}) {
    EXPECT_TRUE(drivers.count(module)) << module;
  }
  EXPECT_FALSE(by_track["PM-timer waits"].empty());
  EXPECT_FALSE(by_track["PEI: entry and PPI notifications"].empty());
  bool tpl_track = false;
  for (const auto& [name, slices] : by_track)
    tpl_track |= name.rfind("notifications at TPL", 0) == 0;
  EXPECT_TRUE(tpl_track);
}

std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

TEST(BoardsimQuestions, TimelinePageDrawsItsTracksInABrowser) {
  const std::string chromium = Chromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  TempDir dir;
  ToolRun run = RunTool({"--timeline", dir / "boot.html"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string page = ReadFile(dir / "boot.html");
  EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));  // nothing fetched
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("<script src"), std::string::npos);
  size_t tracks = 0;
  for (size_t at = page.find("<g class=\"track\""); at != std::string::npos;
       at = page.find("<g class=\"track\"", at + 1)) {
    tracks++;
  }
  ASSERT_GE(tracks, 8u);

  const std::string command =
      chromium +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --enable-logging=stderr --v=0 --user-data-dir='" +
      dir / "profile" + "' --virtual-time-budget=2000 --dump-dom 'file://" + dir / "boot.html" +
      "' >'" + dir / "dom.html" + "' 2>'" + dir / "chromium.log" + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(dir / "chromium.log");
  const std::string dom = ReadFile(dir / "dom.html");
  const std::string log = ReadFile(dir / "chromium.log");
  // The page's script ran to its end and found every track drawn with a width; nothing failed.
  EXPECT_NE(dom.find("data-tracks-drawn=\"" + std::to_string(tracks) + "\""), std::string::npos)
      << dom.substr(0, 400);
  EXPECT_EQ(dom.find("data-error"), std::string::npos);
  EXPECT_NE(dom.find("showing 0.000 us"), std::string::npos);
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  EXPECT_EQ(log.find(":ERROR:CONSOLE"), std::string::npos) << log;
}

TEST(BoardsimQuestions, BusViewAndFoldedTrace) {
  TempDir dir;
  ToolRun run = RunTool({"--no-host-times", "--trace", dir / "trace.jsonl"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Transactions per phase, decoded, polls folded; a register grid per device.
  for (const char* text :
       {"SMBus transactions in order", "hardware monitor 0x28  write_byte  write 0x00 bank select",
        "SMBus device registers after the boot", "hardware monitor 0x28 bank 1:",
        "         0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n    00: ", "\n    f0: "}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }

  std::ifstream lines(dir / "trace.jsonl");
  std::vector<json> trace;
  for (std::string line; std::getline(lines, line);) trace.push_back(json::parse(line));
  std::vector<std::string> marks;
  size_t folded = 0, entries = 0, smi_entries = 0, smi_exits = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    const json& e = trace[i];
    const std::string kind = e["kind"];
    if (kind == "phase_begin" || kind == "phase_end")
      marks.push_back(kind + " " + e["phase"].get<std::string>());
    smi_entries += kind == "smi_entry";
    smi_exits += kind == "smi_exit";
    const size_t count = e.value("count", size_t{1});
    entries += count;
    if (count > 1) folded += count;
    // A poll is one line (a status read after it may follow): never three alike in a row.
    auto same = [&](size_t a, size_t b) {
      return trace[a]["kind"] == trace[b]["kind"] && trace[a]["kind"] == "io_read" &&
             trace[a]["address"] == trace[b]["address"] && trace[a]["image"] == trace[b]["image"];
    };
    if (i >= 2) EXPECT_FALSE(same(i - 2, i - 1) && same(i - 1, i)) << e.dump();
  }
  EXPECT_EQ(marks, (std::vector<std::string>{"phase_begin pei", "phase_end pei", "phase_begin dxe",
                                             "phase_end dxe", "phase_begin ready_to_boot",
                                             "phase_end ready_to_boot", "phase_begin runtime",
                                             "phase_end runtime"}));
  // Most of a boot's accesses are polls of the SMBus status and the delay port.
  EXPECT_GT(folded * 2, entries) << folded << " of " << entries;
  EXPECT_GT(smi_entries, 0u);
  EXPECT_EQ(smi_entries, smi_exits);
}

}  // namespace
}  // namespace boardsim::testing
