#include "tools/boardsim/outputs.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace boardsim {

OutputFile::OutputFile(const std::string& option, const std::string& path) {
  if (path.empty()) return;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    throw std::runtime_error("cannot write " + path + " (" + option + "): " + strerror(errno));
  }
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
}

bool OutputFile::Close() {
  if (!file_) return true;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  ok &= std::fclose(file_) == 0;
  file_ = nullptr;
  return ok;
}

int FinishStdout() {
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    std::cerr << "boardsim: cannot write the standard output\n";
    return 1;
  }
  return 0;
}

std::optional<std::string> RefusedCombination(const CLI::App& app, int bench) {
  for (const char* name : {"--trace", "--timeline", "--smbios-dump", "--vars", "--pei-runner"}) {
    const CLI::Option* option = app.get_option(name);
    for (const auto& value : option->results()) {
      if (value.empty()) return std::string(name) + ": the file name is empty";
    }
  }
  if (bench > 0) {
    // A benchmark boots fresh boards without tracing to a file or keeping a store, and prints
    // its own figures (a table, or JSON with --json): these would be ignored.
    for (const char* name : {"--trace", "--timeline", "--smbios-dump", "--vars", "--boots"}) {
      if (app.count(name) > 0) return std::string("--bench cannot be combined with ") + name;
    }
  } else if (app.count("--bench-profile") > 0) {
    return std::string("--bench-profile goes with --bench N");
  }
  return std::nullopt;
}

}  // namespace boardsim
