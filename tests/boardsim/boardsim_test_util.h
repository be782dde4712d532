// Shared helpers of the boardsim tests: boot a scenario in this process, run the built tool, read
// hex fields of the report.
#ifndef BOARD_TESTS_BOARDSIM_BOARDSIM_TEST_UTIL_H_
#define BOARD_TESTS_BOARDSIM_BOARDSIM_TEST_UTIL_H_

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/boardsim/boot.h"
#include "tools/boardsim/scenario_toml.h"

namespace boardsim::testing {

#ifdef BOARDSIM_PEI_RUNNER_PATH
inline constexpr const char* kPeiRunner = BOARDSIM_PEI_RUNNER_PATH;
#else
inline constexpr const char* kPeiRunner = "";
#endif

// The file name of "Setup" in a variable store directory.
inline constexpr const char* kSetupFile = "Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline sim::Scenario ScenarioWith(const std::vector<std::string>& overrides) {
  ScenarioLoader loader;
  for (const auto& assignment : overrides) loader.Set(assignment);
  return loader.Finish();
}

// The reports of `boots` boots of one board, in order.
inline std::vector<nlohmann::json> BootReports(const std::vector<std::string>& overrides,
                                               int boots = 1) {
  BootOptions options;
  options.pei_runner = kPeiRunner;
  BoardSession session(ScenarioWith(overrides), options);
  std::vector<nlohmann::json> reports;
  for (int i = 0; i < boots; i++) reports.push_back(session.Boot().report);
  return reports;
}

inline nlohmann::json BootReport(const std::vector<std::string>& overrides = {}) {
  return BootReports(overrides).front();
}

inline std::vector<uint8_t> Bytes(const nlohmann::json& hex) {
  std::vector<uint8_t> out;
  const std::string text = hex.get<std::string>();
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built boardsim with the arguments (each passed through the shell, quoted).
inline ToolRun RunTool(const std::vector<std::string>& args) {
  auto dir = std::filesystem::temp_directory_path() /
             ("boardsim_run_" + std::to_string(getpid()) + "_" + std::to_string(rand()));
  std::filesystem::create_directories(dir);
  // The runner through the environment: --pei-runner goes with --host-modules only.
  std::string command;
  if (*kPeiRunner) command.append("BOARDSIM_PEI_RUNNER='").append(kPeiRunner).append("' ");
  command.append("'").append(BOARDSIM_PATH).append("'");
  for (const auto& a : args) command += " '" + a + "'";
  command += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  int status = std::system(command.c_str());
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  run.out = read(dir / "out");
  run.err = read(dir / "err");
  std::filesystem::remove_all(dir);
  return run;
}

// A directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("boardsim_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

}  // namespace boardsim::testing

#endif  // BOARD_TESTS_BOARDSIM_BOARDSIM_TEST_UTIL_H_
