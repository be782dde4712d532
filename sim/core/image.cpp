#include "sim/core/image.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace sim {

std::string ModuleDirectory() {
  if (const char* env = std::getenv("BOARDSIM_MODULE_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = exe.parent_path().parent_path() / "modules";
    if (std::filesystem::is_directory(beside, error)) return beside.string();
  }
#ifdef BOARD_DEFAULT_MODULE_DIR
  return BOARD_DEFAULT_MODULE_DIR;
#else
  return "modules";
#endif
}

std::unique_ptr<Image> Image::Load(const std::string& module) {
  const std::string source = ModuleDirectory() + "/" + module + ".so";
  if (!std::filesystem::exists(source)) {
    throw std::runtime_error("image not found: " + source);
  }
  // dlopen of the same path returns the same copy; a private file gives a private copy.
  char pattern[] = "/tmp/boardsim-image-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("cannot create a copy of " + source);
  close(fd);
  std::filesystem::copy_file(source, pattern, std::filesystem::copy_options::overwrite_existing);
  void* handle = dlopen(pattern, RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(pattern);
  if (handle == nullptr) {
    throw std::runtime_error("cannot load " + source + ": " + dlerror());
  }
  return std::unique_ptr<Image>(new Image(module, source, handle));
}

Image::~Image() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* Image::FindSymbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

void* Image::Symbol(const std::string& name) const {
  void* address = FindSymbol(name);
  if (address == nullptr) throw std::runtime_error(module_ + " has no symbol " + name);
  return address;
}

}  // namespace sim
