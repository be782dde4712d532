// boardsim and the user's files: an output that is an input, a file of the store or another output
// is refused before anything is opened; outputs take the place of their files only when the run
// succeeds; inputs that are not regular files, or too large, are refused before they are read.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "boardsim_test_util.h"
#include "common/setup_record.h"

namespace boardsim::testing {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Names in `dir` that start with a dot: the temporaries of outputs and store files.
std::vector<std::string> Hidden(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// A stored "Setup" with the given attributes, as efivarfs holds it.
std::string StoredSetup(uint8_t attributes) {
  std::string bytes = {static_cast<char>(attributes), 0, 0, 0};
  return bytes + std::string(SETUP_RECORD_SIZE, '\0');
}

TEST(BoardsimFiles, OutputThatIsAnInputIsRefusedBeforeAnythingIsOpened) {
  TempDir dir;
  const std::string scenario = dir / "scen.toml", fw = dir / "fw", vars = dir / "vars";
  const std::string with_record = dir / "with_record.toml";
  WriteText(scenario, "# the board as shipped\n");
  WriteText(dir / "Setup.bin", std::string(SETUP_RECORD_SIZE, '\0'));
  WriteText(with_record, "[setup]\nfile = \"Setup.bin\"\n");
  std::filesystem::create_directories(fw);
  WriteText(fw + "/board_dxe.efi", "image");
  WriteText(fw + "/board_pei.map", "map");
  WriteText(fw + "/hwmon_smm.debug", "companion");
  std::filesystem::create_directories(vars);
  WriteText(vars + "/" + kSetupFile, StoredSetup(7));
  std::filesystem::create_hard_link(scenario, dir / "hard_link");
  std::filesystem::create_symlink(scenario, dir / "sym_link");
  const std::string stored = vars + "/" + kSetupFile, fresh = dir / "fresh";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "OPTION PATH: the same file as ROLE"
    std::string victim;   // a file that must stay as it was
  } cases[] = {
      {{scenario, "--trace", scenario}, "--trace " + scenario + ": the same file as the scenario",
       scenario},
      {{scenario, "--smbios-dump", dir / "hard_link"},
       "--smbios-dump " + dir / "hard_link" + ": the same file as the scenario (" + scenario + ")",
       scenario},
      {{scenario, "--trace", dir / "sym_link"}, "the same file as the scenario", scenario},
      {{scenario, "--trace", dir / "fw/../scen.toml"}, "the same file as the scenario", scenario},
      {{with_record, "--smbios-dump", dir / "Setup.bin"}, "the same file as the scenario's setup.file",
       dir / "Setup.bin"},
      {{"--firmware", fw, "--smbios-dump", fw + "/board_dxe.efi"},
       "--smbios-dump " + fw + "/board_dxe.efi: the same file as the image board_dxe.efi of the "
       "firmware directory " + fw,
       fw + "/board_dxe.efi"},
      {{"--firmware", fw, "--trace", fw + "/board_pei.map"},
       "the same file as the linker map board_pei.map of the firmware directory", fw + "/board_pei.map"},
      {{"--firmware", fw, "--trace", fw + "/hwmon_smm.efi"},
       "the same file as an image of the firmware directory " + fw, ""},
      {{"--firmware", fw, "--smbios-dump", fw + "/hwmon_smm.map"},
       "the same file as a linker map of the firmware directory " + fw, ""},
      {{"--firmware", fw, "--coverage", fw + "/hwmon_smm.debug"},
       "--coverage " + fw + "/hwmon_smm.debug: the same file as the debug companion "
       "hwmon_smm.debug of the firmware directory " + fw,
       fw + "/hwmon_smm.debug"},
      {{"--firmware", fw, "--trace", fw + "/board_dxe.debug"},
       "the same file as a debug companion of the firmware directory " + fw, ""},
      {{"--vars", vars, "--smbios-dump", stored},
       "--smbios-dump " + stored + ": the same file as a file of the --vars store " + vars, stored},
      {{"--vars", vars, "--trace", vars + "/notes"}, "the same file as a file of the --vars store",
       stored},
      {{"--vars", vars, "--trace", vars}, "the same file as the --vars store directory", stored},
      {{"--vars", dir / "new_vars", "--trace", dir / "new_vars"},
       "the same file as the --vars store directory", ""},
      {{"--trace", fresh + ".json", "--timeline", fresh + ".json"},
       "--timeline " + fresh + ".json: the same file as --trace; each output needs a file of its own",
       ""},
      {{"--trace", fresh, "--smbios-dump", fresh},
       "--smbios-dump " + fresh + ": the same file as --trace", ""},
  };
  for (const auto& c : cases) {
    const std::string before = c.victim.empty() ? "" : ReadText(c.victim);
    ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message << "\n" << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "") << c.message;
    if (!c.victim.empty()) {
      EXPECT_EQ(ReadText(c.victim), before) << c.victim;
    }
    // Nothing was opened: no output, no temporary, no new store directory.
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.message;
    EXPECT_FALSE(std::filesystem::exists(fresh + ".json")) << c.message;
    EXPECT_FALSE(std::filesystem::exists(dir / "new_vars")) << c.message;
    EXPECT_TRUE(Hidden(dir.path().string()).empty()) << c.message;
    EXPECT_TRUE(Hidden(vars).empty()) << c.message;
  }
}

// The running program and the libraries it loaded are inputs too: an output naming one is refused
// (here a copy of boardsim, run with a copy of a library preloaded, so that nothing the build or
// the system holds is at stake).
TEST(BoardsimFiles, OutputThatIsTheRunningProgramOrItsLibraryIsRefused) {
  TempDir dir;
  const std::string program = dir / "boardsim", library = dir / "libm_copy.so", fw = dir / "fw";
  std::filesystem::copy_file(BOARDSIM_PATH, program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::copy_file("/lib/x86_64-linux-gnu/libm.so.6", library);
  std::filesystem::create_directories(fw);
  for (const auto& [output, role] :
       {std::pair{program, "the running program boardsim"},
        std::pair{library, "a library the running boardsim has loaded"}}) {
    const std::string before = ReadText(output);
    const std::string command =
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 LD_PRELOAD='" + library + "' '" +
        program + "' --firmware '" + fw + "' --trace '" + output + "' 2>'" + dir / "err" + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string err = ReadText(dir / "err");
    EXPECT_NE(err.find("--trace " + output + ": the same file as " + role), std::string::npos)
        << err;
    EXPECT_EQ(ReadText(output), before);
  }
}

// A run that fails leaves every output file as it was and no temporary beside it; a run that cannot
// write its trace leaves no new store directory; a run that succeeds replaces each output whole,
// keeping its permissions.
TEST(BoardsimFiles, OutputsTakeTheirPlaceOnlyWhenTheRunSucceeds) {
  TempDir dir;
  const std::string trace = dir / "trace.jsonl", timeline = dir / "boot.json", dump = dir / "dump";
  const std::vector<std::string> outputs = {"--trace", trace, "--timeline", timeline,
                                            "--smbios-dump", dump};
  for (const auto& path : {trace, timeline, dump}) WriteText(path, "old " + path);
  chmod(dump.c_str(), 0640);
  const std::string corrupt = dir / "corrupt";
  std::filesystem::create_directories(corrupt);
  WriteText(corrupt + "/" + kSetupFile, std::string(4, '\0') + "x");  // attributes 0

  std::vector<std::string> args = outputs;
  args.insert(args.end(), {"--vars", corrupt});
  ToolRun refused = RunTool(args);
  EXPECT_EQ(refused.exit_code, 2) << refused.err;
  EXPECT_NE(refused.err.find("attributes 0x00000000"), std::string::npos) << refused.err;
  // A run that fails after the boot (no table to dump), its trace already streamed.
  ToolRun no_table = RunTool({"--set", "mailbox.bytes.0x4C0=0", "--set", "mailbox.bytes.0x4C1=0",
                              "--set", "mailbox.bytes.0x4C2=0", "--set", "mailbox.bytes.0x4C3=0",
                              "--smbios-dump", dump, "--trace", trace});
  EXPECT_EQ(no_table.exit_code, 1) << no_table.err;
  EXPECT_NE(no_table.err.find("no SMBIOS table to dump"), std::string::npos) << no_table.err;
  for (const auto& path : {trace, timeline, dump}) EXPECT_EQ(ReadText(path), "old " + path);
  EXPECT_TRUE(Hidden(dir.path().string()).empty());

  ToolRun unwritable = RunTool({"--vars", dir / "new_vars", "--trace", dir / "missing/trace"});
  EXPECT_EQ(unwritable.exit_code, 1) << unwritable.err;
  EXPECT_NE(unwritable.err.find("cannot write " + dir / "missing/trace"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "new_vars"));

  ToolRun run = RunTool(outputs);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadText(trace).rfind("{\"boot\":1,\"kind\":\"boot\"}", 0), 0u) << ReadText(trace);
  EXPECT_NO_THROW(nlohmann::json::parse(ReadText(timeline)));
  EXPECT_EQ(ReadText(dump).substr(0, 4), "_SM_");
  struct stat info {};
  ASSERT_EQ(stat(dump.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_TRUE(Hidden(dir.path().string()).empty());
  // Devices are written in place.
  EXPECT_EQ(RunTool({"--trace", "/dev/null", "--json"}).exit_code, 0);
}

// A stored variable that is not non-volatile is kept as it is: the module cannot rewrite it (its
// attributes differ), and the save neither removes nor rewrites the file.
TEST(BoardsimFiles, VolatileStoredSetupIsKept) {
  TempDir dir;
  const std::string vars = dir / "vars", file = vars + "/" + kSetupFile;
  std::filesystem::create_directories(vars);
  WriteText(file, StoredSetup(6));
  ToolRun run = RunTool({"--vars", vars, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(ReadText(file), StoredSetup(6));
  EXPECT_EQ(report["variable_store"]["setup_from"], "loaded from the store directory");
}

// Inputs that are not regular files, or too large, are refused unread, whatever names them: the
// scenario of a boot, a diff or a sweep, an image, a linker map, the Setup record, a store file.
TEST(BoardsimFiles, NonRegularAndOversizedInputsAreRefusedUnread) {
  TempDir dir;
  const std::string fifo = dir / "fifo", zero_link = dir / "zero_link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero_link);
  const std::string fw_zero = dir / "fw_zero", fw_fifo = dir / "fw_fifo", fw_sparse = dir / "fw_sparse";
  for (const auto& fw : {fw_zero, fw_fifo, fw_sparse}) std::filesystem::create_directories(fw);
  std::filesystem::create_symlink("/dev/zero", fw_zero + "/board_pei.efi");
  ASSERT_EQ(mkfifo((fw_fifo + "/board_pei.efi").c_str(), 0600), 0);
  {
    std::ofstream sparse(fw_sparse + "/board_pei.efi", std::ios::binary);
    sparse.seekp((1 << 30) - 1);
    sparse.put('\0');
  }
  WriteText(dir / "record_fifo.toml", "[setup]\nfile = \"fifo\"\n");
  const std::string vars = dir / "vars";
  std::filesystem::create_directories(vars);
  ASSERT_EQ(mkfifo((vars + "/" + kSetupFile).c_str(), 0600), 0);
  const std::string not_regular = ", not a regular file";
  struct Case {
    std::vector<std::string> args;  // boardsim's (a leading "diff" or "sweep" picks the command)
    std::string message;
  } cases[] = {
      {{"/dev/zero"}, "/dev/zero: a character device" + not_regular + " (the scenario file"},
      {{fifo}, fifo + ": a FIFO" + not_regular},
      {{zero_link}, zero_link + ": a character device" + not_regular},
      {{"diff", "/dev/zero", "default"}, "/dev/zero: a character device" + not_regular},
      {{"diff", "default", fifo}, fifo + ": a FIFO" + not_regular},
      {{"sweep", "cpu.platform_id", "0,1", "--scenario", "/dev/zero"},
       "/dev/zero: a character device" + not_regular},
      {{"--firmware", fw_zero}, fw_zero + "/board_pei.efi: a character device" + not_regular +
                                    " (the image must be one)"},
      {{"--firmware", fw_fifo}, fw_fifo + "/board_pei.efi: a FIFO" + not_regular},
      {{"--firmware", fw_sparse}, fw_sparse + "/board_pei.efi: the image is larger than 16384 KiB"},
      {{dir / "record_fifo.toml"}, "setup.file"},
      {{"--vars", vars}, vars + "/" + kSetupFile + ": not a regular file"},
  };
  for (const auto& c : cases) {
    // The run must end on its own: a read of a FIFO would wait for a writer, /dev/zero never ends.
    ToolRun run = RunTool(c.args);
    EXPECT_NE(run.exit_code, 0) << c.message;
    EXPECT_NE(run.exit_code, -1) << c.message;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace boardsim::testing
