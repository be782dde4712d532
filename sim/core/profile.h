// Where a boot's host time goes, for `boardsim --bench-profile`: scoped timers at the few places
// that matter (guest execution, the hooks, image set-up, the report) and counters. Off unless
// Profile::Enable() was called; then each scope costs two clock reads. Time is charged to the
// innermost open scope only, so the parts add up to the profiled total.
#ifndef BOARD_SIM_CORE_PROFILE_H_
#define BOARD_SIM_CORE_PROFILE_H_

#include <cstdint>

namespace sim {

enum class ProfilePart : int {
  kOther,          // host work outside every scope below
  kGuest,          // guest instructions under the emulator
  kPortHooks,      // IN/OUT: the board's port dispatch
  kMemoryHooks,    // device windows and the SMRAM check
  kCodeHooks,      // service entries from the images into the cores, RDMSR
  kImageSetUp,     // loading and attaching the images for a boot
  kBoardSetUp,     // building the board from the scenario
  kReport,         // gathering the report
  kCount
};

class Profile {
 public:
  static bool enabled() { return enabled_; }
  static void Enable(bool on);
  static void Reset();
  // Nanoseconds charged to a part, and the number of times its scope was entered.
  static uint64_t Nanoseconds(ProfilePart part);
  static uint64_t Entries(ProfilePart part);
  static const char* Name(ProfilePart part);

  // Charges the time since the last switch to the part open now and makes `part` current.
  static void Enter(ProfilePart part);
  static void Leave();

 private:
  static bool enabled_;
};

// Opens a part for its lifetime; nothing at all when profiling is off.
class ProfileScope {
 public:
  explicit ProfileScope(ProfilePart part) : on_(Profile::enabled()) {
    if (on_) Profile::Enter(part);
  }
  ~ProfileScope() {
    if (on_) Profile::Leave();
  }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  bool on_;
};

}  // namespace sim

#endif  // BOARD_SIM_CORE_PROFILE_H_
