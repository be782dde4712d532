// The boardsim command: exit status and messages of bad scenarios, the SMBIOS dump as the real
// dmidecode reads it, the trace file, and boots chained through an efivarfs directory.
#include <algorithm>
#include <map>
#include <set>

#include "boardsim_test_util.h"
#include "tools/boardsim/report_groups.h"

namespace boardsim::testing {
namespace {

using nlohmann::json;

// Each case runs the built tool as its own process and expects exit status 2, the case's message
// somewhere in stderr and an empty stdout; the two file cases also check that the message starts
// with the file path and the line of the bad key.
TEST(BoardsimCli, BadScenariosAreRefusedWithStatus2) {
  TempDir dir;
  // The gpio.inputs key sits on the fifth line of bad.toml (after [cpu], platform_id, a blank line
  // and [gpio]), which is why its expected message carries ":5:".
  std::ofstream(dir / "bad.toml") << "[cpu]\nplatform_id = 1\n\n[gpio]\ninputs = { \"300\" = 1 }\n";
  // The misspelt key sizes is on the third line, after [setup] and bytes, giving ":3: setup.sizes:
  // unknown key".
  std::ofstream(dir / "typo.toml") << "[setup]\nbytes = { \"209\" = 1 }\nsizes = 309\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{dir / "bad.toml"}, dir / "bad.toml" + ":5: gpio.inputs.300: GPIO 300 is out of range"},
      {{dir / "typo.toml"}, dir / "typo.toml" + ":3: setup.sizes: unknown key"},
      {{"--set", "setup.size=70000"}, "--set setup.size=70000: setup.size: 70000 is out of range"},
      {{"--set", "devices.absent=[0x50]"}, "devices.absent.0: device address 0x50 is not one of"},
      {{"--set", "cpu.temperature_target=\"0x1G\""}, "\"0x1G\" is not a number"},
      {{"--set", "faults.rules=[{service=\"SmmBase.InSmm\",status=\"EFI_SUCCESS\"}]"},
       "faults.rules.0: rule for \"SmmBase.InSmm\" with status EFI_SUCCESS"},
      {{"--set", "faults.rules=[{service=\"InSmm\",status=\"EFI_NOT_FOUND\"}]"},
       "\"InSmm\" is no service that can be failed"},
  };
  for (const auto& c : cases) {
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    // find tests for a substring only, so a message may be the start of a longer one, such as the
    // device-address case whose text goes on to list the allowed addresses.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// Round trip: the printed default, saved and loaded as a scenario file, must print back byte for
// byte the same, so --print-default writes nothing the loader changes or rejects.
TEST(BoardsimCli, PrintedDefaultIsAScenarioFile) {
  TempDir dir;
  ToolRun printed = RunTool({"--print-default"});
  ASSERT_EQ(printed.exit_code, 0);
  std::ofstream(dir / "default.toml") << printed.out;
  ToolRun reprinted = RunTool({dir / "default.toml", "--print-scenario"});
  ASSERT_EQ(reprinted.exit_code, 0) << reprinted.err;
  EXPECT_EQ(reprinted.out, printed.out);

  // An override before the file still applies on top of it.
  ToolRun overridden =
      RunTool({"--set", "cpu.platform_id=2", dir / "default.toml", "--print-scenario"});
  // --set comes before the file here, yet the printed scenario shows its value, so that override
  // is applied on top of the loaded file.
  ASSERT_EQ(overridden.exit_code, 0) << overridden.err;
  // Newlines on both sides match a whole line, so a value such as 20 or a longer key ending in
  // platform_id would not pass.
  EXPECT_NE(overridden.out.find("\nplatform_id = 2\n"), std::string::npos);
}

// Tries the paths in this order and returns the first that exists; the empty string when there is
// none, which the SMBIOS test turns into a failure.
std::string Dmidecode() {
  for (const char* path : {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return "";
}

// dmidecode's output as handle -> field -> value ("Handle 0x000D, DMI type 26, 22 bytes", then
// one "\tName: value" line per field).
std::map<int, std::map<std::string, std::string>> ParseDmidecode(const std::string& text) {
  std::map<int, std::map<std::string, std::string>> out;
  std::istringstream lines(text);
  // Stays -1 until the first "Handle" line, so field lines before any handle are dropped.
  int handle = -1;
  const std::string kHandle = "Handle 0x", kType = "DMI type ";
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 is a prefix test.
    if (line.rfind(kHandle, 0) == 0) {
      // Reads the four hex digits after "Handle 0x": "Handle 0x000D, DMI type 26, 22 bytes" gives
      // handle 13.
      handle = std::stoi(line.substr(kHandle.size(), 4), nullptr, 16);
      size_t type = line.find(kType);
      if (type != std::string::npos) {
        // The type is stored as a pseudo-field: the text between "DMI type " and the next comma,
        // "26" in the example above.
        out[handle]["DMI type"] =
            line.substr(type + kType.size(), line.find(',', type) - type - kType.size());
      }
    } else if (handle >= 0 && line.size() > 1 && line[0] == '\t' && line[1] != '\t') {
      // Only lines with a single leading tab are fields; lines with two tabs are items listed
      // under a field and are skipped, as are lines with no ": ".
      size_t colon = line.find(": ");
      if (colon != std::string::npos)
        out[handle][line.substr(1, colon - 1)] = line.substr(colon + 2);
    }
  }
  return out;
}

TEST(BoardsimCli, SmbiosDumpDecodesWithDmidecode) {
  const std::string dmidecode = Dmidecode();
  // ASSERT makes a missing dmidecode a failure, not a skip.
  ASSERT_FALSE(dmidecode.empty()) << "dmidecode is missing: run scripts/install-deps.sh";
  TempDir dir;
  ToolRun run = RunTool({"--json", "--smbios-dump", dir / "dump.bin", "--set", "hwmon.fan2_rpm=0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json report = json::parse(run.out);

  // Both streams go to dmi.txt, so any checksum complaint dmidecode prints on stderr is in the
  // text searched below.
  std::string command =
      dmidecode + " --from-dump '" + (dir / "dump.bin") + "' >'" + (dir / "dmi.txt") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "dmi.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("checksum"), std::string::npos) << text.str();
  auto decoded = ParseDmidecode(text.str());

  // Report keys are decimal handles as strings; decoded[] creates an empty map for a handle
  // dmidecode did not print, and at() on it then throws, which fails the test.
  for (const auto& [handle, probe] : report["smbios_probes"].items()) {
    ASSERT_FALSE(probe.is_null()) << handle;
    const auto& fields = decoded[std::stoi(handle)];
    EXPECT_EQ(fields.at("DMI type"), std::to_string(probe["type"].get<int>())) << handle;
    EXPECT_EQ(fields.at("Description"), probe["description"]) << handle;
    for (const auto& [name, value] : probe["dmidecode"].items()) {
      ASSERT_TRUE(fields.count(name)) << handle << " " << name << "\n" << text.str();
      EXPECT_EQ(fields.at(name), value) << handle << " " << name;
    }
  }
  // A stopped fan reads as failed: unknown speed, status Unknown.
  EXPECT_EQ(decoded[34].at("Nominal Speed"), "Unknown Or Non-rotating");
  EXPECT_EQ(decoded[34].at("Status"), "Unknown");
  EXPECT_EQ(decoded[19].at("Maximum Value"), "12.600 V");
  EXPECT_EQ(decoded[19].at("Minimum Value"), "11.400 V");
}

TEST(BoardsimCli, TraceFileHoldsTheBootAsJsonLines) {
  TempDir dir;
  ToolRun run = RunTool({"--trace", dir / "trace.jsonl", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::ifstream in(dir / "trace.jsonl");
  std::set<std::string> images;
  bool folded_poll = false;
  std::string first;
  std::getline(in, first);
  // The first line is the boot header, with boot number 1 for a single run.
  EXPECT_EQ(json::parse(first), json({{"kind", "boot"}, {"boot", 1}}));
  for (std::string line; std::getline(in, line);) {
    json entry = json::parse(line);
    if (entry.contains("image")) images.insert(entry["image"]);
    // A "count" field marks an entry that folds repeated events into one line.
    folded_poll |= entry.contains("count");
  }
  // Each of the four modules must appear as an image in at least one entry.
  for (const char* image : {"board_pei", "board_dxe", "smbus_sync_dxe", "hwmon_smm"}) {
    EXPECT_TRUE(images.count(image)) << image;
  }
  EXPECT_TRUE(folded_poll);  // the host controller's status polls
}

TEST(BoardsimCli, VarsDirectoryChainsRuns) {
  TempDir dir;
  const std::string vars = dir / "vars";
  // Run 1: GPIO 48 high and mailbox 0x4FC = 3, so the stored "Setup" carries byte 238 = 3.
  ToolRun first = RunTool({"--vars", vars, "--json", "--set", "mailbox.bytes.0x4FC=3", "--set",
                           "gpio.inputs.48=1", "--set", "setup.bytes.209=1"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The same name as kSetupFile, written out.
  std::string file = vars + "/Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  // The efivarfs layout puts a four-byte little-endian attributes word before the 309 bytes of the
  // variable; 7 sets non-volatile, boot-service and run-time access.
  ASSERT_EQ(stored.size(), 4u + 309u);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 4),
            (std::vector<uint8_t>{7, 0, 0, 0}));
  // The four-byte header shifts Setup byte 238 to file offset 242.
  EXPECT_EQ(stored[4 + 238], 3);

  // Run 2: the default scenario; the store comes from the directory, so PEI reads the record run 1
  // stored (Setup byte 209 in the board-info record) and board_dxe finds it too.
  ToolRun second = RunTool({"--vars", vars, "--json"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  json r = json::parse(second.out);
  EXPECT_EQ(r["variable_store"]["directory"], vars);
  EXPECT_EQ(r["variable_store"]["setup_from"], "loaded from the store directory");
  // A third run, with the text report, on the same directory must state where it took "Setup" from
  // in the same words as the JSON.
  EXPECT_NE(RunTool({"--vars", vars})
                .out.find("variable store: " + vars + " (efivarfs layout, saved after the boot); "
                          "\"Setup\": loaded from the store directory"),
            std::string::npos);
  EXPECT_EQ(r["board_info_ppi"], "000000000001000001000000");
  // 0x03 where a boot without Setup leaves 0x01: the stored record was read and applied.
  EXPECT_EQ(Bytes(r["hobs"]["chipset_policy"])[2], 0x03);  // Setup applied
  EXPECT_EQ(r["smbus_sync"]["byte_238"]["before"], 3);
  EXPECT_FALSE(r["setup_stored"].is_null());
}

TEST(BoardsimCli, BootsOptionReportsEveryBoot) {
  // The push flag set in CMOS makes boot 1 a push run that clears it, so boot 2 runs normally;
  // with --boots the JSON wraps the reports in a "boots" array.
  ToolRun run = RunTool({"--boots", "2", "--json", "--set", "cmos.extended.0xF6=1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  json boots = json::parse(run.out)["boots"];
  ASSERT_EQ(boots.size(), 2u);
  EXPECT_EQ(boots[0]["boot"], 1);
  EXPECT_EQ(boots[0]["smbus_sync"]["run"], "push");
  EXPECT_EQ(boots[1]["boot"], 2);
  EXPECT_EQ(boots[1]["smbus_sync"]["run"], "normal");
  EXPECT_EQ(boots[0]["variable_store"]["setup_from"],
            "the scenario's bytes (setup.bytes over setup.fill)");
  EXPECT_EQ(boots[1]["variable_store"]["setup_from"], "as boot 1 left it");
}

TEST(BoardsimCli, HumanReportNamesEachPhase) {
  ToolRun run = RunTool({});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* text : {"PEI: board_pei", "DXE", "Ready to boot", "Run time", "SMBIOS probes",
                           "Nominal Value: 1.200 V", "Status: OK", "codec 3 (0x80862805)"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
  // No phase of the default scenario may be reported as skipped.
  EXPECT_EQ(run.out.find("Not run"), std::string::npos) << run.out;
}

// --only: the same groups pick sections of the text report and keys of the JSON report; every key
// of a report belongs to a group or is always kept, so none drops out of --only unseen.
TEST(BoardsimCli, OnlyPicksGroupsOfTheReport) {
  // Booted in this process; the loop below checks that every key it holds is named by a group or
  // kept always.
  const json report = BootReport();
  std::set<std::string> grouped(AlwaysReportedKeys().begin(), AlwaysReportedKeys().end());
  for (const auto& group : ReportGroups())
    grouped.insert(group.json_keys.begin(), group.json_keys.end());
  for (const auto& [key, value] : report.items()) EXPECT_TRUE(grouped.count(key)) << key;

  ToolRun text = RunTool({"--only", "summary,pei", "--no-host-times"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("\nSummary\n  PEI: board_pei ran\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nPEI: board_pei"), std::string::npos);
  // Ten lines under its heading, as the README says.
  const size_t lines_from = text.out.find("\nSummary\n") + 9;
  const size_t lines_end = text.out.find("\n\n", lines_from);
  // The range runs through the newline at lines_end, so the last line's terminator is counted too
  // and ten lines give 10.
  EXPECT_EQ(std::count(text.out.begin() + lines_from, text.out.begin() + lines_end + 1, '\n'), 10)
      << text.out.substr(lines_from, lines_end - lines_from);
  for (const char* other : {"\nModules:", "\nBoard\n", "\nDXE", "\nSMBus device registers",
                            "\nSMBus transactions in order", "\nTime\n"}) {
    EXPECT_EQ(text.out.find(other), std::string::npos) << other;
  }

  ToolRun only_pei = RunTool({"--only", "pei", "--json"});
  ASSERT_EQ(only_pei.exit_code, 0) << only_pei.err;
  std::set<std::string> keys;
  const json pei = json::parse(only_pei.out);
  for (const auto& [key, value] : pei.items()) keys.insert(key);
  std::set<std::string> expected(AlwaysReportedKeys().begin(), AlwaysReportedKeys().end());
  for (const auto& group : ReportGroups()) {
    if (group.name == "pei") expected.insert(group.json_keys.begin(), group.json_keys.end());
  }
  // Keys a group names but the default report lacks are dropped from expected; erase returns the
  // next iterator, so the loop advances in either branch.
  for (auto it = expected.begin(); it != expected.end();) {
    it = report.contains(*it) ? std::next(it) : expected.erase(it);
  }
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(keys.count("hob_fields"));

  // The summary's figures are the report's.
  const json summary = ReportSummary(report);
  // The summary is computed from the in-process report, and its counts must equal the sizes of the
  // lists it summarises.
  EXPECT_EQ(summary["smbus_transactions"], report["smbus_transactions"].size());
  EXPECT_EQ(summary["smis"], report["smis"].size());
  EXPECT_EQ(summary["virtual_time_us"], report["virtual_time_us"]["total"]);

  ToolRun unknown = RunTool({"--only", "pei,smi"});
  // An unknown group name is refused like a bad scenario, with status 2, an error listing the
  // groups, and no output.
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("--only: \"smi\" is no group of the report; the groups: summary, "),
            std::string::npos)
      << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

}  // namespace
}  // namespace boardsim::testing
