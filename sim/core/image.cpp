#include "sim/core/image.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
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
  HostImage(std::string module, std::string path, void* handle)
      : Image(std::move(module), std::move(path)), handle_(handle) {}
  ~HostImage() override { dlclose(handle_); }

  ImageKind kind() const override { return ImageKind::kHost; }
  uint64_t load_address() const override {
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return 0;
    return map->l_addr;
  }
  void* FindSymbol(const std::string& name) const override {
    return dlsym(handle_, name.c_str());
  }
  void* EntryPoint(const std::string& symbol) const override { return FindSymbol(symbol); }

 private:
  void* handle_;
};

std::unique_ptr<Image> LoadHostImage(const std::string& module) {
  const std::string source = ModuleDirectory() + "/" + module + ".so";
  if (!std::filesystem::exists(source)) {
    throw std::runtime_error("image not found: " + source);
  }
  // dlopen of the same path returns the same copy; a private file gives a private copy.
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
  return std::make_unique<HostImage>(module, source, handle);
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
