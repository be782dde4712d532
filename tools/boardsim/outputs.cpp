// GCC 12 warns, wrongly, that std::regex's compiled automaton moves an uninitialized
// std::function when it inlines it at -O2 with the sanitizers; the warning is in the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tools/boardsim/outputs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <regex>
#include <stdexcept>

namespace boardsim {

namespace {

namespace fs = std::filesystem;

// A name of fixed length beside `target` for its new contents: ".boardsim-<8 hex digits>.tmp".
// Returns the open descriptor, or -1 with errno.
int CreateBeside(const std::string& target, std::string& temporary) {
  const fs::path directory = fs::path(target).parent_path();
  static std::atomic<uint32_t> counter{0};
  for (int tries = 0; tries < 100; tries++) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof(random), 0) != sizeof(random)) {
      random = static_cast<uint32_t>(getpid()) * 2654435761u + counter++;
    }
    char name[32];
    std::snprintf(name, sizeof(name), ".boardsim-%08x.tmp", random);
    temporary = (directory / name).string();
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

OutputFile::OutputFile(const std::string& option, const std::string& path) {
  if (path.empty()) return;
  auto fail = [&](int error) {
    throw std::runtime_error("cannot write " + path + " (" + option + "): " + strerror(error));
  };
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) fail(EISDIR);
  if (exists && !S_ISREG(info.st_mode)) {
    // A device, FIFO or terminal: nothing there to keep, and nothing beside it to rename.
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail(errno);
    return;
  }
  // An existing file: its own permissions say whether it may be replaced.
  if (exists && access(path.c_str(), W_OK) != 0) fail(errno);
  std::error_code error;
  target_ = exists ? fs::canonical(path, error).string() : path;
  if (error) fail(error.value());
  int fd;
  {
    CriticalSection registering;  // no signal between making the file and registering it
    fd = CreateBeside(target_, temporary_);
    if (fd < 0) fail(errno);
    cleanup_.emplace(temporary_);
  }
  if (exists) fchmod(fd, info.st_mode & 07777);  // the new contents keep the file's permissions
  file_ = fdopen(fd, "wb");
  if (!file_) {
    const int fdopen_error = errno;
    close(fd);
    unlink(temporary_.c_str());
    fail(fdopen_error);
  }
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool OutputFile::Close() {
  if (!file_) return closed_ok_;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  ok &= std::fclose(file_) == 0;
  file_ = nullptr;
  closed_ok_ = ok;
  return ok;
}

bool OutputFile::Commit() {
  if (!Close()) return false;
  if (temporary_.empty()) return true;
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  temporary_.clear();
  return true;
}

namespace {

// What a path names: the file (device and inode) when it exists, and the path made absolute with
// its existing part's links resolved.
struct Identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  fs::path normal;
};

Identity Identify(const fs::path& path) {
  Identity id;
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    id.exists = true;
    id.device = info.st_dev;
    id.inode = info.st_ino;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  id.normal = fs::weakly_canonical(absolute, error);
  if (error) id.normal = absolute.lexically_normal();
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  if (a.exists && b.exists) return a.device == b.device && a.inode == b.inode;
  return a.normal == b.normal;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What a file of the firmware directory is to a boot, by its name: "image", "linker map",
// "debug companion" (read by --gdb and --coverage), or "" for none of them.
std::string FirmwareFileKind(const std::string& name) {
  if (EndsWith(name, ".efi")) return "image";
  if (EndsWith(name, ".map")) return "linker map";
  if (EndsWith(name, ".debug")) return "debug companion";
  return "";
}

}  // namespace

std::vector<NamedPath> BootInputs(const std::string& scenario_file, const std::string& setup_file,
                                  const std::string& firmware_dir, const std::string& pei_runner) {
  std::vector<NamedPath> inputs;
  if (!scenario_file.empty()) inputs.push_back({"the scenario", scenario_file});
  if (!setup_file.empty()) inputs.push_back({"the scenario's setup.file", setup_file});
  if (!firmware_dir.empty()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(firmware_dir, error)) {
      const std::string name = entry.path().filename().string();
      if (const std::string kind = FirmwareFileKind(name); !kind.empty()) {
        inputs.push_back({"the " + kind + " " + name + " of the firmware directory " + firmware_dir,
                          entry.path().string()});
      }
    }
  }
  if (!pei_runner.empty()) inputs.push_back({"the PEI runner", pei_runner});
  for (auto& file : RunningProgramFiles()) inputs.push_back(std::move(file));
  return inputs;
}

std::vector<NamedPath> RunningProgramFiles() {
  std::vector<NamedPath> files;
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error) files.push_back({"the running program boardsim", self.string()});
  // Every file mapped into this process: its libraries (a mapping's path is the last field; a
  // deleted file is marked so and needs no guarding).
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen = {self.string()};
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos || EndsWith(line, " (deleted)")) continue;
    std::string path = line.substr(slash);
    if (path.rfind("/dev/", 0) == 0 || !seen.insert(path).second) continue;
    files.push_back({"a library the running boardsim has loaded", path});
  }
  return files;
}

std::optional<std::string> OutputCollision(const std::vector<NamedPath>& outputs,
                                           const std::vector<NamedPath>& inputs,
                                           const std::string& firmware_dir,
                                           const std::string& store_dir) {
  std::vector<NamedPath> taken = inputs;  // inputs, then the outputs already checked
  std::vector<Identity> taken_ids;
  for (const auto& input : inputs) taken_ids.push_back(Identify(input.path));
  std::optional<Identity> store;
  if (!store_dir.empty()) {
    store = Identify(store_dir);
    taken.push_back({"the --vars store directory", store_dir});
    taken_ids.push_back(*store);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(store_dir, error)) {
      taken.push_back({"a file of the --vars store " + store_dir, entry.path().string()});
      taken_ids.push_back(Identify(entry.path()));
    }
  }
  const std::optional<Identity> firmware =
      firmware_dir.empty() ? std::nullopt : std::optional<Identity>(Identify(firmware_dir));
  const size_t inputs_end = taken.size();
  for (const auto& output : outputs) {
    if (output.path.empty()) continue;
    const Identity id = Identify(output.path);
    auto refuse = [&](const std::string& role, const std::string& path, bool is_output) {
      return output.role + " " + output.path + ": the same file as " + role +
             (path == output.path ? "" : " (" + path + ")") +
             (is_output ? "; each output needs a file of its own"
                        : "; an output never replaces an input");
    };
    for (size_t i = 0; i < taken.size(); i++) {
      if (Same(id, taken_ids[i])) return refuse(taken[i].role, taken[i].path, i >= inputs_end);
    }
    // A file that does not exist yet in the store directory would be the store's, and one named
    // like an image, a map or a companion in the firmware directory would be taken for one.
    const Identity parent = Identify(id.normal.parent_path());
    if (store && Same(parent, *store)) {
      return refuse("a file of the --vars store " + store_dir, output.path, false);
    }
    const std::string kind = FirmwareFileKind(id.normal.filename().string());
    if (firmware && Same(parent, *firmware) && !kind.empty()) {
      return refuse((kind == "image" ? "an " : "a ") + kind + " of the firmware directory " +
                        firmware_dir,
                    output.path, false);
    }
    taken.push_back(output);
    taken_ids.push_back(id);
  }
  return std::nullopt;
}

bool WriteCoverage(OutputFile& out, const std::string& path,
                   const sim::emu::CoverageData& coverage, const std::string& command,
                   bool commit) {
  sim::emu::LcovTracefile tracefile;
  try {
    tracefile = sim::emu::MakeLcovTracefile(coverage, "boardsim");
  } catch (const std::exception& error) {
    std::cerr << command << ": cannot write " << path << " (--coverage): " << error.what() << "\n";
    return false;
  }
  for (const std::string& note : tracefile.notes) {
    std::cerr << command << ": --coverage " << path << ": " << note << "\n";
  }
  const std::string& text = tracefile.text;
  if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || !out.Close() ||
      (commit && !out.Commit())) {
    std::cerr << command << ": cannot write " << path << " (--coverage): " << strerror(errno)
              << "\n";
    return false;
  }
  return true;
}

std::optional<std::string> CoverageRefused(const CLI::App& app, const std::string& path,
                                           const std::vector<std::string>& scenario_files,
                                           const std::vector<std::string>& firmware_dirs) {
  if (app.count("--coverage") == 0) return std::nullopt;
  if (path.empty()) return std::string("--coverage: the file name is empty");
  for (const std::string& dir : firmware_dirs) {
    if (dir.empty()) {
      return std::string(
          "--coverage counts the lines of the EFI images under emulation; the host-built modules "
          "(--host-modules) are not");
    }
    std::vector<NamedPath> inputs;
    for (const std::string& file : scenario_files) {
      for (NamedPath& input : BootInputs(file == "default" ? "" : file, "", dir, "")) {
        inputs.push_back(std::move(input));
      }
    }
    if (auto collision = OutputCollision({{"--coverage", path}}, inputs, dir, "")) return collision;
  }
  return std::nullopt;
}

int FinishStdout() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    std::cerr << "boardsim: cannot write the standard output\n";
    return 1;
  }
  return 0;
}

std::string ParseFailureWords(const std::string& text) {
  // The option library's messages, each with what the user typed, said as boardsim says things.
  struct Rewrite {
    std::regex pattern;
    std::string words;
  };
  static const std::vector<Rewrite> rewrites = {
      {std::regex("^(-[-\\w]+): At Most 1 required but received (\\d+)$"),
       "$1 given $2 times; it takes one value (a list goes in one, separated by commas)"},
      {std::regex("^([-\\w]+): At Most (\\d+) required but received (\\d+)$"),
       "$1: at most $2 allowed, $3 given"},
      {std::regex("^(-[-\\w]+): Value (.*) not in range (.*) to (.*)$"),
       "$1 $2: give a whole number from $3 to $4"},
      {std::regex("^(-[-\\w]+): \\d+ required (\\S+) missing$"), "$1: $2 missing after it"},
      {std::regex("^(\\S+) is required$"), "$1 missing"},
      {std::regex("^The following arguments? (?:was|were) not expected: (.*)$"),
       "not an option or argument of this command: $1"},
      {std::regex("^(-[-\\w]+) excludes (-[-\\w]+)$"), "$1 and $2 cannot go together"},
      {std::regex("^(\\w+): File does not exist: (.*)$"), "$2: no such $1 file"},
      {std::regex("^(-[-\\w]+): Directory does not exist: (.*)$"), "$1 $2: no such directory"},
  };
  for (const auto& rewrite : rewrites) {
    if (std::regex_match(text, rewrite.pattern)) {
      return std::regex_replace(text, rewrite.pattern, rewrite.words);
    }
  }
  return text;
}

int ParseFailure(const CLI::App& app, const CLI::ParseError& error, const std::string& command) {
  if (error.get_exit_code() == 0) return app.exit(error);  // --help
  std::cerr << command << ": " << ParseFailureWords(error.what()) << " (" << command
            << " --help lists the options)\n";
  return 2;
}

std::optional<std::string> RefusedCombination(const CLI::App& app, int bench) {
  for (const char* name :
       {"--trace", "--timeline", "--smbios-dump", "--coverage", "--vars", "--pei-runner"}) {
    const CLI::Option* option = app.get_option(name);
    for (const auto& value : option->results()) {
      if (value.empty()) return std::string(name) + ": the file name is empty";
    }
  }
  if (bench > 0) {
    // A benchmark boots fresh boards without tracing to a file or keeping a store, and prints
    // its own figures (a table, or JSON with --json): these would be ignored.
    for (const char* name : {"--trace", "--timeline", "--smbios-dump", "--coverage", "--vars",
                             "--boots", "--only", "--no-host-times"}) {
      if (app.count(name) > 0) return std::string("--bench cannot be combined with ") + name;
    }
  } else if (app.count("--bench-profile") > 0) {
    return std::string("--bench-profile goes with --bench N");
  }
  return std::nullopt;
}

}  // namespace boardsim
