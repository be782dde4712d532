// What boardsim writes besides the report: files opened before the boot (so a path that cannot be
// written fails at once, not after the boot and the store's save) and put in place only when the
// run succeeds, checked against the inputs before anything is opened, standard output checked at
// the end, and the option combinations it refuses rather than ignore.
#ifndef BOARD_TOOLS_BOARDSIM_OUTPUTS_H_
#define BOARD_TOOLS_BOARDSIM_OUTPUTS_H_

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/emu/coverage.h"
#include "tools/boardsim/guard.h"

namespace boardsim {

// An output file named by an option. What is written goes to a temporary file beside it (a name
// of fixed length, so it fits wherever the output's name does), renamed into place by Commit();
// without a Commit the temporary is removed and the file is left as it was, also when boardsim
// ends on a signal. An output that exists and is not a regular file (/dev/null, a FIFO, a
// terminal) is written directly. No file for an empty path.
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
  // Closes, then puts the new contents in place of the file; false when either fails.
  bool Commit();

 private:
  std::FILE* file_ = nullptr;
  std::string target_;     // the file replaced (a symbolic link's target)
  std::string temporary_;  // empty when written directly, or once renamed
  std::optional<CleanupPath> cleanup_;
  bool closed_ok_ = true;
};

// An output and the file it names, or an input and what it is to the run.
struct NamedPath {
  std::string role;  // "--trace", "the scenario", "the image board_dxe.efi of --firmware fw"
  std::string path;
};

// The inputs of a boot besides the store: the scenario file, its Setup record file, the images,
// linker maps and debug companions of the firmware directory (empty: none), the PEI runner
// (empty: none), and the running program with its libraries.
std::vector<NamedPath> BootInputs(const std::string& scenario_file, const std::string& setup_file,
                                  const std::string& firmware_dir, const std::string& pei_runner);

// The running program and every file it has mapped (its libraries): never replaced by an output.
std::vector<NamedPath> RunningProgramFiles();

// Refuses an output that is an input, a file in the store directory (or the directory itself), or
// the file of another output: the same file by device and inode, or, where a path does not exist
// yet, the same path once made absolute and normal. Output names ending in .efi, .map or .debug in
// the firmware directory count as its images, maps and debug companions. nullopt when every output
// is a file of its own.
std::optional<std::string> OutputCollision(const std::vector<NamedPath>& outputs,
                                           const std::vector<NamedPath>& inputs,
                                           const std::string& firmware_dir,
                                           const std::string& store_dir);

// Flushes standard output; 0, or 1 with a message on standard error when the output was lost
// (a full disk, a closed pipe).
int FinishStdout();

// Writes the lcov tracefile of `coverage` into `out` (--coverage PATH), and says on standard
// error, after `command` ("boardsim", "boardsim sweep"), what it leaves out (an image without its
// debug companion). False, with the reason said, when a companion cannot be read or the file
// cannot be written. With `commit`, the file is put in place too (else the caller commits it).
bool WriteCoverage(OutputFile& out, const std::string& path,
                   const sim::emu::CoverageData& coverage, const std::string& command,
                   bool commit = false);

// --coverage PATH refused, and why: an empty name, the host-built modules (no
// firmware directory: they are not emulated), or a file that is one of the inputs (a scenario
// file, an image or map of a firmware directory, the program). nullopt when it may be written
// (or is not asked for).
std::optional<std::string> CoverageRefused(const CLI::App& app, const std::string& path,
                                           const std::vector<std::string>& scenario_files,
                                           const std::vector<std::string>& firmware_dirs);

// A command line the option library refused, said in boardsim's words with what the user typed:
// the message on standard error, prefixed by `command` ("boardsim", "boardsim diff"); returns the
// exit status (0 for --help, which prints the help, else 2).
int ParseFailure(const CLI::App& app, const CLI::ParseError& error, const std::string& command);
std::string ParseFailureWords(const std::string& library_text);

// An option given with an empty value, or options that do not go together; nullopt when none.
std::optional<std::string> RefusedCombination(const CLI::App& app, int bench);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_OUTPUTS_H_
