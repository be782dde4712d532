// A fault of an image: it broke a rule that a real firmware core stops on (a debug core asserts),
// such as lowering the TPL through RaiseTPL or calling a boot service above the TPL it allows.
// The service the image called raises it. For a host-built module it unwinds through the module
// back to whoever called into it; for an EFI image under emulation the exception stops the
// emulation and comes out of the run that entered the image. Either way it ends the boot: boardsim
// reports it, naming the image, and exits with status 1.
#ifndef BOARD_SIM_CORE_IMAGE_FAULT_H_
#define BOARD_SIM_CORE_IMAGE_FAULT_H_

#include <stdexcept>
#include <string>

namespace sim {

class ImageFault : public std::runtime_error {
 public:
  ImageFault(const std::string& image, const std::string& what)
      : std::runtime_error("fault of image " + image + ": " + what), image_(image) {}
  const std::string& image() const { return image_; }

 private:
  std::string image_;
};

}  // namespace sim

#endif  // BOARD_SIM_CORE_IMAGE_FAULT_H_
