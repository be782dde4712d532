#include "sim/core/faults.h"

namespace sim {

std::optional<uint64_t> FaultPlan::Check(const std::string& service) {
  uint32_t call = ++calls_[service];
  for (size_t i = 0; i < rules_.size(); i++) {
    const FaultRule& rule = rules_[i];
    if (rule.service == service && (rule.nth == 0 || rule.nth == call)) {
      fired_[i]++;
      return rule.status;
    }
  }
  return std::nullopt;
}

uint32_t FaultPlan::Calls(const std::string& service) const {
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace sim
