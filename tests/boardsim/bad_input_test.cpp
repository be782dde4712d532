// boardsim under bad input and interruption: each input is refused with its exit status and a
// message naming the place, or handled without losing or ignoring anything; runs that are stopped
// leave the variable store whole and no scratch files behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "boardsim_test_util.h"
#include "common/setup_record.h"
#include "sim/vars/variable_store.h"
#include "tools/boardsim/report.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

// Runs a shell command line; exit status and standard error.
ToolRun RunShell(const std::string& command) {
  TempDir dir;
  int status = std::system((command + " 2>'" + (dir / "err") + "'").c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadText(dir / "err");
  return run;
}

std::string Tool() {
  std::string command;
  if (*kPeiRunner) command.append("BOARDSIM_PEI_RUNNER='").append(kPeiRunner).append("' ");
  command.append("'").append(BOARDSIM_PATH).append("'");
  return command;
}

TEST(BoardsimBadInput, IsRefusedWithStatusAndPlace) {
  TempDir dir;
  {
    std::ofstream deep(dir / "deep.toml");
    for (int i = 0; i < 300000; i++) deep << "a.";
    deep << "a = 1\n";
    std::ofstream(dir / "long.toml") << "[cpu]\n" << std::string(300, 'k') << " = 1\n";
    std::ofstream(dir / "twice.toml") << "[setup]\nbytes = { \"0x10\" = 2, \"16\" = 1 }\n";
    std::ofstream(dir / "fault.toml") << "[faults]\nrules = [{ service = \"LocateProtocl\", nth = "
                                         "1, status = \"EFI_NOT_FOUND\" }]\n";
    std::ofstream big(dir / "big.toml");
    for (int i = 0; i < 300000; i++) big << "# padding padding\n";
  }
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{dir / "deep.toml"}, 2, dir / "deep.toml" + ":1: a key of more than 16 dotted parts"},
      {{"--set", "cpu.platform_id={a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q = 1}"},
       2,
       "cpu.platform_id: a key of more than 16 dotted parts"},
      {{dir / "long.toml"}, 2, dir / "long.toml" + ":2: a key longer than 256 characters"},
      {{dir / "big.toml"}, 2, dir / "big.toml" + ": the scenario file is larger than 4096 KiB"},
      {{dir / "twice.toml"},
       2,
       dir / "twice.toml" + ":2: setup.bytes.16: the same entry as \"0x10\", written twice"},
      {{dir / "fault.toml"}, 2, "\"LocateProtocl\" is no service that can be failed"},
      {{"--set", "cpu.platform_id=1\nsetup.size=3"}, 2, "holds a line break"},
      {{"--trace", ""}, 2, "--trace: the file name is empty"},
      {{"--vars", ""}, 2, "--vars: the file name is empty"},
      {{"--bench", "1", "--trace", dir / "t"}, 2, "--bench cannot be combined with --trace"},
      {{"--bench", "1", "--vars", dir / "v"}, 2, "--bench cannot be combined with --vars"},
      {{"--bench", "1", "--only", "pei"}, 2, "--bench cannot be combined with --only"},
      {{"--only", "host_time", "--no-host-times"},
       2,
       "--only host_time and --no-host-times ask to show and to leave out the same group"},
      {{"--host-modules", "--instruction-budget", "5"},
       2,
       "--instruction-budget limits the EFI images under emulation; the host-built modules"},
      {{"sweep", "cpu.platform_id", "1", "--host-modules", "--instruction-budget", "5"},
       2,
       "boardsim sweep: --instruction-budget limits the EFI images"},
      // The option library's refusals, in boardsim's words with what was typed.
      {{"--only", "pei", "--only", "dxe"},
       2,
       "boardsim: --only given 2 times; it takes one value (a list goes in one, separated by "
       "commas)"},
      {{"--boots", "x"}, 2, "boardsim: --boots x: give a whole number from 1 to 1000"},
      {{"--frobnicate"}, 2, "not an option or argument of this command: --frobnicate"},
      {{"diff", "a", "b", "c"}, 2, "boardsim diff: scenarios: at most 2 allowed, 3 given"},
      {{"sweep"}, 2, "boardsim sweep: KEY missing (boardsim sweep --help lists the options)"},
      {{"sweep", "setup.bytes", "1", "--value"}, 2, "boardsim sweep: --value: V missing after it"},
      {{"--host-modules", "--firmware", dir.path().string()},
       2,
       "--firmware and --host-modules cannot go together"},
      // Sweep values are named as typed.
      {{"sweep", "setup.bytes", "1", "--value", "x"},
       2,
       "boardsim sweep: value 1 with --value x: setup.bytes.1: \"x\" is not a number"},
      {{"sweep", "cpu.platform_id", "1", "--value", "3"},
       2,
       "value 1 with --value 3: cpu.platform_id.1: unknown key (with --value, KEY names a table"},
      {{"sweep", "cpu.platform_id", "9"}, 2, "boardsim sweep: value 9: cpu.platform_id: "},
      // Outputs are opened before the boot: nothing runs, nothing is printed.
      {{"--trace", dir / "missing/trace.jsonl"}, 1, "cannot write " + dir / "missing/trace.jsonl"},
      {{"--smbios-dump", dir / "missing/dump"}, 1, "cannot write " + dir / "missing/dump"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
}

// Input that used to boot as if nothing were wrong: a directory for a scenario, contradicting
// Setup keys, an option that would go unused, a scenario written as JSON.
TEST(BoardsimBadInput, IsNotTakenSilently) {
  TempDir dir;
  std::ofstream(dir / "no_setup.toml") << "[setup]\npresent = false\nsize = 20\n";
  std::ofstream(dir / "scenario.json") << "{\"cpu\": {\"platform_id\": 2}}\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"diff", dir.path().string(), "default"}, dir.path().string() + ": a directory, not a scenario file"},
      {{dir / "no_setup.toml"},
       dir / "no_setup.toml" + ":3: setup.size: not used when there is no \"Setup\" variable"},
      {{"diff", "default", "default", "--set", "setup.present=false", "--set",
        "setup.bytes.209=1"},
       "--set setup.bytes.209=1: setup.bytes.209: not used when there is no \"Setup\" variable"},
      {{"--pei-runner", dir / "runner"}, "--pei-runner requires --host-modules"},
      {{"diff", "default", "default", "--pei-runner", dir / "runner"},
       "--pei-runner requires --host-modules"},
      {{dir / "scenario.json"}, dir / "scenario.json" + ": this is JSON; scenario files are TOML"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
  }
}

// A write that fails (a full device) is an error, not a quiet success.
TEST(BoardsimBadInput, FailedWritesExitNonZero) {
  ToolRun json_out = RunShell(Tool() + " --json >/dev/full");
  EXPECT_EQ(json_out.exit_code, 1);
  EXPECT_NE(json_out.err.find("cannot write the standard output"), std::string::npos)
      << json_out.err;
  ToolRun dump = RunShell(Tool() + " --json --smbios-dump /dev/full >/dev/null");
  EXPECT_EQ(dump.exit_code, 1);
  EXPECT_NE(dump.err.find("cannot write /dev/full (--smbios-dump): No space left on device"),
            std::string::npos)
      << dump.err;
  // The trace's first write fails: the boot stops there, and no report goes out.
  ToolRun trace = RunShell(Tool() + " --json --trace /dev/full");
  EXPECT_EQ(trace.exit_code, 1);
  EXPECT_NE(trace.err.find("cannot write /dev/full (--trace): No space left on device; the boot "
                           "stopped there"),
            std::string::npos)
      << trace.err;
  EXPECT_EQ(trace.out, "");
}

// Under a virtual-memory limit too low for the guest's address space, boardsim says what it could
// not reserve and why, instead of dying of an exception. (AddressSanitizer itself cannot start
// under such a limit.)
TEST(BoardsimBadInput, AddressSpaceItCannotReserveIsNamed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
  ToolRun run = RunShell("ulimit -v 9500000; " + Tool() + " --json");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("boardsim: cannot reserve "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" of address space for "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("`ulimit -v` must leave room for it"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
#endif
}

// A mailbox that announces a 4 GB table: the probes are read up to the table's end, the dump holds
// what its entry point can describe, and the report says so.
TEST(BoardsimBadInput, MailboxTableLengthIsBounded) {
  TempDir dir;
  ToolRun run =
      RunTool({"--set", "mailbox.bytes.0x4C3=0xFF", "--json", "--smbios-dump", dir / "dump.bin"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json r = json::parse(run.out);
  bool noted = false;
  for (const auto& note : r["notes"]) {
    noted |= note.get<std::string>().find("more than a dump's entry point describes") !=
             std::string::npos;
  }
  EXPECT_TRUE(noted) << r["notes"];
  // Found and decoded (hwmon_smm leaves them as built: such a table would reach into SMRAM).
  const json shipped = BootReport()["smbios_probes"];
  ASSERT_EQ(r["smbios_probes"].size(), shipped.size());
  for (const auto& [handle, probe] : shipped.items()) {
    ASSERT_FALSE(r["smbios_probes"][handle].is_null()) << handle;
    EXPECT_EQ(r["smbios_probes"][handle]["description"], probe["description"]) << handle;
  }
  EXPECT_EQ(ReadText(dir / "dump.bin").size(), 0x20u + 0xFFFF);
}

// For the host-built modules (PEI counted in the runner) and the EFI images (PEI in this process).
TEST(BoardsimBadInput, EachFaultRuleSaysWhetherItFired) {
  for (const bool host_modules : {true, false}) {
    SCOPED_TRACE(host_modules ? "host modules" : "EFI images");
    std::vector<std::string> args = {
        "--json", "--set",
        "faults.rules=[{service=\"CreateHob\", nth=1, status=\"EFI_OUT_OF_RESOURCES\"}, "
        "{service=\"LocateProtocol\", nth=1, status=\"EFI_NOT_FOUND\"}, "
        "{service=\"Stall\", nth=100000, status=\"EFI_DEVICE_ERROR\"}]"};
    if (host_modules) args.push_back("--host-modules");
    ToolRun run = RunTool(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    json r = json::parse(run.out);
    ASSERT_EQ(r["fault_rules"].size(), 3u);
    EXPECT_EQ(r["fault_rules"][0]["fired"], 1);  // in PEI
    EXPECT_EQ(r["fault_rules"][1]["fired"], 1);  // in DXE
    EXPECT_EQ(r["fault_rules"][2]["fired"], 0);
    std::string text = RenderReport(r, "test");
    EXPECT_NE(text.find("Fault rule Stall (call 100000, EFI_DEVICE_ERROR): never fired"),
              std::string::npos)
        << text;
  }
}

// With a "Setup" stored in the directory, byte overrides apply on top of it and the report says
// where the record came from; keys that would build another record are refused.
TEST(BoardsimBadInput, StoredSetupTakesByteOverrides) {
  TempDir dir;
  const std::string vars = dir / "vars";
  ASSERT_EQ(RunTool({"--vars", vars, "--json"}).exit_code, 0);
  ToolRun patched = RunTool({"--vars", vars, "--json", "--set", "setup.bytes.209=1"});
  ASSERT_EQ(patched.exit_code, 0) << patched.err;
  json r = json::parse(patched.out);
  EXPECT_EQ(r["board_info_ppi"], "000000000001000001000000");  // byte 209 reached PEI
  EXPECT_EQ(r["variable_store"]["setup_from"],
            "loaded from the store directory, with setup.bytes 209 applied on top");
  EXPECT_EQ(Bytes(r["setup_stored"])[209], 1);

  for (const char* key : {"setup.size=100", "setup.present=false", "setup.fill=0xFF"}) {
    ToolRun refused = RunTool({"--vars", vars, "--set", key});
    EXPECT_EQ(refused.exit_code, 2) << key;
    EXPECT_NE(refused.err.find("only setup.bytes apply on top of a stored record"),
              std::string::npos)
        << refused.err;
  }
  ToolRun beyond =
      RunTool({"--vars", vars, "--set", "setup.bytes.400=1", "--set", "setup.size=500"});
  EXPECT_EQ(beyond.exit_code, 2);
  // A scenario printed in full agrees with the stored record and is taken.
  ToolRun printed = RunTool({"--print-default"});
  std::ofstream(dir / "default.toml") << printed.out;
  EXPECT_EQ(RunTool({"--vars", vars, dir / "default.toml", "--json"}).exit_code, 0);
}

TEST(BoardsimBadInput, SecondRunOnOneStoreIsRefused) {
  TempDir dir;
  const std::string vars = dir / "vars";
  sim::VariableDirectoryLock held(vars);
  ToolRun run = RunTool({"--vars", vars, "--json"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(vars + ": variable store in use by another run"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

// A boardsim started in the background with its output in files; TMPDIR set to `tmp`.
pid_t Start(const std::vector<std::string>& args, const std::string& out, const std::string& tmp,
            const std::string& err = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("TMPDIR", tmp.c_str(), 1);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    int errors = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(errors, 2);
    std::vector<std::string> all = {BOARDSIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    if (*kPeiRunner) setenv("BOARDSIM_PEI_RUNNER", kPeiRunner, 1);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stopped at different moments, a run leaves the store as it was before or after; a run that is
// killed outright leaves the store whole all the same. Nothing is left in TMPDIR however the run
// ends: the PEI runner's files and the module copies live in memory. With the host-built modules
// (PEI in the runner, the drivers copied to be loaded) and with the EFI images.
TEST(BoardsimBadInput, StoppedRunsLeaveTheStoreWholeAndNoScratch) {
  for (const bool host_modules : {true, false}) {
    SCOPED_TRACE(host_modules ? "host modules" : "EFI images");
    TempDir dir;
    const std::string vars = dir / "vars", tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    std::vector<std::string> args = {"--vars", vars, "--json"};
    if (host_modules) args.push_back("--host-modules");
    ASSERT_EQ(RunTool(args).exit_code, 0);
    const std::string before = ReadText(vars + "/" + kSetupFile);
    args.insert(args.end(), {"--set", "cmos.extended.0xF6=1", "--boots", "3"});
    int delays_ms[] = {50, 300, 900, 1500};
    int signals[] = {SIGINT, SIGTERM, SIGKILL, SIGTERM};
    for (size_t i = 0; i < std::size(delays_ms); i++) {
      pid_t pid = Start(args, dir / "out", tmp);
      std::this_thread::sleep_for(std::chrono::milliseconds(delays_ms[i]));
      kill(pid, signals[i]);
      int status = Wait(pid);
      EXPECT_TRUE(status == 0 || status == 128 + signals[i]) << status;
      const std::string now = ReadText(vars + "/" + kSetupFile);
      EXPECT_EQ(now.size(), before.size());
      for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        ADD_FAILURE() << "left in TMPDIR: " << entry.path().filename().string();
      }
      std::filesystem::remove_all(tmp);
      std::filesystem::create_directories(tmp);
      for (const auto& entry : std::filesystem::directory_iterator(vars)) {
        // Only whole variables: no temporary file survives a stop it could see coming.
        if (signals[i] != SIGKILL) {
          EXPECT_EQ(entry.path().filename().string(), kSetupFile);
        }
      }
    }
    // Whatever was stored parses as the store it was.
    sim::VariableStore store;
    store.LoadDirectory(vars);
    EXPECT_TRUE(store.Get(SETUP_VARIABLE_NAME, gSetupVariableGuid).has_value());
  }
}

// The boot processes of a sweep end with it, and its scratch directory goes, when it is stopped.
TEST(BoardsimBadInput, StoppedSweepLeavesNoBootProcessNorScratch) {
  TempDir dir;
  const std::string tmp = dir / "tmp";
  std::filesystem::create_directories(tmp);
  std::string events = "runtime.events=[";
  // Boots of several seconds each, far longer than the wait for their end below.
  for (int i = 0; i < 1500; i++) events += std::string(i ? ", " : "") + "\"smi:0x77\"";
  events += "]";
  pid_t pid = Start({"sweep", "cpu.temperature_target", "80..83", "--jobs", "2", "--set", events},
                    dir / "out", tmp);
  // The boot processes, once the sweep has started them.
  std::vector<pid_t> boots;
  for (int tries = 0; tries < 200 && boots.size() < 2; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream children(
        ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    boots.clear();
    for (pid_t child; children >> child;) boots.push_back(child);
  }
  ASSERT_EQ(boots.size(), 2u);
  kill(pid, SIGTERM);
  EXPECT_EQ(Wait(pid), 128 + SIGTERM);
  auto gone = [](pid_t child) {
    const std::string stat = ReadText("/proc/" + std::to_string(child) + "/stat");
    const size_t state = stat.rfind(')');
    return stat.empty() || (state != std::string::npos && stat.compare(state, 3, ") Z") == 0);
  };
  for (pid_t child : boots) {
    for (int tries = 0; tries < 50 && !gone(child); tries++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone(child)) << "boot process " << child << " still runs";
    if (!gone(child)) kill(child, SIGKILL);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

TEST(BoardsimBadInput, BenchStopsOnInterruptWithTheFiguresSoFar) {
  TempDir dir;
  pid_t pid = Start({"--bench", "100000"}, dir / "out", dir.path().string());
  // The table's header is written before the first boot; the interrupt comes after it.
  while (ReadText(dir / "out").find("boots/s") == std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 130);  // the figures so far, and the status of a run cut short
  std::string out = ReadText(dir / "out");
  EXPECT_NE(out.find("with tracing"), std::string::npos) << out;
  EXPECT_NE(out.find("(interrupted: "), std::string::npos) << out;
  EXPECT_NE(out.find(" of 100000 boots with tracing)"), std::string::npos) << out;
}

// Ctrl-C during a sweep: the values that finished are printed with those not booted, status 130,
// and no boot process is left.
TEST(BoardsimBadInput, SweepStopsOnInterruptWithTheValuesFinished) {
  TempDir dir;
  // Boots of 1,000 SMIs each: the sweep is still running when the interrupt comes.
  std::string events = "[runtime]\nevents = [";
  for (int i = 0; i < 1000; i++) events += std::string(i ? ", " : "") + "\"smi:0x77\"";
  std::ofstream(dir / "slow.toml") << events << "]\n";
  pid_t pid = Start({"sweep", "cmos.extended.0xF6", "0..255", "--jobs", "2", "--scenario",
                     dir / "slow.toml"},
                    dir / "out", dir.path().string());
  // Once the boot processes run, the sweep takes the interrupt as a stop.
  for (int tries = 0; tries < 1000; tries++) {
    std::istringstream children(
        ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    pid_t child = 0;
    if (children >> child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(pid, SIGINT);
  EXPECT_EQ(Wait(pid), 130);
  const std::string out = ReadText(dir / "out");
  const size_t stopped = out.find("Stopped (Interrupt) after ");
  ASSERT_NE(stopped, std::string::npos) << out;
  const size_t finished = std::stoul(out.substr(stopped + 26));
  EXPECT_LT(finished, 256u) << out;
  EXPECT_NE(out.find(" of 256 values; not booted: "), std::string::npos) << out;
  // The table counts only the finished values.
  EXPECT_NE(out.find(" of " + std::to_string(finished) + " value"), std::string::npos) << out;
}

// A worker that never answers (here: stopped) is ended once it has used no CPU for a while: its
// value fails with the reason and the sweep goes on, instead of waiting for it for ever.
TEST(BoardsimBadInput, SweepEndsAWorkerThatNeverAnswers) {
  TempDir dir;
  pid_t pid = Start({"sweep", "cmos.extended.0xF6", "0..3", "--jobs", "1"}, dir / "out",
                    dir.path().string(), dir / "err");
  pid_t worker = 0;
  for (int tries = 0; tries < 500 && worker == 0; tries++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::istringstream children(
        ReadText("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    children >> worker;
  }
  ASSERT_NE(worker, 0);
  kill(worker, SIGSTOP);
  EXPECT_EQ(Wait(pid), 2);
  // The base or a value did not boot, with the reason.
  const std::string said = ReadText(dir / "out") + ReadText(dir / "err");
  EXPECT_NE(said.find("made no progress for 10 s (stopped, or blocked for good)"),
            std::string::npos)
      << said;
}

// The trace streamed to its file while only what the report reads stays in memory: the same file
// and the same report as with the whole trace kept, from far fewer entries; for the host-built
// modules (PEI in the runner, its trace handed back) and the EFI images (PEI in this process).
class StreamedTrace : public ::testing::TestWithParam<bool> {};

TEST_P(StreamedTrace, KeepsTheReportAndTheFile) {
  const bool images = GetParam();
#ifndef BOARDSIM_FIRMWARE_DIR
  if (images) GTEST_SKIP() << "the EFI images were not built";
#endif
  sim::Scenario scenario = ScenarioWith({"runtime.events=[smi:0x77, smi:0x77, smi:0x88, s3]"});
  BootOptions whole;
  whole.pei_runner = kPeiRunner;
#ifdef BOARDSIM_FIRMWARE_DIR
  if (images) whole.firmware_dir = BOARDSIM_FIRMWARE_DIR;
#endif
  whole.trace_lines = true;
  BoardSession kept(scenario, whole);
  BootOutcome kept_outcome = kept.Boot();
  json& kept_report = kept_outcome.report;
  const size_t all_entries = kept.machine().trace().size();
  const std::string all_lines =
      json({{"kind", "boot"}, {"boot", 1}}).dump() + "\n" + kept_outcome.trace_lines;

  TempDir dir;
  std::FILE* file = std::fopen((dir / "trace.jsonl").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  BootOptions streamed = whole;
  streamed.trace_lines = false;
  streamed.trace_file = file;
  streamed.keep_whole_trace = false;
  BoardSession session(scenario, streamed);
  json report = session.Boot().report;
  std::fclose(file);

  EXPECT_LT(session.machine().trace().size() * 20, all_entries);
  // Host addresses (images load elsewhere in each session) aside, line for line the same.
  const std::regex host_address("0x[0-9A-Fa-f]{12}");
  std::istringstream streamed_lines(ReadText(dir / "trace.jsonl")), whole_lines(all_lines);
  std::string a, b;
  size_t line = 0;
  size_t marks = 0;
  while (std::getline(whole_lines, b)) {
    line++;
    marks += b.find("\"kind\":\"phase_") != std::string::npos;
    ASSERT_TRUE(std::getline(streamed_lines, a)) << "streamed trace ends at line " << line;
    ASSERT_EQ(std::regex_replace(a, host_address, "ADDR"),
              std::regex_replace(b, host_address, "ADDR"))
        << "line " << line;
  }
  EXPECT_FALSE(std::getline(streamed_lines, a)) << "streamed trace runs on: " << a;
  EXPECT_EQ(marks, 8u);  // four phases, each begun and ended
  // The report's parts read from the trace, and all else but host times and host pointers.
  for (auto* r : {&report, &kept_report}) {
    r->erase("host_time_ms");
    r->erase("codec_tables_sent");  // the records carry a host pointer
    r->erase("modules");            // so do the host-built modules' load addresses
  }
  for (const char* key : {"smis", "board_dxe", "smbus_sync", "strays", "hobs", "gpio_before"}) {
    EXPECT_EQ(report[key], kept_report[key]) << key;
  }
  EXPECT_TRUE(report == kept_report);
}

INSTANTIATE_TEST_SUITE_P(BoardsimBadInput, StreamedTrace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EfiImages" : "HostModules"; });

}  // namespace
}  // namespace boardsim::testing
