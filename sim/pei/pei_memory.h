// How the PEI core reaches the PEIMs it serves. PEI is 32-bit code: every address a PEIM sees is 32
// bits wide and every structure the core shares with a PEIM has its IA32 layout (a PPI or notify
// descriptor is 12 bytes: Flags, Guid, Ppi or Notify; pointers and UINTN are 4 bytes; the services
// table is 120 bytes). The core touches PEIM memory, hands out service entry points and calls PEIM
// code only through a PeiMemory, so the same compiled core serves two worlds:
//
//  - the i686 host build, where a PEIM is a shared object in this process: addresses are host
//    pointers, service entries are EFIAPI functions and a call is a call (NativePeiMemory);
//  - an IA32 image under CPU emulation, where addresses are guest addresses, a service entry is a
//    trap stub whose trap hands the 32-bit stack words to PeiCore::Dispatch, and a call into the
//    image is a nested emulation run.
//
// Address 0 is the null pointer in both.
#ifndef BOARD_SIM_PEI_PEI_MEMORY_H_
#define BOARD_SIM_PEI_PEI_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// An address as a PEIM sees it.
using PeiAddress = uint32_t;

// Every function the core gives PEIMs to call: the members of the PEI services table, of the
// read-only variable PPI and of the SMBus PPI.
enum class PeiService : uint8_t {
  // EFI_PEI_SERVICES members, in table order.
  kInstallPpi,
  kReInstallPpi,
  kLocatePpi,
  kNotifyPpi,
  kGetBootMode,
  kSetBootMode,
  kGetHobList,
  kCreateHob,
  kInstallPeiMemory,
  kAllocatePages,
  kAllocatePool,
  kCopyMem,
  kSetMem,
  kResetSystem,
  // EFI_PEI_READ_ONLY_VARIABLE_PPI members.
  kGetVariable,
  kGetNextVariableName,
  // EFI_PEI_SMBUS_PPI members.
  kSmbusExecute,
  kSmbusArpDevice,
  kSmbusGetArpMap,
  kSmbusNotify,
};
inline constexpr size_t kPeiServiceCount = 20;

struct PeiServiceInfo {
  const char* name;   // as the trace names it
  uint8_t arg_words;  // 32-bit stack words the caller pushes (cdecl; a UINT64 takes two)
};

inline constexpr PeiServiceInfo kPeiServices[kPeiServiceCount] = {
    {"InstallPpi", 2},           // (services, list)
    {"ReInstallPpi", 3},         // (services, old, new)
    {"LocatePpi", 5},            // (services, guid, instance, descriptor*, ppi*)
    {"NotifyPpi", 2},            // (services, list)
    {"GetBootMode", 2},          // (services, mode*)
    {"SetBootMode", 2},          // (services, mode)
    {"GetHobList", 2},           // (services, hob_list*)
    {"CreateHob", 4},            // (services, type, length, hob*)
    {"InstallPeiMemory", 5},     // (services, begin lo, begin hi, length lo, length hi)
    {"AllocatePages", 4},        // (services, type, pages, memory*)
    {"AllocatePool", 3},         // (services, size, buffer*)
    {"CopyMem", 3},              // (destination, source, length)
    {"SetMem", 3},               // (buffer, size, value)
    {"ResetSystem", 1},          // (services)
    {"GetVariable", 6},          // (services, name, guid, attributes*, data_size*, data)
    {"GetNextVariableName", 4},  // (services, name_size*, name, guid)
    {"SmbusExecute", 8},    // (services, self, address, command, operation, pec, length*, buffer)
    {"SmbusArpDevice", 5},  // (services, self, arp_all, udid*, address*)
    {"SmbusGetArpMap", 4},  // (services, self, length*, map**)
    {"SmbusNotify", 5},     // (services, self, address, data, function)
};

inline constexpr const PeiServiceInfo& PeiServiceInfoOf(PeiService service) {
  return kPeiServices[static_cast<size_t>(service)];
}

// EFI_STATUS as IA32 code returns it (error bit 31) and in the 64-bit form the machine traces
// (error bit 63).
inline constexpr uint64_t PeiStatusTo64(uint32_t status) {
  return (status & 0x80000000u) ? (uint64_t{1} << 63 | (status & 0x7FFFFFFFu)) : status;
}
inline constexpr uint32_t PeiStatusFrom64(uint64_t status) {
  return static_cast<uint32_t>(status & 0x7FFFFFFFu) | ((status >> 63) ? 0x80000000u : 0u);
}

class PeiMemory {
 public:
  virtual ~PeiMemory() = default;

  // Copies PEIM-visible memory. Throws when [address, address + length) is not memory a PEIM may
  // read or write (the emulator reports the fault; the native form cannot tell and does not
  // check). A length of 0 touches nothing.
  virtual void Read(PeiAddress address, void* out, size_t length) = 0;
  virtual void Write(PeiAddress address, const void* data, size_t length) = 0;
  // Throws as Read or Write would for the whole range, touching nothing: a length a PEIM gives is
  // checked before anything is allocated or copied for it. The native form cannot tell and accepts.
  virtual void CheckRange(PeiAddress address, size_t length, bool write) const {}

  // Memory the core places where PEIMs can see it and write it: the services table and the
  // pointer to it, the HOB list, the PPIs and descriptors the platform installs. Never 0; aligned
  // to `align` (a power of two); valid until this object is destroyed; content unspecified (the
  // core writes every byte it hands out). Throws std::bad_alloc when no memory is left.
  virtual PeiAddress Allocate(size_t size, size_t align) = 0;

  // The address a PEIM calls for `service`. The function there hands the service's arg_words
  // stack words (the first one at the lowest address) to PeiCore::Route(service, words), which
  // finds the core the call belongs to (by the services pointer in words[0]; CopyMem and SetMem,
  // which get none, go to the active core) and returns the 32-bit result to put in EAX. A caller
  // that already holds the core may call PeiCore::Dispatch(service, words) instead. The same
  // address for the same service for the lifetime of this object.
  virtual PeiAddress ServiceAddress(PeiService service) = 0;

  // Calls PEIM code at `function` with the 32-bit cdecl arguments `args` (at most 8) and returns
  // EAX. Used for notification functions and callbacks a PEIM hands to the platform.
  virtual uint32_t Call(PeiAddress function, std::span<const uint32_t> args) = 0;
};

// CopyMem and SetMem over PEIM memory: both ranges checked first, then the bytes moved in bounded
// chunks (a PEIM's length may be anything up to 4 GiB). CopyMem moves overlapping ranges as memmove
// does.
void CopyPeiMemory(PeiMemory& memory, PeiAddress destination, PeiAddress source, size_t length);
void FillPeiMemory(PeiMemory& memory, PeiAddress destination, size_t length, uint8_t value);

}  // namespace sim

#endif  // BOARD_SIM_PEI_PEI_MEMORY_H_
