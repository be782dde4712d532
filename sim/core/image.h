// Modules as images: on the host each module is a shared object, and every load maps a fresh copy of
// the file, so each loaded image has its own module state (the SMM second pass relies on this).
#ifndef BOARD_SIM_CORE_IMAGE_H_
#define BOARD_SIM_CORE_IMAGE_H_

#include <memory>
#include <string>

namespace sim {

class Image {
 public:
  // Loads "<module dir>/<module>.so" as a new copy. Throws std::runtime_error when it cannot.
  static std::unique_ptr<Image> Load(const std::string& module);
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  const std::string& module() const { return module_; }
  const std::string& path() const { return path_; }
  // Address of an exported symbol; throws when it is missing.
  void* Symbol(const std::string& name) const;
  void* FindSymbol(const std::string& name) const;  // nullptr when missing
  template <typename Fn>
  Fn Function(const std::string& name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  Image(std::string module, std::string path, void* handle)
      : module_(std::move(module)), path_(std::move(path)), handle_(handle) {}
  std::string module_;
  std::string path_;
  void* handle_;
  int copy_fd_ = -1;  // the in-memory copy dlopen read, open while the image is loaded
};

// Where module images are found: $BOARDSIM_MODULE_DIR, else "../modules" next to the running
// program, else the build's module directory.
std::string ModuleDirectory();

}  // namespace sim

#endif  // BOARD_SIM_CORE_IMAGE_H_
