/*
 * Keeps the host-time accounting behind Profile in one file-level State: a stack of open parts
 * whose bottom slot is kOther, plus the clock reading at the last switch. Each Enter, each Leave
 * and each Nanoseconds call made while enabled first charges the time since that reading to the
 * part on top of the stack, so only the innermost open scope ever gains time. Enable and Reset
 * zero every count and restart the clock from now.
 */
#include "sim/core/profile.h"

#include <time.h>

namespace sim {
namespace {

constexpr int kParts = static_cast<int>(ProfilePart::kCount);
constexpr int kMaxDepth = 256;

struct State {
  uint64_t ns[kParts] = {};
  uint64_t entries[kParts] = {};
  ProfilePart stack[kMaxDepth] = {};
  int depth = 0;  // stack[0] is kOther
  int overflow = 0;  // scopes entered beyond the stack's room (charged to the deepest kept)
  uint64_t last = 0;
};

State state;

uint64_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Adds the time since the last switch to the part on top of the stack, then makes now the new
// switch point; e.g. last 1000, now 1750 with kGuest on top adds 750 to ns[kGuest].
void Charge() {
  const uint64_t now = Now();
  state.ns[static_cast<int>(state.stack[state.depth])] += now - state.last;
  state.last = now;
}

}  // namespace

bool Profile::enabled_ = false;

void Profile::Enable(bool on) {
  enabled_ = on;
  Reset();
}

void Profile::Reset() {
  // Value-initialising State zeroes the stack, and kOther is enumerator 0, so depth 0 names kOther
  // again.
  state = State{};
  state.last = Now();
}

uint64_t Profile::Nanoseconds(ProfilePart part) {
  // Charges the open part first, so its running time counts up to this call.
  if (enabled_) Charge();
  return state.ns[static_cast<int>(part)];
}

uint64_t Profile::Entries(ProfilePart part) { return state.entries[static_cast<int>(part)]; }

const char* Profile::Name(ProfilePart part) {
  switch (part) {
    case ProfilePart::kOther: return "other host work";
    case ProfilePart::kGuest: return "guest execution";
    case ProfilePart::kPortHooks: return "port accesses (IN/OUT)";
    case ProfilePart::kMemoryHooks: return "device-window and SMRAM memory hooks";
    case ProfilePart::kCodeHooks: return "service entries and RDMSR (code hooks)";
    case ProfilePart::kImageSetUp: return "loading and attaching the images";
    case ProfilePart::kBoardSetUp: return "building the board";
    case ProfilePart::kReport: return "building the report";
    case ProfilePart::kCount: break;
  }
  return "?";
}

void Profile::Enter(ProfilePart part) {
  Charge();
  state.entries[static_cast<int>(part)]++;
  // Keeps depth below kMaxDepth; a deeper Enter only counts overflow, so its time stays with the
  // deepest kept part, and the matching Leave drops that overflow before popping anything.
  if (state.depth + 1 < kMaxDepth) {
    state.stack[++state.depth] = part;
  } else {
    state.overflow++;
  }
}

void Profile::Leave() {
  Charge();
  if (state.overflow > 0) {
    state.overflow--;
  } else if (state.depth > 0) {
    state.depth--;
  }
}

}  // namespace sim
