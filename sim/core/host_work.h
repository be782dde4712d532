// Host work done for guest code counts toward the instruction budget of the call into the image
// that asked for it: a service that copies a megabyte, or a notify dispatched a million times,
// costs the host as much as the instructions it stands for, so it is charged as such. The
// emulator running an outermost call is the active meter; with none (host-built modules, the
// platform acting outside any call) nothing is charged.
#ifndef BOARD_SIM_CORE_HOST_WORK_H_
#define BOARD_SIM_CORE_HOST_WORK_H_

#include <cstddef>
#include <cstdint>

namespace sim {

class HostWorkMeter {
 public:
  // Adds `instructions` to the running call's count; past its budget, throws a fault that names
  // the call and `what` the host was doing.
  virtual void Charge(uint64_t instructions, const char* what) = 0;

 protected:
  ~HostWorkMeter() = default;
};

inline HostWorkMeter*& ActiveHostWorkMeter() {
  static HostWorkMeter* meter = nullptr;
  return meter;
}

// What host work costs, in instructions: about the host time the emulator takes for as many.
// A call from an image into a service.
inline constexpr uint64_t kServiceCallCost = 200;
// A call from the core into an image while another runs (a notify, a callback, a handler).
inline constexpr uint64_t kNestedCallCost = 200;
// Bytes a service copies, fills or reads per instruction charged.
inline constexpr uint64_t kBytesPerInstruction = 64;

inline void ChargeHostWork(uint64_t instructions, const char* what) {
  if (HostWorkMeter* meter = ActiveHostWorkMeter()) meter->Charge(instructions, what);
}
inline void ChargeHostBytes(uint64_t bytes, const char* what) {
  ChargeHostWork(bytes / kBytesPerInstruction, what);
}

}  // namespace sim

#endif  // BOARD_SIM_CORE_HOST_WORK_H_
