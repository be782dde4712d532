/*
 * Counts calls per service name and fails those that a rule matches. FaultPlan::Check is the
 * single point where a service both counts a call and learns whether to fail it. FaultRuleProblem
 * checks a rule before it is used: its service must be on the fixed FaultableServices list, and
 * its status must carry the error bit.
 */
#include "sim/core/faults.h"

#include <algorithm>

namespace sim {

std::optional<uint64_t> FaultPlan::Check(const std::string& service) {
  // The call is counted before any rule is looked at, so the first call is 1 and a failed call
  // still counts. For example, with FailNth("GetVariable", 3, s), calls 1 and 2 return nullopt and
  // call 3 returns s.
  uint32_t call = ++calls_[service];
  // Rules are tried in the order they were added, and the first match wins. An earlier FailAlways
  // therefore hides a later FailNth for the same service, and only the winning rule's fired_ count
  // grows.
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
  // find is used rather than operator[], so asking about an uncounted service does not add a zero
  // entry that calls() would then list.
  auto it = calls_.find(service);
  return it == calls_.end() ? 0 : it->second;
}

// The list keeps the order in which it is written and is not sorted.
const std::vector<std::string>& FaultableServices() {
  // The names the PEI, DXE and SMM cores and the platform's providers count their calls under.
  // clang-format off
  static const std::vector<std::string> kServices = {
      // PEI services and the PEI core's PPIs
      "InstallPpi", "ReInstallPpi", "LocatePpi", "NotifyPpi", "GetBootMode", "SetBootMode",
      "GetHobList", "CreateHob", "InstallPeiMemory", "AllocatePages", "AllocatePool",
      "GetVariable", "GetNextVariableName", "SmbusExecute",
      // DXE boot services (AllocatePages, AllocatePool as above)
      "FreePages", "GetMemoryMap", "FreePool", "CreateEvent", "CreateEventEx", "SetTimer",
      "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
      "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
      "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
      "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices",
      "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController",
      "DisconnectController", "OpenProtocol", "CloseProtocol", "OpenProtocolInformation",
      "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
      "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
      "CalculateCrc32",
      // DXE runtime services (GetVariable, GetNextVariableName as above)
      "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
      "ConvertPointer", "SetVariable", "GetNextHighMonotonicCount", "UpdateCapsule",
      "QueryCapsuleCapabilities", "QueryVariableInfo",
      // SMM core
      "SmmBase.Register", "SmmBase.UnRegister", "SmmBase.Communicate", "SmmBase.RegisterCallback",
      "SmmBase.InSmm", "SmmBase.GetSmstLocation", "SmmSwDispatch.Register",
      "SmmSwDispatch.UnRegister", "SmmSxDispatch.Register", "SmmSxDispatch.UnRegister",
      "SmmAccess.Open", "SmmAccess.Close", "SmmAccess.Lock", "SmmAccess.GetCapabilities",
      "Smst.InstallConfigurationTable", "Smst.AllocatePool", "Smst.FreePool",
      "Smst.AllocatePages", "Smst.FreePages", "Smst.StartupThisAp", "Smst.SmmIo.Mem.Read",
      "Smst.SmmIo.Mem.Write", "Smst.SmmIo.Io.Read", "Smst.SmmIo.Io.Write",
      // Platform protocols
      "SmbusHcExecute", "CodecVerb.Request", "ConfigItem.ReadItem", "ConfigItem.WriteItem",
      "SetupAction.Call", "RegistrarA.Register", "RegistrarB.Register"};
  // clang-format on
  return kServices;
}

bool IsFaultableService(const std::string& service) {
  const auto& services = FaultableServices();
  // A linear scan, because this list is not sorted.
  return std::find(services.begin(), services.end(), service) != services.end();
}

std::optional<std::string> FaultRuleProblem(const FaultRule& rule) {
  if (!IsFaultableService(rule.service)) {
    return "\"" + rule.service + "\" is no service that can be failed";
  }
  // The top bit of the 64-bit status. A status of (1<<63)|14 passes, while 0 or 14 is refused. The
  // service is checked first, so a rule with both problems reports only the unknown name.
  constexpr uint64_t kErrorBit = uint64_t{1} << 63;
  if ((rule.status & kErrorBit) == 0) {
    return "the status has no error bit: a service fails only with an error status";
  }
  return std::nullopt;
}

}  // namespace sim
