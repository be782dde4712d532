// The simulated PEI core: the PEI services table (the CONST EFI_PEI_SERVICES** that modules
// receive), the PPI database with its notifications, a HOB list, pool allocated as memory-pool HOBs
// (as PI cores do, so pool content travels with the HOB list), and the two PPIs the board module
// uses from other PEIMs: the read-only variable PPI over the machine's variable store and the SMBus
// PPI over the board's SMBus.
//
// The core is written once for both widths of the simulator: everything a PEIM sees (tables, HOB
// list, PPIs, descriptors) lives in PEIM memory reached through a PeiMemory, with 32-bit addresses
// and IA32 layouts, and every service enters through Dispatch with the caller's 32-bit stack words.
// The i686 host build uses NativePeiMemory (native_pei.h), where addresses are host pointers; an
// emulated IA32 image uses guest memory.
//
// Every service consults machine.faults().Check("<Service>") first and traces its call.
// Notification functions run inside Machine::Context naming the image that registered them.
#ifndef BOARD_SIM_PEI_PEI_CORE_H_
#define BOARD_SIM_PEI_PEI_CORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/efi/efi_pei.h"
#include "common/efi/efi_smbus.h"
#include "sim/core/machine.h"
#include "sim/pei/pei_memory.h"

namespace sim {

// Fault names of the services without a PEI-services-table entry.
inline constexpr const char* kFaultGetVariable = "GetVariable";
inline constexpr const char* kFaultSmbusExecute = "SmbusExecute";

// One SMBus transaction as the SMBus PPI hands it to the bus: returns false when no device answers.
using SmbusBackend = std::function<bool(uint8_t address7, uint8_t command, int operation,
                                        size_t* length, uint8_t* buffer, const std::string& via)>;

struct PeiCoreOptions {
  // Content of new HOB and pool memory before its owner writes it (PI cores do not clear it):
  // 0x00, or a pattern such as 0xA5 or 0xFF that shows which bytes a module left alone.
  uint8_t new_memory_fill = 0x00;
  size_t hob_list_capacity = 64 * 1024;
};

class PeiCore {
 public:
  struct InstalledPpi {
    EFI_GUID guid;
    PeiAddress descriptor;
    PeiAddress ppi;
    std::string image;  // who installed it
  };
  struct GuidHob {
    PeiAddress address;  // where the HOB sits in PEIM memory
    const uint8_t* hob;  // start of the HOB (generic header) in the copy of the list
    size_t length;       // HobLength
    const uint8_t* data;
    size_t data_length;  // HobLength - 24
  };
  // GUID HOBs found in a copy of the HOB list taken by FindGuidHobs; `hob` and `data` point into
  // that copy, which lives as long as any copy of this object.
  class GuidHobs {
   public:
    size_t size() const { return hobs_.size(); }
    bool empty() const { return hobs_.empty(); }
    const GuidHob& operator[](size_t i) const { return hobs_[i]; }
    const GuidHob& front() const { return hobs_.front(); }
    std::vector<GuidHob>::const_iterator begin() const { return hobs_.begin(); }
    std::vector<GuidHob>::const_iterator end() const { return hobs_.end(); }

   private:
    friend class PeiCore;
    std::shared_ptr<const std::vector<uint8_t>> list_;
    std::vector<GuidHob> hobs_;
  };

  // `memory` must outlive the core.
  PeiCore(Machine& machine, PeiMemory& memory, PeiCoreOptions options = {});
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  Machine& machine() { return machine_; }
  PeiMemory& memory() { return memory_; }
  // The CONST EFI_PEI_SERVICES** PEIMs receive: a cell holding the table's address.
  PeiAddress services_address() const { return services_; }
  PeiAddress table_address() const { return table_; }

  // --- PEIMs provided by the simulated platform (each installs under its own image name) ---
  void InstallReadOnlyVariablePpi();
  void InstallSmbusPpi();
  // Where the SMBus PPI sends its transactions. Default: the machine's "smbus_bus" device.
  void SetSmbusBackend(SmbusBackend backend) { smbus_backend_ = std::move(backend); }

  // --- PPI database, from host code (same path as the service, traced under the current image) ---
  EFI_STATUS InstallPpi(PeiAddress list);
  // The PPI's address, 0 when not installed.
  PeiAddress FindPpi(const EFI_GUID& guid, size_t instance = 0) const;
  const std::vector<InstalledPpi>& ppis() const { return ppis_; }
  size_t notification_count() const { return notifications_.size(); }

  // --- firmware files ---
  // A PEIM's FileHandle: the header of its firmware file (EFI_FFS_FILE_HEADER, type PEIM, valid,
  // with its header checksum), placed in PEIM memory. The file holds one PE32 section of
  // `image_size` bytes.
  PeiAddress AddPeimFile(const EFI_GUID& name, uint32_t image_size);

  // --- HOB list ---
  // The bytes from the handoff HOB through the end-of-list HOB.
  std::vector<uint8_t> HobListBytes() const;
  GuidHobs FindGuidHobs(const EFI_GUID& guid) const;
  PeiAddress hob_list_address() const { return hob_base_; }
  void set_new_memory_fill(uint8_t fill) { options_.new_memory_fill = fill; }

  // --- entry of every service ---
  // Runs `service` with the caller's 32-bit stack words (at least its arg_words) and returns the
  // 32-bit value for EAX (0 for the VOID services).
  uint32_t Dispatch(PeiService service, std::span<const uint32_t> args);
  // Dispatch on the core the call belongs to: the one whose services pointer is args[0], or the
  // active core for CopyMem and SetMem. Without such a core, CopyMem and SetMem still move the
  // bytes through `fallback` when given (they cannot fail); other services throw.
  static uint32_t Route(PeiService service, std::span<const uint32_t> args,
                        PeiMemory* fallback = nullptr);
  // The core whose services pointer is `services`, or nullptr.
  static PeiCore* FromServices(PeiAddress services);
  // The most recently created core still alive.
  static PeiCore* Active();

 private:
  struct Notification {
    PeiAddress descriptor;
    std::string image;
  };
  // A descriptor of a PPI or notify list as IA32 code lays it out.
  struct Descriptor {
    uint32_t flags;
    PeiAddress guid;
    PeiAddress target;  // Ppi or Notify
  };

  // Services, in 64-bit status form.
  uint64_t InstallPpiService(PeiAddress list);
  uint64_t LocatePpiService(PeiAddress guid, uint32_t instance, PeiAddress descriptor,
                            PeiAddress ppi);
  uint64_t NotifyPpiService(PeiAddress list);
  uint64_t CreateHobService(uint16_t type, uint16_t length, PeiAddress hob);
  uint64_t AllocatePoolService(uint32_t size, PeiAddress buffer);
  uint64_t GetVariableService(PeiAddress name, PeiAddress guid, PeiAddress attributes,
                              PeiAddress data_size, PeiAddress data);
  uint64_t SmbusExecuteService(uint32_t address, uint32_t command, int32_t operation,
                               bool pec_check, PeiAddress length, PeiAddress buffer);
  uint64_t UnsupportedService(const char* name, std::string args, bool fault_checked);
  uint64_t Traced(const std::string& name, std::string args, uint64_t status);
  std::optional<uint64_t> Fault(const std::string& name);

  // PEIM memory with IA32 layouts.
  uint32_t Read32(PeiAddress address) const;
  void Write32(PeiAddress address, uint32_t value);
  EFI_GUID ReadGuid(PeiAddress address) const;
  Descriptor ReadDescriptor(PeiAddress address) const;
  // A CHAR16 string up to its terminator; *terminated false when none came within the limit.
  std::u16string ReadName(PeiAddress address, bool* terminated) const;

  // Appends a HOB (header written, body filled) before the end-of-list HOB; 0 when full.
  PeiAddress AppendHob(uint16_t type, size_t length);
  void RunNotification(const Notification& notification, PeiAddress ppi);
  std::string CurrentImage() const;
  // Installs the one-entry PPI list at `descriptor` under `image`.
  void InstallPlatformPpi(const char* image, PeiAddress descriptor);

  Machine& machine_;
  PeiMemory& memory_;
  PeiCoreOptions options_;
  PeiAddress services_ = 0;  // the cell PEIMs receive
  PeiAddress table_ = 0;     // EFI_PEI_SERVICES
  PeiAddress hob_base_ = 0;
  size_t hob_end_ = 0;  // offset of the end-of-list HOB
  std::vector<InstalledPpi> ppis_;
  std::vector<Notification> notifications_;
  SmbusBackend smbus_backend_;
  // PPIs the simulated platform installs and their one-entry lists (placed in PEIM memory by the
  // constructor).
  PeiAddress variable_ppi_ = 0;
  PeiAddress variable_descriptor_ = 0;
  PeiAddress smbus_ppi_ = 0;
  PeiAddress smbus_descriptor_ = 0;
};

// Text of a GUID in registry form (upper case), for traces.
std::string GuidName(const EFI_GUID& guid);

}  // namespace sim

#endif  // BOARD_SIM_PEI_PEI_CORE_H_
