// boardsim --coverage: the lcov tracefile of the images' source lines, as genhtml reads it; lines
// that only one path of the firmware runs; sweep and diff adding up their boots; companions that
// are missing, damaged or of other code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/emu/line_table.h"
#include "tests/boardsim/boardsim_test_util.h"

namespace boardsim::testing {
namespace {

namespace fs = std::filesystem;

// A push of Setup to the settings device (CMOS cell 0xF6 = 1): its write phase sends nothing for a
// field that holds no value, which only a "Setup" too short to hold the fields leaves so.
const std::string kPush = "cmos.extended={\"0xF6\"=1}";
const std::string kShort = "setup.size=228";  // ends before the settings fields (228-235)

// (source path, line) -> count, from a tracefile; checks each record's LF and LH.
using Lines = std::map<std::pair<std::string, int>, uint64_t>;
Lines ReadTracefile(const std::string& path) {
  Lines lines;
  std::istringstream in(ReadText(path));
  std::string line, file;
  size_t found = 0, hit = 0;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) {
      file = line.substr(3);
      found = hit = 0;
    } else if (line.rfind("DA:", 0) == 0) {
      const size_t comma = line.find(',');
      const uint64_t count = std::stoull(line.substr(comma + 1));
      lines[{file, std::stoi(line.substr(3, comma - 3))}] = count;
      found++;
      hit += count != 0;
    } else if (line.rfind("LF:", 0) == 0) {
      EXPECT_EQ(std::stoul(line.substr(3)), found) << file;
    } else if (line.rfind("LH:", 0) == 0) {
      EXPECT_EQ(std::stoul(line.substr(3)), hit) << file;
    } else {
      EXPECT_TRUE(line == "end_of_record" || line == "TN:boardsim") << line;
    }
  }
  return lines;
}

// The file of the tracefile whose path ends in `suffix`, and the number of its line holding `text`.
std::pair<std::string, int> LineOf(const Lines& lines, const std::string& suffix,
                                   const std::string& text) {
  for (const auto& [where, count] : lines) {
    const std::string& file = where.first;
    if (file.size() < suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::istringstream source(ReadText(file));
    std::string line;
    for (int number = 1; std::getline(source, line); number++) {
      if (line.find(text) != std::string::npos) return {file, number};
    }
  }
  ADD_FAILURE() << "no line \"" << text << "\" in a file ending in " << suffix;
  return {};
}

Lines Covered(const TempDir& dir, const std::string& name, std::vector<std::string> args) {
  args.insert(args.end(), {"--coverage", dir / name, "--only", "summary"});
  const ToolRun run = RunTool(args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  return ReadTracefile(dir / name);
}

TEST(Coverage, GenhtmlRendersTheDefaultBoot) {
  if (std::string(BOARD_GENHTML).empty()) GTEST_SKIP() << "genhtml is not installed (lcov)";
  TempDir dir;
  const Lines lines = Covered(dir, "boot.info", {});
  // Every module ran, in both hwmon_smm copies: its entry (boot services) and the SMI 0x77
  // handler (SMRAM).
  for (const auto& [suffix, text] : std::vector<std::pair<std::string, std::string>>{
           {"pei/board_pei.cpp", "BoardPeiEntry("},
           {"dxe_settings/board_dxe.cpp", "BoardDxeEntry("},
           {"dxe_sync/smbus_sync_dxe.cpp", "SmbusSyncEntry("},
           {"smm/smi_handlers.cpp", "ProbeRefreshSmi("},
           {"smm/smm_driver.cpp", "HwmonSmmEntry("}}) {
    const auto at = LineOf(lines, suffix, text);
    // The function's first line with code (its opening line may hold none).
    auto it = lines.lower_bound(at);
    ASSERT_TRUE(it != lines.end() && it->first.first == at.first) << suffix;
    EXPECT_GT(it->second, 0u) << suffix << ":" << it->first.second;
  }
  const std::string command = std::string("'") + BOARD_GENHTML + "' --quiet --output-directory '" +
                              (dir / "html") + "' '" + (dir / "boot.info") + "' > '" +
                              (dir / "genhtml.log") + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadText(dir / "genhtml.log");
  EXPECT_TRUE(fs::exists(dir / "html/index.html"));
}

TEST(Coverage, ShortSetupRunsLinesTheOtherBootsDoNot) {
  TempDir dir;
  const Lines boot = Covered(dir, "default.info", {});
  const Lines push = Covered(dir, "push.info", {"--set", kPush});
  const Lines push_short = Covered(dir, "short.info", {"--set", kPush, "--set", kShort});
  // The same lines have code whatever ran.
  for (const Lines* other : {&push, &push_short}) {
    ASSERT_EQ(other->size(), boot.size());
    for (auto a = boot.begin(), b = other->begin(); a != boot.end(); ++a, ++b) {
      EXPECT_EQ(a->first, b->first);
    }
  }
  // What only the short "Setup" runs lies in the write phase's skip of a field without a value
  // (which line of it holds the code is the optimizer's choice). The other boots list those lines
  // with count 0.
  const auto begin =
      LineOf(boot, "dxe_sync/smbus_sync_dxe.cpp", "static VOID WriteSettingsDevice(");
  const auto skip = LineOf(boot, "dxe_sync/smbus_sync_dxe.cpp", "nothing of this run to send");
  size_t only_short = 0;
  for (const auto& [where, count] : push_short) {
    if (count == 0 || push.at(where) != 0) continue;
    only_short++;
    EXPECT_EQ(where.first, begin.first);
    EXPECT_GT(where.second, begin.second);
    EXPECT_LE(where.second, skip.second);
    EXPECT_EQ(boot.at(where), 0u) << where.second;
  }
  EXPECT_GT(only_short, 0u);
}

// sweep and diff write one tracefile of all their boots: each line's count is the sum of the
// boots' own, the sweep's base counted once, whatever the number of workers.
TEST(Coverage, SweepAndDiffAddUpTheirBoots) {
  TempDir dir;
  const Lines push = Covered(dir, "push.info", {"--set", kPush});
  const Lines push_short = Covered(dir, "short.info", {"--set", kPush, "--set", kShort});
  for (const char* jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const std::string name = std::string("sweep") + jobs + ".info";
    const ToolRun run = RunTool({"sweep", "setup.size", "228,309", "--set", kPush, "--jobs", jobs,
                                 "--coverage", dir / name});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Lines sweep = ReadTracefile(dir / name);
    ASSERT_EQ(sweep.size(), push.size());
    for (const auto& [where, count] : sweep) {
      // The base and value 309 are the full push; value 228 the short one.
      EXPECT_EQ(count, 2 * push.at(where) + push_short.at(where))
          << where.first << ":" << where.second;
    }
  }
  EXPECT_EQ(ReadText(dir / "sweep1.info"), ReadText(dir / "sweep3.info"));

  const ToolRun run = RunTool({"diff", "default", "default", "--set", kPush, "--set", kShort,
                               "--coverage", dir / "diff.info"});
  ASSERT_EQ(run.exit_code, 1) << run.err;  // the boots differ
  const Lines boot = Covered(dir, "default.info", {});
  for (const auto& [where, count] : ReadTracefile(dir / "diff.info")) {
    EXPECT_EQ(count, boot.at(where) + push_short.at(where)) << where.first << ":" << where.second;
  }
}

// Copies the build's images, maps and companions into `dir`.
void CopyFirmware(const fs::path& dir) {
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(BOARDSIM_FIRMWARE_DIR)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".efi" || ext == ".map" || ext == ".debug") {
      fs::copy_file(entry.path(), dir / entry.path().filename());
    }
  }
}

TEST(Coverage, CompanionsMissingDamagedOrOfOtherCodeAreNamed) {
  TempDir dir;
  const std::string fw = dir / "fw";
  const std::string companion = fw + "/board_dxe.debug";
  CopyFirmware(fw);

  // Missing: the other images' lines are written, board_dxe's are not, and the message says why.
  fs::remove(companion);
  ToolRun run =
      RunTool({"--firmware", fw, "--coverage", dir / "missing.info", "--only", "summary"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("no debug companion " + companion), std::string::npos) << run.err;
  std::string text = ReadText(dir / "missing.info");
  EXPECT_EQ(text.find("board_dxe.cpp"), std::string::npos);
  EXPECT_NE(text.find("smbus_sync_dxe.cpp"), std::string::npos);

  // Another image's companion: its code is not board_dxe's.
  fs::copy_file(fw + "/hwmon_smm.debug", companion);
  run = RunTool({"--firmware", fw, "--coverage", dir / "other.info", "--only", "summary"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find(companion + " does not hold the code of"), std::string::npos) << run.err;
  EXPECT_EQ(ReadText(dir / "other.info").find("board_dxe.cpp"), std::string::npos);

  // A damaged line table (its version made 9): refused, the file named, no tracefile.
  fs::remove(companion);
  fs::copy_file(std::string(BOARDSIM_FIRMWARE_DIR) + "/board_dxe.debug", companion);
  std::string bytes = ReadText(companion);
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  size_t at = 0;
  for (const auto& section : sim::emu::ReadPeLayout(file, companion).sections) {
    if (section.name == ".debug_line") at = section.bytes.data() - file.data();
  }
  ASSERT_NE(at, 0u);
  bytes[at + 4] = 9;
  std::ofstream(companion, std::ios::binary | std::ios::trunc) << bytes;
  run = RunTool({"--firmware", fw, "--coverage", dir / "damaged.info", "--only", "summary"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find(companion + ": malformed .debug_line"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("version 9"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "damaged.info"));

  // The host-built modules are not emulated: nothing to count.
  run = RunTool({"--host-modules", "--coverage", dir / "host.info"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--coverage counts the lines of the EFI images"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace boardsim::testing
