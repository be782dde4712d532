// Modules as images. Two kinds: host-built shared objects (every load maps a fresh copy of the
// file, so each loaded image has its own module state, which the SMM second pass relies on) and the
// real EFI images, loaded by the emulator that runs them. The firmware cores load and call both the
// same way: Image::Load, then ImageCode for the entry point.
#ifndef BOARD_SIM_CORE_IMAGE_H_
#define BOARD_SIM_CORE_IMAGE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "sim/core/image_code.h"

namespace sim {

enum class ImageKind { kHost, kEfi };

// Where a load places the image: anywhere, or in SMRAM (the SMM base protocol's second copy).
enum class ImagePlacement { kAnywhere, kSmram };

class Image {
 public:
  // Loads a new copy of the module: through the installed ImageLoader when there is one, else
  // "<module dir>/<module>.so". Throws std::runtime_error when it cannot.
  static std::unique_ptr<Image> Load(const std::string& module,
                                     ImagePlacement placement = ImagePlacement::kAnywhere);
  virtual ~Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  const std::string& module() const { return module_; }
  const std::string& path() const { return path_; }
  virtual ImageKind kind() const = 0;
  // Where the image lies (its base address) and how many bytes from there it takes in memory.
  virtual uint64_t load_address() const = 0;
  virtual uint64_t size() const = 0;
  // SHA-256 of the file the loaded bytes came from, as lowercase hex, when the loader read it
  // (empty otherwise: the file is then read again for its digest).
  virtual std::string sha256() const { return ""; }
  // Address of a global or function of the image (nullptr when missing).
  virtual void* FindSymbol(const std::string& name) const = 0;
  // Address of an exported symbol; throws when it is missing.
  void* Symbol(const std::string& name) const;
  // The entry point: host images have one per module, named; an EFI image's comes from its header.
  virtual void* EntryPoint(const std::string& symbol) const = 0;
  template <typename Fn>
  ImageCode<Fn> Function(const std::string& name) const {
    return ImageCode<Fn>(reinterpret_cast<Fn>(Symbol(name)));
  }

 protected:
  Image(std::string module, std::string path) : module_(std::move(module)), path_(std::move(path)) {}

 private:
  std::string module_;
  std::string path_;
};

// A source of images other than the host build: the emulator of the EFI images. Installed for its
// lifetime.
class ImageLoader {
 public:
  virtual ~ImageLoader() = default;
  // nullptr when this loader does not provide the module.
  virtual std::unique_ptr<Image> Load(const std::string& module, ImagePlacement placement) = 0;
};
void RegisterImageLoader(ImageLoader* loader);
void UnregisterImageLoader(ImageLoader* loader);

// Where host-built module images are found: $BOARDSIM_MODULE_DIR, else "../modules" next to the
// running program, else the build's module directory.
std::string ModuleDirectory();

}  // namespace sim

#endif  // BOARD_SIM_CORE_IMAGE_H_
