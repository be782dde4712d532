// Fault injection at the service seam: fail the Nth call (or every call) of a named service with a
// chosen status, so failure paths are tested the same way as the good ones.
#ifndef BOARD_SIM_CORE_FAULTS_H_
#define BOARD_SIM_CORE_FAULTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct FaultRule {
  std::string service;  // e.g. "CreateHob", "LocateProtocol", "GetVariable"
  uint32_t nth = 0;     // 1-based call number to fail; 0 fails every call
  uint64_t status = 0;  // status to return; its native width is the caller's business
};

class FaultPlan {
 public:
  void Add(FaultRule rule) {
    rules_.push_back(std::move(rule));
    fired_.push_back(0);
  }
  void FailNth(const std::string& service, uint32_t nth, uint64_t status) {
    Add({service, nth, status});
  }
  void FailAlways(const std::string& service, uint64_t status) { Add({service, 0, status}); }
  void Clear() {
    rules_.clear();
    fired_.clear();
    calls_.clear();
  }

  // Counts one call of the service and returns the status to fail it with, if a rule says so.
  std::optional<uint64_t> Check(const std::string& service);
  uint32_t Calls(const std::string& service) const;
  const std::vector<FaultRule>& rules() const { return rules_; }
  // How many calls each rule failed, by rule index.
  const std::vector<uint32_t>& fired() const { return fired_; }
  // Every service name Check has counted, with its number of calls.
  const std::map<std::string, uint32_t>& calls() const { return calls_; }

 private:
  std::vector<FaultRule> rules_;
  std::vector<uint32_t> fired_;
  std::map<std::string, uint32_t> calls_;
};

// The services whose calls can be failed by a rule. (The PEI core's CopyMem and SetMem are counted
// too, but return nothing, so no rule can fail them.)
const std::vector<std::string>& FaultableServices();
bool IsFaultableService(const std::string& service);

// Why a rule cannot be used, or nullopt when it can. A service fails only with an error status:
// a rule whose status lacks the error bit would make the service report success without doing its
// work, and hand its caller nothing where it promised something (an interface, a buffer).
std::optional<std::string> FaultRuleProblem(const FaultRule& rule);

}  // namespace sim

#endif  // BOARD_SIM_CORE_FAULTS_H_
