// What boardsim writes besides the report: files opened before the boot (so a path that cannot be
// written fails at once, not after the boot and the store's save), standard output checked at the
// end, and the option combinations it refuses rather than ignore.
#ifndef BOARD_TOOLS_BOARDSIM_OUTPUTS_H_
#define BOARD_TOOLS_BOARDSIM_OUTPUTS_H_

#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace boardsim {

// An output file named by an option, opened (created, emptied) at once; no file for an empty path.
// Throws std::runtime_error "cannot write PATH (--option): reason".
class OutputFile {
 public:
  OutputFile(const std::string& option, const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::FILE* get() const { return file_; }
  // Flushes and closes; false when anything written did not reach the file.
  bool Close();

 private:
  std::FILE* file_ = nullptr;
};

// Flushes standard output; 0, or 1 with a message on standard error when the output was lost
// (a full disk, a closed pipe).
int FinishStdout();

// An option given with an empty value, or options that do not go together; nullopt when none.
std::optional<std::string> RefusedCombination(const CLI::App& app, int bench);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_OUTPUTS_H_
