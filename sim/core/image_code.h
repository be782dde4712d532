// Code that belongs to a loaded image, as the simulated firmware core holds it: notify functions,
// entry points, SMI handlers, callbacks. The core calls such code only through ImageCode, which
// runs it natively when a host-built image owns it and as nested CPU emulation when an EFI image
// under emulation owns it. ImageCode has no conversion back to a callable pointer, so calling image
// code natively by mistake does not compile.
#ifndef BOARD_SIM_CORE_IMAGE_CODE_H_
#define BOARD_SIM_CORE_IMAGE_CODE_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace sim {

// Runs guest code: implemented by the emulators of EFI images.
class CodeRunner {
 public:
  virtual ~CodeRunner() = default;
  // True when `address` is code of an image this runner loaded.
  virtual bool OwnsCode(uint64_t address) const = 0;
  // Calls the code at `address` with integer arguments in the firmware calling convention of the
  // image and returns its return register.
  virtual uint64_t CallCode(uint64_t address, const uint64_t* args, size_t count) = 0;
};

// Runners are registered for their lifetime; the most recent registration that owns an address
// runs it. While any runner is registered, an address no runner owns goes to the latest one, which
// refuses it: a guest function pointer is never called natively.
void RegisterCodeRunner(CodeRunner* runner);
void UnregisterCodeRunner(CodeRunner* runner);
CodeRunner* CodeRunnerFor(uint64_t address);

template <typename Fn>
class ImageCode {
  static_assert(std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>,
                "ImageCode holds a pointer to a function");

 public:
  ImageCode() = default;
  explicit ImageCode(Fn function) : function_(function) {}

  explicit operator bool() const { return function_ != nullptr; }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(function_); }
  bool operator==(const ImageCode& other) const { return function_ == other.function_; }
  // The pointer as data (to compare with a symbol, or to show), never to call.
  const void* data() const { return reinterpret_cast<const void*>(function_); }

  template <typename... Args>
  auto operator()(Args... args) const {
    using Result = decltype(function_(args...));
    if (CodeRunner* runner = CodeRunnerFor(address())) {
      const uint64_t words[] = {Word(args)..., 0};
      uint64_t result = runner->CallCode(address(), words, sizeof...(Args));
      if constexpr (std::is_void_v<Result>) {
        return;
      } else if constexpr (std::is_pointer_v<Result>) {
        return reinterpret_cast<Result>(static_cast<uintptr_t>(result));
      } else {
        return static_cast<Result>(result);
      }
    } else {
      return function_(args...);
    }
  }

 private:
  template <typename T>
  static uint64_t Word(T value) {
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
      return reinterpret_cast<uintptr_t>(value);
    } else {
      static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "integer or pointer arguments only");
      return static_cast<uint64_t>(value);
    }
  }

  Fn function_ = nullptr;
};

}  // namespace sim

#endif  // BOARD_SIM_CORE_IMAGE_CODE_H_
