#include "sim/core/image_code.h"

#include <algorithm>
#include <vector>

namespace sim {
namespace {

std::vector<CodeRunner*>& Runners() {
  static std::vector<CodeRunner*> runners;
  return runners;
}

}  // namespace

void RegisterCodeRunner(CodeRunner* runner) { Runners().push_back(runner); }

void UnregisterCodeRunner(CodeRunner* runner) {
  auto& runners = Runners();
  runners.erase(std::remove(runners.begin(), runners.end(), runner), runners.end());
}

CodeRunner* CodeRunnerFor(uint64_t address) {
  const auto& runners = Runners();
  for (auto it = runners.rbegin(); it != runners.rend(); ++it) {
    if ((*it)->OwnsCode(address)) return *it;
  }
  // While an emulator runs the images, code that no image owns is not called natively: the
  // emulator refuses it as a fault.
  return runners.empty() ? nullptr : runners.back();
}

}  // namespace sim
