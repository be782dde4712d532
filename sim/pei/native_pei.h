// The PEI core's memory for the i686 host build, where a PEIM is a shared object in this process:
// PEIM addresses are host pointers, each service entry is an EFIAPI function that hands its stack
// words to PeiCore::Route, and a call into PEIM code is a native call. 32-bit builds only (the
// 64-bit simulator reaches IA32 code through an emulated memory instead).
#ifndef BOARD_SIM_PEI_NATIVE_PEI_H_
#define BOARD_SIM_PEI_NATIVE_PEI_H_

#include <cstdint>

#if UINTPTR_MAX == 0xFFFFFFFFu

#include <memory>
#include <string>
#include <vector>

#include "common/efi/efi_pei.h"
#include "sim/pei/pei_core.h"
#include "sim/pei/pei_memory.h"

namespace sim {

class NativePeiMemory : public PeiMemory {
 public:
  void Read(PeiAddress address, void* out, size_t length) override;
  void Write(PeiAddress address, const void* data, size_t length) override;
  PeiAddress Allocate(size_t size, size_t align) override;
  PeiAddress ServiceAddress(PeiService service) override;
  uint32_t Call(PeiAddress function, std::span<const uint32_t> args) override;

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

namespace internal {
// Holds the memory so that it is built before the PeiCore base that uses it.
struct NativePeiMemoryHolder {
  NativePeiMemory native_memory;
};
}  // namespace internal

// A PeiCore over native memory, with the accessors that hand out PEIM addresses giving host
// pointers instead (which is what those addresses are in this build).
class NativePeiCore : private internal::NativePeiMemoryHolder, public PeiCore {
 public:
  struct NativePpi {
    EFI_GUID guid;
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
    void* ppi;
    std::string image;
  };

  explicit NativePeiCore(Machine& machine, PeiCoreOptions options = {})
      : PeiCore(machine, native_memory, options) {}

  CONST EFI_PEI_SERVICES** services() const {
    return reinterpret_cast<CONST EFI_PEI_SERVICES**>(uintptr_t{services_address()});
  }
  const uint8_t* hob_list() const {
    return reinterpret_cast<const uint8_t*>(uintptr_t{hob_list_address()});
  }
  void* FindPpi(const EFI_GUID& guid, size_t instance = 0) const {
    return reinterpret_cast<void*>(uintptr_t{PeiCore::FindPpi(guid, instance)});
  }
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list) {
    return PeiCore::InstallPpi(static_cast<PeiAddress>(reinterpret_cast<uintptr_t>(list)));
  }
  std::vector<NativePpi> ppis() const;
};

}  // namespace sim

#endif  // UINTPTR_MAX == 0xFFFFFFFFu

#endif  // BOARD_SIM_PEI_NATIVE_PEI_H_
