#include "sim/core/image.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sim {
namespace {

std::vector<ImageLoader*>& Loaders() {
  static std::vector<ImageLoader*> loaders;
  return loaders;
}

// A host-built module: a private copy of the shared object.
class HostImage final : public Image {
 public:
  // `copy_fd`: the in-memory copy the handle was opened from (-1 for none), closed with the image.
  HostImage(std::string module, std::string path, void* handle, int copy_fd)
      : Image(std::move(module), std::move(path)), handle_(handle), copy_fd_(copy_fd) {}
  ~HostImage() override {
    dlclose(handle_);
    if (copy_fd_ >= 0) close(copy_fd_);
  }

  ImageKind kind() const override { return ImageKind::kHost; }
  uint64_t load_address() const override {
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
    return map->l_addr;
  }
  // From the load address to the end of the highest loadable segment.
  uint64_t size() const override {
    struct Search {
      uint64_t base;
      uint64_t end;
    } search{load_address(), 0};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* s = static_cast<Search*>(data);
          if (info->dlpi_addr != s->base) return 0;
          for (int i = 0; i < info->dlpi_phnum; i++) {
            const auto& phdr = info->dlpi_phdr[i];
            if (phdr.p_type == PT_LOAD) s->end = std::max<uint64_t>(s->end, phdr.p_vaddr + phdr.p_memsz);
          }
          return 1;
        },
        &search);
    return search.end;
  }
  void* FindSymbol(const std::string& name) const override {
    return dlsym(handle_, name.c_str());
  }
  void* EntryPoint(const std::string& symbol) const override { return FindSymbol(symbol); }

 private:
  void* handle_;
  int copy_fd_;
};

// The shared object copied into an anonymous in-memory file and opened by its /proc/self/fd name,
// which stays unique while the descriptor is open; nothing is left on disk however the process
// ends. Returns the handle and the descriptor, or a null handle where this cannot be done.
std::pair<void*, int> LoadMemoryCopy(const std::string& module, const std::string& source) {
  int fd = memfd_create(module.c_str(), MFD_CLOEXEC);
  if (fd < 0) return {nullptr, -1};
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool copied = !in.bad();
  for (size_t done = 0; copied && done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    copied = n > 0;
    if (copied) done += static_cast<size_t>(n);
  }
  void* handle =
      copied ? dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL)
             : nullptr;
  if (handle == nullptr) {
    close(fd);
    return {nullptr, -1};
  }
  return {handle, fd};
}

std::unique_ptr<Image> LoadHostImage(const std::string& module) {
  const std::string source = ModuleDirectory() + "/" + module + ".so";
  if (!std::filesystem::exists(source)) {
    throw std::runtime_error("image not found: " + source);
  }
  // dlopen of the same path returns the same copy; a private file gives a private copy.
  if (auto [handle, fd] = LoadMemoryCopy(module, source); handle != nullptr) {
    return std::make_unique<HostImage>(module, source, handle, fd);
  }
  // Where an in-memory copy cannot be loaded: a file in the temporary directory ($TMPDIR), removed
  // once loaded.
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = "/tmp";
  std::string pattern = (temp / "boardsim-image-XXXXXX").string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("cannot create a copy of " + source);
  close(fd);
  std::filesystem::copy_file(source, pattern, std::filesystem::copy_options::overwrite_existing,
                             error);
  void* handle = error ? nullptr : dlopen(pattern.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string why = error ? error.message() : handle == nullptr ? dlerror() : "";
  std::filesystem::remove(pattern, error);
  if (handle == nullptr) throw std::runtime_error("cannot load " + source + ": " + why);
  return std::make_unique<HostImage>(module, source, handle, -1);
}

}  // namespace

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

void RegisterImageLoader(ImageLoader* loader) { Loaders().push_back(loader); }

void UnregisterImageLoader(ImageLoader* loader) {
  auto& loaders = Loaders();
  loaders.erase(std::remove(loaders.begin(), loaders.end(), loader), loaders.end());
}

std::unique_ptr<Image> Image::Load(const std::string& module, ImagePlacement placement) {
  auto& loaders = Loaders();
  for (auto it = loaders.rbegin(); it != loaders.rend(); ++it) {
    if (auto image = (*it)->Load(module, placement)) return image;
  }
  return LoadHostImage(module);
}

void* Image::Symbol(const std::string& name) const {
  void* address = FindSymbol(name);
  if (address == nullptr) throw std::runtime_error(module() + " has no symbol " + name);
  return address;
}

}  // namespace sim
