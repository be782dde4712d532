// The questions an engineer asks boardsim, each one command: are two runs the same (byte for
// byte), what does a setting change (diff), which values of a key change anything (sweep), what
// happened when (timeline, as trace-event JSON and as a page a browser draws), what was on the bus
// (bus view, folded trace).
#include <algorithm>
#include <regex>
#include <set>

#include "boardsim_test_util.h"
#include "sim/core/trace.h"
#include "tools/boardsim/report.h"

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
  // No host time at all (the summary before the board only names the host_time group).
  const size_t board = text_a.out.find("\nBoard\n");
  ASSERT_NE(board, std::string::npos);
  EXPECT_EQ(text_a.out.find("host", board), text_a.out.find("host bridge"));
  EXPECT_EQ(text_a.out.substr(0, board).find("host "), std::string::npos);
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
    if (c["group"] == "BoardInfoPpi") {
      EXPECT_EQ(c["fact"], "MonitorTempMargin (offset 9)");
    }
  }

  // Aimed: --only counts the facts of some groups; 209 changes PEI's and the bus's only.
  ToolRun aimed = RunTool({"sweep", "setup.bytes", "209", "--value", "1", "--only", "dxe", "--json"});
  ASSERT_EQ(aimed.exit_code, 0) << aimed.err;
  EXPECT_FALSE(json::parse(aimed.out)["values"][0]["changed"].get<bool>()) << aimed.out;
  // A list-valued key takes one list per value.
  ToolRun lists = RunTool({"sweep", "dxe.protocols_at_start", "[smbus_hc,smm_base]", "[]", "--json"});
  ASSERT_EQ(lists.exit_code, 0) << lists.err;
  const json l = json::parse(lists.out);
  ASSERT_EQ(l["values"].size(), 2u);
  EXPECT_EQ(l["values"][0]["assignment"], "dxe.protocols_at_start=[smbus_hc,smm_base]");
  EXPECT_EQ(l["values"][1]["assignment"], "dxe.protocols_at_start=[]");
  EXPECT_TRUE(l["values"][1]["changed"].get<bool>());
}

// What the report counts, it explains: the run-time events as they ran (in diff too), an SMI
// raised while another agent held the SMBus controller, the first stray accesses.
TEST(BoardsimQuestions, TheReportExplainsWhatItCounts) {
  const json r = BootReport({"runtime.events=[smbus_take, smi:0x77, smbus_release, smi:0x77, s3]"});
  std::vector<std::string> events;
  for (const auto& e : r["runtime_events"]) events.push_back(e["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"smbus_take", "smi:0x77", "smbus_release",
                                              "smi:0x77", "s3"}));
  std::vector<bool> noted;
  for (const auto& smi : r["smis"]) {
    if (smi["raised_by"] == "os") noted.push_back(smi.contains("note"));
  }
  EXPECT_EQ(noted, (std::vector<bool>{true, false}));
  const std::string text = RenderReport(r, "test");
  EXPECT_NE(text.find("held the SMBus controller"), std::string::npos) << text;
  EXPECT_NE(text.find("  s3\n"), std::string::npos) << text;
  // Where an SMI's time went: its transactions' time on the bus, the handler's waiting for the
  // controller and its status, and the rest add up to it.
  auto adds_up = [](const json& smi) {
    const json& spent = smi["time_spent"];
    EXPECT_NEAR(spent["smbus_us"].get<double>() + spent["waiting_us"].get<double>() +
                    spent["handler_us"].get<double>(),
                smi["virtual_us"].get<double>(), 1e-6)
        << smi;
    EXPECT_GE(spent["handler_us"].get<double>(), 0.0) << smi;
  };
  bool spent_on_the_bus = false;
  for (const auto& smi : r["smis"]) {
    adds_up(smi);
    const json& spent = smi["time_spent"];
    spent_on_the_bus |= spent["smbus_transactions"].get<size_t>() > 0 &&
                        spent["smbus_us"].get<double>() > 0 &&
                        spent["waiting_us"].get<double>() > 0;
  }
  EXPECT_TRUE(spent_on_the_bus) << r["smis"];
  EXPECT_NE(text.find(" on the bus, "), std::string::npos);
  EXPECT_NE(text.find(" waiting for the controller and its status, handler code and other "
                      "accesses "),
            std::string::npos);
  // The same SMI, with each of its 15 reads of the hardware monitor: 39 bit times at the bus's
  // clock on the wire, the handler's polls outside them waiting, whatever the clock.
  auto boot = [](const std::string& assignment) {
    ToolRun run = RunTool({"--json", "--set", assignment});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return json::parse(run.out);
  };
  for (const char* hz : {"100000", "10000"}) {
    SCOPED_TRACE(hz);
    const json slow = boot(std::string("devices.smbus_hz=") + hz);
    const json& smi = slow["smis"].back();
    adds_up(smi);
    EXPECT_EQ(smi["time_spent"]["smbus_transactions"], 15);
    EXPECT_NEAR(smi["time_spent"]["smbus_us"].get<double>(), 15 * 39 * 1e6 / std::stod(hz), 1e-6);
    EXPECT_GT(smi["time_spent"]["waiting_us"].get<double>(), 0.0);
  }
  // A controller that never finishes: no transaction reaches the bus, and the handler's time is
  // its waiting, up to its timeout.
  const json hung = boot("devices.smbus_hang=true");
  const json& stuck = hung["smis"].back();
  adds_up(stuck);
  EXPECT_EQ(stuck["time_spent"]["smbus_us"].get<double>(), 0.0);
  EXPECT_GT(stuck["time_spent"]["waiting_us"].get<double>(),
            0.99 * stuck["virtual_us"].get<double>())
      << stuck;
  // The devices' registers before and after, the changed cells marked.
  ASSERT_EQ(r["smbus_registers_before"].size(), r["smbus_registers"].size());
  size_t changed = 0;
  for (const auto& [key, grid] : r["smbus_registers"].items()) {
    const std::vector<uint8_t> after = Bytes(grid["bytes"]);
    const std::vector<uint8_t> before = Bytes(r["smbus_registers_before"][key]);
    ASSERT_EQ(before.size(), after.size()) << key;
    for (size_t i = 0; i < after.size(); i++) changed += before[i] != after[i];
  }
  EXPECT_GT(changed, 0u);
  size_t marked = 0;
  const std::string heading = "SMBus device registers after the boot (* changed by the boot)\n";
  size_t grids = text.find(heading);
  ASSERT_NE(grids, std::string::npos);
  grids += heading.size();
  for (size_t at = text.find('*', grids); at != std::string::npos; at = text.find('*', at + 1)) {
    marked++;
  }
  EXPECT_EQ(marked, changed);
  EXPECT_TRUE(r["stray_accesses"].is_array());
  EXPECT_EQ(r["stray_accesses"].size(), std::min(r["strays"].get<size_t>(), sim::Trace::kKeptStrays));

  // An s3 that changes nothing else still shows in diff.
  ToolRun diff = RunTool({"diff", "default", "default", "--set", "runtime.events=[smi:0x77, s3]",
                          "--only", "runtime", "--json"});
  ASSERT_EQ(diff.exit_code, 1) << diff.err;
  const json changes = json::parse(diff.out)["changes"];
  ASSERT_EQ(changes.size(), 1u) << changes;
  EXPECT_EQ(changes[0]["group"], "run-time events");
  EXPECT_NE(changes[0]["fact"].get<std::string>().find("s3"), std::string::npos) << changes;
  ToolRun only = RunTool({"diff", "default", "default", "--set", "setup.bytes.209=1", "--only",
                          "dxe,runtime"});
  EXPECT_EQ(only.exit_code, 0) << only.out << only.err;  // 209 changes PEI and SMBus facts only
  EXPECT_NE(only.out.find("No fact differs within --only dxe,runtime"), std::string::npos)
      << only.out;
}

// The first stray accesses are kept however long the trace, each with its image, access, cause
// and the instruction that made it (its function from the image's map): here the SMBIOS table
// announced at 0xFE000000, where nothing answers.
TEST(BoardsimQuestions, StrayAccessesAreListedWithTheirCause) {
  const json r = BootReport(
      {"mailbox.bytes={\"0x4D0\"=0, \"0x4D1\"=0, \"0x4D2\"=0, \"0x4D3\"=0xFE}"});
  ASSERT_GT(r["strays"].get<size_t>(), sim::Trace::kKeptStrays);
  ASSERT_EQ(r["stray_accesses"].size(), sim::Trace::kKeptStrays);
  for (const auto& stray : r["stray_accesses"]) {
    EXPECT_EQ(stray["image"], "hwmon_smm") << stray;
    EXPECT_EQ(stray["address"].get<std::string>().substr(0, 4), "0xFE") << stray;
    EXPECT_EQ(stray["cause"], "no device claims this address: the read gave all-ones") << stray;
    EXPECT_FALSE(stray.contains("at")) << "host-built modules run no emulated instruction";
  }
  const std::string text = RenderReport(r, "test");
  EXPECT_NE(text.find("  the first 10 (when, image, access, where, why; the instruction that made "
                      "it):\n"),
            std::string::npos)
      << text;
#ifdef BOARDSIM_FIRMWARE_DIR
  // Booted from the EFI images, each names the instruction in hwmon_smm's SMRAM copy, with the
  // function the image's map puts there.
  ToolRun run = RunTool(
      {"--json", "--set", "mailbox.bytes={\"0x4D0\"=0, \"0x4D1\"=0, \"0x4D2\"=0, \"0x4D3\"=0xFE}"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json images = json::parse(run.out);
  ASSERT_EQ(images["stray_accesses"].size(), sim::Trace::kKeptStrays);
  const std::regex site(R"(hwmon_smm\.efi\+0x[0-9A-F]+ in SMRAM \(\S+\+0x[0-9A-F]+\))");
  for (const auto& stray : images["stray_accesses"]) {
    EXPECT_TRUE(std::regex_match(stray.value("at", ""), site)) << stray;
    EXPECT_NE(stray.value("instruction", "").find(" ptr ["), std::string::npos) << stray;
  }
  const std::string images_text = RenderReport(images, "test");
  EXPECT_NE(images_text.find("\n                   by "), std::string::npos) << images_text;
#endif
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

// A firmware change reviewed by what it does to the board: the build's images against a copy in
// which board_dxe's codec table holds one other byte (the low byte of the first pin configuration
// default of the codec at address 0: 0x10 -> 0x11).
TEST(BoardsimQuestions, DiffOfTwoImageSetsNamesWhatTheChangedImageDoes) {
#ifndef BOARDSIM_FIRMWARE_DIR
  GTEST_SKIP() << "this build makes no EFI images";
#else
  const std::filesystem::path built = BOARDSIM_FIRMWARE_DIR;
  TempDir dir;
  const std::filesystem::path changed = dir.path() / "changed";
  std::filesystem::create_directories(changed);
  for (const char* module : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    for (const char* ext : {".efi", ".map"}) {
      std::filesystem::copy_file(built / (std::string(module) + ext),
                                 changed / (std::string(module) + ext));
    }
  }
  std::string image = ReadFile((changed / "board_dxe.efi").string());
  // The verb that sets it: codec 0, node 0x14, verb 0x71C, payload 0x10; little-endian.
  const std::string verb("\x10\x1C\x47\x01", 4);
  const size_t at = image.find(verb);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(image.find(verb, at + 1), std::string::npos) << "the verb is in the image twice";
  image[at] = 0x11;
  std::ofstream((changed / "board_dxe.efi").string(), std::ios::binary | std::ios::trunc) << image;

  ToolRun run = RunTool({"diff", "--firmware-a", built.string(), "--firmware-b", changed.string(),
                         "--json"});
  ASSERT_EQ(run.exit_code, 1) << run.err << run.out;
  const json d = json::parse(run.out);
  ASSERT_EQ(d["images"].size(), 1u) << d["images"].dump();
  EXPECT_EQ(d["images"][0]["fact"], "board_dxe");
  EXPECT_TRUE(d["scenario"].empty());
  // The one row of the one table, and nothing else on the board.
  ASSERT_EQ(d["changes"].size(), 1u) << d["changes"].dump(1);
  EXPECT_EQ(d["changes"][0]["group"], "codec verbs");
  EXPECT_NE(d["changes"][0]["a"].get<std::string>().find("01471C10"), std::string::npos)
      << d["changes"][0].dump();
  EXPECT_NE(d["changes"][0]["b"].get<std::string>().find("01471C11"), std::string::npos)
      << d["changes"][0].dump();

  // The same change with a scenario given for both boots, as text; and no change, no difference.
  ToolRun text = RunTool({"diff", "default", "--set", "hwmon.fan2_rpm=0", "--firmware-a",
                          built.string(), "--firmware-b", changed.string()});
  EXPECT_EQ(text.exit_code, 1) << text.err;
  EXPECT_NE(text.out.find("Scenario keys that differ: none\nImages that differ:\n  board_dxe: "
                          "sha256 "),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("1 fact differs in 1 group"), std::string::npos) << text.out;
  ToolRun same = RunTool({"diff", "--firmware-a", built.string(), "--firmware-b", built.string()});
  EXPECT_EQ(same.exit_code, 0) << same.err << same.out;
  EXPECT_NE(same.out.find("Images that differ: none"), std::string::npos) << same.out;

  // Two image sets take one scenario at most; two scenarios need no image sets.
  EXPECT_EQ(RunTool({"diff", "default", "default", "--firmware-b", changed.string()}).exit_code, 2);
  EXPECT_EQ(RunTool({"diff", "default"}).exit_code, 2);
#endif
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
  // Each SMI with its SMM residency, and inside it on its track the SMBus transactions it made,
  // as many as its breakdown counts.
  std::vector<json> smi_slices, in_smis;
  for (const auto& slice : by_track["SMIs (SMM residency)"]) {
    (slice["cat"] == "smi" ? smi_slices : in_smis).push_back(slice);
  }
  ASSERT_EQ(smi_slices.size(), r["smis"].size());
  ASSERT_FALSE(r["smis"].empty());
  size_t made_in_smis = 0;
  for (size_t i = 0; i < r["smis"].size(); i++) {
    const json& slice = smi_slices[i];
    EXPECT_NEAR(slice["dur"].get<double>(), r["smis"][i]["virtual_us"], 1e-6);
    EXPECT_NEAR(slice["ts"].get<double>(), r["smis"][i]["time_ns"].get<double>() / 1000, 1e-6);
    const size_t made = r["smis"][i]["time_spent"]["smbus_transactions"].get<size_t>();
    made_in_smis += made;
    size_t inside = 0;
    for (const auto& x : in_smis) {
      const double start = x["ts"].get<double>(), end = start + x["dur"].get<double>();
      if (start < slice["ts"].get<double>() ||
          end > slice["ts"].get<double>() + slice["dur"].get<double>() + 1e-6) {
        continue;
      }
      inside++;
      EXPECT_EQ(x["cat"], "smbus") << x;
      EXPECT_EQ(x["args"]["smi"], slice["name"]) << x;
    }
    EXPECT_EQ(inside, made) << slice;
    if (made > 0) {
      EXPECT_TRUE(slice["args"].contains("waiting")) << slice;
    }
  }
  EXPECT_GT(made_in_smis, 0u);
  EXPECT_EQ(in_smis.size(), made_in_smis);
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
  EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
  EXPECT_EQ(log.find(":ERROR:CONSOLE"), std::string::npos) << log;

  // The time axis: ticks from 0, rising, each labelled in ms or us, and the range shown in the same
  // words.
  const std::regex tick_label(R"re(<text class="tick"[^>]*>([0-9.]+) (ms|\xC2\xB5s)</text>)re");
  std::vector<double> ticks;
  std::set<std::string> units;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tick_label);
       it != std::sregex_iterator(); ++it) {
    ticks.push_back(std::stod((*it)[1]));
    units.insert((*it)[2]);
  }
  ASSERT_GE(ticks.size(), 4u) << dom.substr(dom.find("<svg id=\"axis\""), 600);
  EXPECT_EQ(ticks.front(), 0.0);
  EXPECT_TRUE(std::is_sorted(ticks.begin(), ticks.end()) &&
              std::adjacent_find(ticks.begin(), ticks.end()) == ticks.end());
  ASSERT_EQ(units.size(), 1u);
  EXPECT_NE(dom.find("data-ticks=\"" + std::to_string(ticks.size()) + "\""), std::string::npos);
  EXPECT_NE(dom.find("showing 0 " + *units.begin() + " to "), std::string::npos);

  // Phase names on the phase bar, one per phase; the longest phase has room for its name.
  const std::regex phase_name(R"re(<text class="phase-name"([^>]*)>([a-z_]+)</text>)re");
  std::set<std::string> phases;
  size_t shown = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), phase_name);
       it != std::sregex_iterator(); ++it) {
    phases.insert((*it)[2]);
    shown += (*it)[1].str().find("display: none") == std::string::npos;
  }
  EXPECT_EQ(phases, (std::set<std::string>{"pei", "dxe", "ready_to_boot", "runtime"}));
  EXPECT_GE(shown, 1u);

  // Every slice: at least 2 pixels wide (a 1.75 us SMI among tens of milliseconds included), and
  // a tooltip that says what each figure is.
  const std::regex slice(
      R"re(<rect [^>]*width="([0-9.]+)"[^>]*><title>([^<]*)</title></rect>)re");
  size_t slices = 0, smis = 0;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), slice);
       it != std::sregex_iterator(); ++it) {
    slices++;
    const std::string tip = (*it)[2];
    EXPECT_GE(std::stod((*it)[1]), 2.0) << tip;
    EXPECT_NE(tip.find("\nstart: "), std::string::npos) << tip;
    EXPECT_NE(tip.find("\nduration: "), std::string::npos) << tip;
    if (tip.rfind("SMI 0x", 0) == 0) {
      smis++;
      EXPECT_NE(tip.find("\nran: "), std::string::npos) << tip;
      EXPECT_NE(tip.find("\nraised_by: "), std::string::npos) << tip;
    }
  }
  EXPECT_GE(slices, tracks);
  EXPECT_GT(smis, 0u);

  // The SMBus transactions an SMI made are drawn inside it: one row down on the SMI track, within
  // the SMI's extent as the script placed them.
  const size_t smi_track = dom.find("<g class=\"track\" data-track=\"SMIs (SMM residency)\"");
  ASSERT_NE(smi_track, std::string::npos);
  const std::string smi_rects = dom.substr(smi_track, dom.find("</g>", smi_track) - smi_track);
  const std::regex placed(
      R"re(<rect [^>]*data-depth="([01])"[^>]* y="([0-9]+)"[^>]* x="([0-9.-]+)" width="([0-9.]+)"><title>([^\n<]*))re");
  struct Box {
    double x, right, y;
    std::string name;
  };
  std::vector<Box> smi_boxes, nested;
  for (auto it = std::sregex_iterator(smi_rects.begin(), smi_rects.end(), placed);
       it != std::sregex_iterator(); ++it) {
    const double x = std::stod((*it)[3]);
    Box box{x, x + std::stod((*it)[4]), std::stod((*it)[2]), (*it)[5]};
    ((*it)[1] == "0" ? smi_boxes : nested).push_back(box);
  }
  ASSERT_FALSE(smi_boxes.empty()) << smi_rects.substr(0, 600);
  ASSERT_FALSE(nested.empty()) << smi_rects.substr(0, 600);
  for (const Box& box : nested) {
    SCOPED_TRACE(box.name);
    EXPECT_EQ(box.name.rfind("SMI ", 0), std::string::npos);
    // The SMI it lies in: the last one that starts at or before it.
    const Box* in = nullptr;
    for (const Box& smi : smi_boxes) {
      if (smi.x <= box.x + 0.01) in = &smi;
    }
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(box.y, in->y + 20);
    EXPECT_LE(box.right, in->right + 0.01) << in->name;
  }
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
    if (i >= 2) {
      EXPECT_FALSE(same(i - 2, i - 1) && same(i - 1, i)) << e.dump();
    }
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
