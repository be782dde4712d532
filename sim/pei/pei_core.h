// The simulated PEI core: a real PEI services table (the CONST EFI_PEI_SERVICES** that modules
// receive), the PPI database with its notifications, a HOB list in host memory, pool allocated as
// memory-pool HOBs (as PI cores do, so pool content travels with the HOB list), and the two PPIs
// the board module uses from other PEIMs: the read-only variable PPI over the machine's variable
// store and the SMBus PPI over the board's SMBus.
//
// Every service consults machine.faults().Check("<Service>") first and traces its call.
// Notification functions run inside Machine::Context naming the image that registered them.
#ifndef BOARD_SIM_PEI_PEI_CORE_H_
#define BOARD_SIM_PEI_PEI_CORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/efi/efi_pei.h"
#include "common/efi/efi_smbus.h"
#include "sim/core/machine.h"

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
    const EFI_PEI_PPI_DESCRIPTOR* descriptor;
    void* ppi;
    std::string image;  // who installed it
  };
  struct GuidHob {
    const uint8_t* hob;  // start of the HOB (generic header)
    size_t length;       // HobLength
    const uint8_t* data;
    size_t data_length;  // HobLength - 24
  };

  explicit PeiCore(Machine& machine, PeiCoreOptions options = {});
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  Machine& machine() { return machine_; }
  // The pointer PEIMs receive (points at the table pointer inside the core, as a PI core's does).
  CONST EFI_PEI_SERVICES** services() { return &private_.services; }
  const EFI_PEI_SERVICES& table() const { return table_; }

  // --- PEIMs provided by the simulated platform (each installs under its own image name) ---
  void InstallReadOnlyVariablePpi();
  void InstallSmbusPpi();
  // Where the SMBus PPI sends its transactions. Default: the machine's "smbus_bus" device.
  void SetSmbusBackend(SmbusBackend backend) { smbus_backend_ = std::move(backend); }

  // --- PPI database, from host code (same path as the service, traced under the current image) ---
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list);
  void* FindPpi(const EFI_GUID& guid, size_t instance = 0) const;
  const std::vector<InstalledPpi>& ppis() const { return ppis_; }
  size_t notification_count() const { return notifications_.size(); }

  // --- HOB list ---
  // The bytes from the handoff HOB through the end-of-list HOB.
  std::vector<uint8_t> HobListBytes() const;
  std::vector<GuidHob> FindGuidHobs(const EFI_GUID& guid) const;
  const uint8_t* hob_list() const { return hob_base(); }
  void set_new_memory_fill(uint8_t fill) { options_.new_memory_fill = fill; }

  // The core of the calling PEI services pointer; the active core for CopyMem/SetMem, which get
  // none.
  static PeiCore* FromServices(CONST EFI_PEI_SERVICES** services);
  static PeiCore* Active();

  // Service implementations (public so the EFIAPI thunks reach them).
  EFI_STATUS DoInstallPpi(const EFI_PEI_PPI_DESCRIPTOR* list, bool traced);
  EFI_STATUS DoLocatePpi(const EFI_GUID* guid, UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                         VOID** ppi);
  EFI_STATUS DoNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR* list);
  EFI_STATUS DoCreateHob(UINT16 type, UINT16 length, VOID** hob);
  EFI_STATUS DoAllocatePool(UINTN size, VOID** buffer);
  EFI_STATUS DoGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                           UINTN* data_size, VOID* data);
  EFI_STATUS DoSmbusExecute(EFI_SMBUS_DEVICE_ADDRESS address, EFI_SMBUS_DEVICE_COMMAND command,
                            EFI_SMBUS_OPERATION operation, BOOLEAN pec_check, UINTN* length,
                            VOID* buffer);
  // Records a service call with the status in its native width; returns the status.
  EFI_STATUS Traced(const std::string& name, std::string args, EFI_STATUS status);
  // The injected failure for a service, in native width.
  std::optional<EFI_STATUS> Fault(const std::string& name);

 private:
  struct Private {
    const EFI_PEI_SERVICES* services;
    PeiCore* core;
  };
  struct Notification {
    const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor;
    std::string image;
  };
  // Appends a HOB (header written, body filled) before the end-of-list HOB; nullptr when full.
  uint8_t* AppendHob(uint16_t type, size_t length);
  void RunNotification(const Notification& notification, void* ppi);
  std::string CurrentImage() const;

  Machine& machine_;
  PeiCoreOptions options_;
  EFI_PEI_SERVICES table_{};
  Private private_{};
  uint8_t* hob_base() const { return reinterpret_cast<uint8_t*>(hob_storage_.get()); }
  std::unique_ptr<uint64_t[]> hob_storage_;  // 8-byte aligned, never moves
  size_t hob_end_ = 0;                       // offset of the end-of-list HOB
  std::vector<InstalledPpi> ppis_;
  std::vector<Notification> notifications_;
  SmbusBackend smbus_backend_;
  // PPIs and descriptors the simulated platform installs.
  EFI_PEI_READ_ONLY_VARIABLE_PPI variable_ppi_{};
  EFI_PEI_SMBUS_PPI smbus_ppi_{};
  EFI_PEI_PPI_DESCRIPTOR variable_descriptor_{};
  EFI_PEI_PPI_DESCRIPTOR smbus_descriptor_{};
  PeiCore* saved_active_ = nullptr;
};

// Text of a GUID in registry form (upper case), for traces.
std::string GuidName(const EFI_GUID& guid);

}  // namespace sim

#endif  // BOARD_SIM_PEI_PEI_CORE_H_
