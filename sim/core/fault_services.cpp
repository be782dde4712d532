/*
 * Builds, once, a sorted list of service names with no duplicates, and answers whether a name is
 * on it by binary search. The list is created on the first call to FaultServices. IsFaultService
 * and every later caller share that same vector, which is never changed after it is built.
 */
#include "sim/core/fault_services.h"

#include <algorithm>

namespace sim {

const std::vector<std::string>& FaultServices() {
  // The lambda runs only at the first call. Every later call returns the same vector, so a
  // reference handed out stays valid for the rest of the program.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v = {
        // PEI services and PPIs
        "AllocatePages", "AllocatePool", "CopyMem", "CreateHob", "GetBootMode", "GetHobList",
        "GetNextVariableName", "GetVariable", "InstallPeiMemory", "InstallPpi", "LocatePpi",
        "NotifyPpi", "ReInstallPpi", "SetBootMode", "SetMem", "SmbusExecute",
        // DXE boot and runtime services
        "CalculateCrc32", "CheckEvent", "CloseEvent", "CloseProtocol", "CreateEvent",
        "CreateEventEx", "Exit", "ExitBootServices", "FreePages", "FreePool", "GetMemoryMap",
        "GetNextHighMonotonicCount", "GetNextMonotonicCount", "HandleProtocol",
        "InstallConfigurationTable", "InstallProtocolInterface", "LoadImage", "LocateDevicePath",
        "LocateHandle", "LocateHandleBuffer", "LocateProtocol", "OpenProtocol", "QueryVariableInfo",
        "RegisterProtocolNotify", "ReinstallProtocolInterface", "SetTimer", "SetVariable",
        "SetWatchdogTimer", "SignalEvent", "Stall", "StartImage", "UninstallProtocolInterface",
        "UnloadImage", "WaitForEvent",
        // SMM
        "SmmAccess.Close", "SmmAccess.GetCapabilities", "SmmAccess.Lock", "SmmAccess.Open",
        "SmmBase.Communicate", "SmmBase.GetSmstLocation", "SmmBase.InSmm", "SmmBase.Register",
        "SmmBase.RegisterCallback", "SmmBase.UnRegister", "SmmSwDispatch.Register",
        "SmmSwDispatch.UnRegister", "SmmSxDispatch.Register", "SmmSxDispatch.UnRegister",
        "Smst.AllocatePages", "Smst.AllocatePool", "Smst.FreePages", "Smst.FreePool",
        "Smst.InstallConfigurationTable", "Smst.StartupThisAp",
        // platform protocols
        "CodecVerb.Request", "ConfigItem.ReadItem", "ConfigItem.WriteItem", "RegistrarA.Register",
        "RegistrarB.Register", "SetupAction.Call", "SmbusHcExecute"};
    // Sorting must come first: unique drops only adjacent equal names, and binary_search needs the
    // sorted order.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return names;
}

bool IsFaultService(std::string_view name) {
  const auto& names = FaultServices();
  // The string_view is compared against each stored string directly, so no string is built. The
  // match is exact, so a name that differs only in case is not found.
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace sim
