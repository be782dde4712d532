#include "sim/core/image.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  // dlopen of the same path returns the same copy; a private file gives a private copy. The copy
  // lives in memory, so nothing is left on disk however the process ends; it is opened by its
  // /proc/self/fd name, which stays unique while the descriptor stays open.
  int fd = memfd_create(module.c_str(), MFD_CLOEXEC);
  if (fd >= 0) {
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    bool copied = static_cast<bool>(in) || in.eof();
    for (size_t done = 0; copied && done < bytes.size();) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) copied = false;
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    void* handle =
        copied ? dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL)
               : nullptr;
    if (handle != nullptr) {
      std::unique_ptr<Image> image(new Image(module, source, handle));
      image->copy_fd_ = fd;
      return image;
    }
    close(fd);
  }
  // Where memory copies cannot be loaded: a file in the temporary directory, removed once loaded.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "boardsim-image-XXXXXX").string();
  fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a copy of " + source);
  close(fd);
  std::filesystem::copy_file(source, pattern, std::filesystem::copy_options::overwrite_existing);
  void* handle = dlopen(pattern.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::filesystem::remove(pattern);
  if (handle == nullptr) {
    throw std::runtime_error("cannot load " + source + ": " + dlerror());
  }
  return std::unique_ptr<Image>(new Image(module, source, handle));
}

Image::~Image() {
  if (handle_ != nullptr) dlclose(handle_);
  if (copy_fd_ >= 0) close(copy_fd_);
}

void* Image::FindSymbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

void* Image::Symbol(const std::string& name) const {
  void* address = FindSymbol(name);
  if (address == nullptr) throw std::runtime_error(module_ + " has no symbol " + name);
  return address;
}

}  // namespace sim
