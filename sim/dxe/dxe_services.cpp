// Boot services of the simulated DXE core, and the system table that carries them.
#include "sim/dxe/dxe_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "sim/core/guest_memory.h"
#include "sim/core/host_work.h"
#include "sim/core/service_entry.h"
#include "sim/core/image_fault.h"
#include "sim/dxe/device_path.h"
#include "sim/dxe/platform_protocols.h"

namespace sim {

namespace dxe_internal {

// Every EFIAPI entry starts here to find the core it acts on. A service reached while no core is
// active has no tables, pool or database to use, so the process stops with a message instead of
// returning a status the image could misread.
DxeCore& Core() {
  DxeCore* core = ActiveDxeCore();
  if (core == nullptr) {
    std::fprintf(stderr, "boardsim: a DXE service was called with no DXE core active\n");
    std::abort();
  }
  return *core;
}

// Asks the machine's fault table whether this call of `service` should fail. When it should, the
// call is traced with that status and the status is returned, so each service can write `if (auto
// fault = Injected(...)) return *fault;` and skip its real work. Returns nullopt when no fault
// applies.
std::optional<EFI_STATUS> Injected(DxeCore& core, const char* service, const std::string& args) {
  auto fault = core.machine().faults().Check(service);
  if (!fault) return std::nullopt;
  core.machine().TraceService(service, args, *fault);
  return static_cast<EFI_STATUS>(NativeStatus(*fault));
}

// Records the call with its status widened through StatusTo64 and hands the same status back, so a
// service can end with `return Traced(...)` in one expression.
EFI_STATUS Traced(DxeCore& core, const char* service, const std::string& args, EFI_STATUS status) {
  core.machine().TraceService(service, args, StatusTo64(status));
  return status;
}

// Reads the GUID out of guest memory once into the caller's host copy and returns the copy's
// address. Every later comparison and trace line then uses host data that the image cannot change
// during the call. A null guest pointer stays null, and each service refuses it with
// EFI_INVALID_PARAMETER.
const EFI_GUID* GuestGuid(const EFI_GUID* guid, EFI_GUID* copy, const char* what) {
  if (guid == nullptr) return nullptr;
  *copy = guest::Get(guid, what);
  return copy;
}

// Trace text for a GUID argument; a null pointer is shown literally instead of being read.
std::string GuidArg(const EFI_GUID* guid) {
  return guid == nullptr ? "guid=null" : GuidRegistryText(*guid);
}

// 24 bytes hold "0x", up to 16 hex digits of a 64-bit value and the terminator (19 in all), so
// snprintf never truncates.
std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace dxe_internal

using dxe_internal::Core;
using dxe_internal::CheckOut;
using dxe_internal::GuestGuid;
using dxe_internal::GuidArg;
using dxe_internal::Hex;
using dxe_internal::Injected;
using dxe_internal::Traced;

namespace {

// Largest pool block or page run the simulator hands out; larger requests are out of resources.
constexpr size_t kMaxAllocation = size_t{256} << 20;
// Fresh pool is filled with this pattern, so code that relies on zeroed pool shows up.
constexpr uint8_t kPoolFill = 0xAF;
// With the 256 MiB ceiling this makes 65536 pages the largest run AllocatePages accepts.
constexpr size_t kPageSize = 4096;

// Every block held counts toward DxeCore::kMaxPoolBlocks, pool and page runs alike.
bool PoolFull(const DxeCore& core) {
  // Pool blocks and page runs share one limit. With 65535 pool blocks and one page run held, the
  // next allocation of either kind is refused.
  return core.OutstandingPoolBlocks() + core.OutstandingPageRuns() >= DxeCore::kMaxPoolBlocks;
}

// Types from EfiMaxMemoryType up to just below 0x70000000 form the reserved range and are refused;
// values from 0x70000000 upward pass. Conventional and persistent memory are refused as well, and
// every other defined type, such as EfiBootServicesData, is accepted.
bool IsPoolType(uint32_t type) {
  if (type >= EfiMaxMemoryType && type < 0x70000000u) return false;  // reserved range
  return type != EfiConventionalMemory && type != EfiPersistentMemory;
}

// Short numeric form used in trace arguments; TplName below is for fault messages.
std::string TplText(EFI_TPL tpl) { return "tpl=" + std::to_string(tpl); }

// Levels without a name print their number, so RaiseTPL to 5 reads "TPL 5" in the fault text.
std::string TplName(EFI_TPL tpl) {
  switch (tpl) {
    case TPL_APPLICATION:
      return "TPL_APPLICATION";
    case TPL_CALLBACK:
      return "TPL_CALLBACK";
    case TPL_NOTIFY:
      return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL:
      return "TPL_HIGH_LEVEL";
    default:
      return "TPL " + std::to_string(tpl);
  }
}

// Ends the boot with a fault of the image that made the call; the trace shows it first.
[[noreturn]] void CallerFault(DxeCore& core, const std::string& what) {
  // The fault is charged to the image the machine is running now, which is the caller of the
  // service. The trace event is written before the throw, so the log ends with the reason even
  // though the call never returns a status.
  Machine& machine = core.machine();
  const std::string image = machine.trace().ImageName(machine.current_image());
  machine.TraceEvent("ImageFault", image + ": " + what);
  throw ImageFault(image, what);
}

// The highest TPL each boot service may be called at (UEFI's table of TPL restrictions): memory
// allocation and protocol interface services up to TPL_NOTIFY; LoadImage and StartImage below
// TPL_CALLBACK; UnloadImage and Exit up to TPL_CALLBACK; WaitForEvent and ExitBootServices at
// TPL_APPLICATION only. A call above its ceiling is a fault of the caller.
struct TplCeiling {
  // The last level at which the call is still accepted; anything strictly above it is a caller
  // fault.
  EFI_TPL highest;
  // Wording placed after "it may be called" in the fault message.
  const char* rule;
};
constexpr TplCeiling kUpToNotify = {TPL_NOTIFY, "at most TPL_NOTIFY"};
// With the UEFI levels TPL_APPLICATION 4 and TPL_CALLBACK 8, this ceiling is 7. A call at
// TPL_APPLICATION passes, and one made from a TPL_CALLBACK notify function faults.
constexpr TplCeiling kBelowCallback = {TPL_CALLBACK - 1, "below TPL_CALLBACK"};
constexpr TplCeiling kUpToCallback = {TPL_CALLBACK, "at most TPL_CALLBACK"};
constexpr TplCeiling kApplicationOnly = {TPL_APPLICATION, "at TPL_APPLICATION"};

// Each service that uses this calls it before fault injection, so a call at the wrong level ends
// the boot even when a failure was queued for that service. A call made exactly at the ceiling
// passes: AllocatePool at TPL_NOTIFY is accepted, while at TPL_HIGH_LEVEL it faults.
void CheckTplCeiling(DxeCore& core, const char* service, const TplCeiling& ceiling) {
  const EFI_TPL tpl = core.current_tpl();
  if (tpl <= ceiling.highest) return;
  CallerFault(core, std::string(service) + " called at " + TplName(tpl) + "; it may be called " +
                        ceiling.rule);
}

// Service slots this core does not provide: they trace their name and report EFI_UNSUPPORTED. The
// slots are untyped in our table definitions; callers clean up their own arguments (both EFIAPI
// conventions), so a function without parameters is safe to call through them.
template <const char* kName>
EFI_STATUS EFIAPI Unmodelled() {
  // Keeps the same injection-then-trace order as the modelled services, so a test can still make
  // one of these slots fail with a chosen status.
  DxeCore& core = Core();
  if (auto fault = Injected(core, kName, "")) return *fault;
  return Traced(core, kName, "not modelled", EFI_UNSUPPORTED);
}

// A template's pointer argument must name an object with linkage, not a string literal, so each
// unmodelled service's name is a named array. Each array gives a separate Unmodelled
// instantiation, so every slot has its own entry and its own trace name.
constexpr char kConnectController[] = "ConnectController";
constexpr char kDisconnectController[] = "DisconnectController";
constexpr char kOpenProtocolInformation[] = "OpenProtocolInformation";
constexpr char kProtocolsPerHandle[] = "ProtocolsPerHandle";
constexpr char kInstallMultipleProtocolInterfaces[] = "InstallMultipleProtocolInterfaces";
constexpr char kUninstallMultipleProtocolInterfaces[] = "UninstallMultipleProtocolInterfaces";
constexpr char kGetTime[] = "GetTime";
constexpr char kSetTime[] = "SetTime";
constexpr char kGetWakeupTime[] = "GetWakeupTime";
constexpr char kSetWakeupTime[] = "SetWakeupTime";
constexpr char kSetVirtualAddressMap[] = "SetVirtualAddressMap";
constexpr char kConvertPointer[] = "ConvertPointer";
constexpr char kUpdateCapsule[] = "UpdateCapsule";
constexpr char kQueryCapsuleCapabilities[] = "QueryCapsuleCapabilities";

// Passes the instantiation through ServiceEntry like every modelled slot. The cast to VOID* is
// needed because these slots are untyped, as the note on Unmodelled says.
template <const char* kName>
VOID* UnmodelledSlot() {
  return ServiceEntry(reinterpret_cast<VOID*>(&Unmodelled<kName>));
}

// The major revision sits in the upper 16 bits and the minor in the lower, so 2 and 70 give
// 0x00020046.
constexpr uint32_t kTableRevision = (2u << 16) | 70u;  // UEFI 2.70

}  // namespace

// -------------------------------------------------------------------------------------------------
// Tables

uint32_t DxeCoreServices::Crc32(const void* data, size_t size) {
  // Bitwise CRC-32 with the reflected polynomial 0xEDB88320, starting from all ones and inverted
  // at the end, which is the checksum UEFI table headers carry. `0u - (crc & 1u)` is all ones when
  // the low bit is set and zero otherwise, so the polynomial is XORed in only for set bits,
  // without a branch.
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The CRC field lies inside the bytes being summed, so it is cleared first. Otherwise a stale
// value from an earlier fill would enter the sum, and a reader who recomputes with the field
// zeroed would not match. This must be the last write to the table.
void DxeCoreServices::UpdateTableCrc(EFI_TABLE_HEADER* header, uint32_t size) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, size);
}

void DxeCoreServices::FillTables(DxeCore& core) {
  // The whole block is the core's own (guest memory it allocated); it is written, never read back.
  DxeCore::GuestTables& tables = *core.tables_;
  EFI_BOOT_SERVICES& bs = tables.boot;
  // Zeroing first leaves every slot not assigned below null, and gives the header's other fields a
  // known zero before the CRC covers them.
  bs = {};
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = kTableRevision;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  // Each modelled slot holds the ServiceEntry of a DxeCoreServices member; these are the functions
  // images call. DxeCore's C++ members are not reachable through the tables.
  bs.RaiseTPL = ServiceEntry(&RaiseTPL);
  bs.RestoreTPL = ServiceEntry(&RestoreTPL);
  bs.AllocatePages = ServiceEntry(&AllocatePages);
  bs.FreePages = ServiceEntry(&FreePages);
  bs.GetMemoryMap = ServiceEntry(&GetMemoryMap);
  bs.AllocatePool = ServiceEntry(&AllocatePool);
  bs.FreePool = ServiceEntry(&FreePool);
  bs.CreateEvent = ServiceEntry(&CreateEvent);
  bs.SetTimer = ServiceEntry(&SetTimer);
  bs.WaitForEvent = ServiceEntry(&WaitForEvent);
  bs.SignalEvent = ServiceEntry(&SignalEvent);
  bs.CloseEvent = ServiceEntry(&CloseEvent);
  bs.CheckEvent = ServiceEntry(&CheckEvent);
  bs.InstallProtocolInterface = ServiceEntry(&InstallProtocolInterface);
  bs.ReinstallProtocolInterface = ServiceEntry(&ReinstallProtocolInterface);
  bs.UninstallProtocolInterface = ServiceEntry(&UninstallProtocolInterface);
  bs.HandleProtocol = ServiceEntry(&HandleProtocol);
  // The reserved slot stays null.
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = ServiceEntry(&RegisterProtocolNotify);
  bs.LocateHandle = ServiceEntry(&LocateHandle);
  bs.LocateDevicePath = ServiceEntry(&LocateDevicePath);
  bs.InstallConfigurationTable = ServiceEntry(&InstallConfigurationTable);
  bs.LoadImage = ServiceEntry(&LoadImage);
  bs.StartImage = ServiceEntry(&StartImage);
  bs.Exit = ServiceEntry(&Exit);
  bs.UnloadImage = ServiceEntry(&UnloadImage);
  bs.ExitBootServices = ServiceEntry(&ExitBootServices);
  bs.GetNextMonotonicCount = ServiceEntry(&GetNextMonotonicCount);
  bs.Stall = ServiceEntry(&Stall);
  bs.SetWatchdogTimer = ServiceEntry(&SetWatchdogTimer);
  // These slots, like the others filled by UnmodelledSlot, only trace their name and answer
  // EFI_UNSUPPORTED.
  bs.ConnectController = UnmodelledSlot<kConnectController>();
  bs.DisconnectController = UnmodelledSlot<kDisconnectController>();
  bs.OpenProtocol = ServiceEntry(&OpenProtocol);
  bs.CloseProtocol = ServiceEntry(&CloseProtocol);
  bs.OpenProtocolInformation = UnmodelledSlot<kOpenProtocolInformation>();
  bs.ProtocolsPerHandle = UnmodelledSlot<kProtocolsPerHandle>();
  bs.LocateHandleBuffer = ServiceEntry(&LocateHandleBuffer);
  bs.LocateProtocol = ServiceEntry(&LocateProtocol);
  bs.InstallMultipleProtocolInterfaces = UnmodelledSlot<kInstallMultipleProtocolInterfaces>();
  bs.UninstallMultipleProtocolInterfaces = UnmodelledSlot<kUninstallMultipleProtocolInterfaces>();
  bs.CalculateCrc32 = ServiceEntry(&CalculateCrc32);
  bs.CopyMem = ServiceEntry(&CopyMem);
  bs.SetMem = ServiceEntry(&SetMem);
  bs.CreateEventEx = ServiceEntry(&CreateEventEx);
  // The checksum is taken only after every slot is set. A slot changed later without another
  // UpdateTableCrc leaves the header checksum stale.
  UpdateTableCrc(&bs.Hdr, sizeof(EFI_BOOT_SERVICES));

  EFI_RUNTIME_SERVICES& rt = tables.runtime;
  rt = {};
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = kTableRevision;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  // The time, virtual-address and capsule services answer EFI_UNSUPPORTED. The variable services
  // act on the machine's VariableStore.
  rt.GetTime = UnmodelledSlot<kGetTime>();
  rt.SetTime = UnmodelledSlot<kSetTime>();
  rt.GetWakeupTime = UnmodelledSlot<kGetWakeupTime>();
  rt.SetWakeupTime = UnmodelledSlot<kSetWakeupTime>();
  rt.SetVirtualAddressMap = UnmodelledSlot<kSetVirtualAddressMap>();
  rt.ConvertPointer = UnmodelledSlot<kConvertPointer>();
  rt.GetVariable = ServiceEntry(&GetVariable);
  rt.GetNextVariableName = ServiceEntry(&GetNextVariableName);
  rt.SetVariable = ServiceEntry(&SetVariable);
  rt.GetNextHighMonotonicCount = ServiceEntry(&GetNextHighMonotonicCount);
  rt.ResetSystem = ServiceEntry(&ResetSystem);
  rt.UpdateCapsule = UnmodelledSlot<kUpdateCapsule>();
  rt.QueryCapsuleCapabilities = UnmodelledSlot<kQueryCapsuleCapabilities>();
  rt.QueryVariableInfo = ServiceEntry(&QueryVariableInfo);
  UpdateTableCrc(&rt.Hdr, sizeof(EFI_RUNTIME_SERVICES));

  EFI_SYSTEM_TABLE& st = tables.system;
  // The system table is filled last because it points at the other two tables, which sit in the
  // same guest block.
  st = {};
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = kTableRevision;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // "Board simulator" has 15 characters. With its terminator it fills all 16 char16_t of
  // firmware_vendor, which the static_assert enforces at compile time.
  static constexpr char16_t kVendor[] = u"Board simulator";
  static_assert(sizeof(kVendor) <= sizeof(tables.firmware_vendor));
  std::memcpy(tables.firmware_vendor, kVendor, sizeof(kVendor));
  st.FirmwareVendor = tables.firmware_vendor;
  st.FirmwareRevision = 0x00010000;
  // Both pointers lead into the core's own guest block, so images reach the services only through
  // tables the core allocated.
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  // There are no configuration tables yet. PublishConfigurationTables rewrites these fields
  // whenever InstallConfigurationTable changes the set.
  st.NumberOfTableEntries = 0;
  st.ConfigurationTable = nullptr;
  UpdateTableCrc(&st.Hdr, sizeof(EFI_SYSTEM_TABLE));
}

// -------------------------------------------------------------------------------------------------
// Task priority

EFI_TPL EFIAPI DxeCoreServices::RaiseTPL(EFI_TPL NewTpl) {
  DxeCore& core = Core();
  // The old level is returned so the caller can hand it back to RestoreTPL.
  const EFI_TPL old = core.current_tpl_;
  const std::string args = TplText(NewTpl) + " from " + std::to_string(old);
  // Lowering through RaiseTPL, or a level above TPL_HIGH_LEVEL, is a caller fault: the level stays.
  if (NewTpl < old || NewTpl > TPL_HIGH_LEVEL) {
    Traced(core, "RaiseTPL", args, EFI_INVALID_PARAMETER);
    CallerFault(core, NewTpl > TPL_HIGH_LEVEL
                          ? "RaiseTPL to " + TplName(NewTpl) + ", above TPL_HIGH_LEVEL"
                          : "RaiseTPL to " + TplName(NewTpl) + ", below the current " +
                                TplName(old));
  }
  // Nothing is dispatched on a raise: raising can only hold back queued notifications, never
  // release one.
  core.current_tpl_ = NewTpl;
  Traced(core, "RaiseTPL", args, EFI_SUCCESS);
  return old;
}

VOID EFIAPI DxeCoreServices::RestoreTPL(EFI_TPL OldTpl) {
  DxeCore& core = Core();
  // The arguments are captured before the level changes, so the trace shows both the requested and
  // the previous level.
  const std::string args = TplText(OldTpl) + " from " + std::to_string(core.current_tpl_);
  // Restoring to the current level is accepted and only dispatches. Restoring to a higher level is
  // refused, because going up must go through RaiseTPL.
  if (OldTpl > core.current_tpl_ || OldTpl < TPL_APPLICATION) {
    Traced(core, "RestoreTPL", args, EFI_INVALID_PARAMETER);
    CallerFault(core, OldTpl < TPL_APPLICATION
                          ? "RestoreTPL to " + TplName(OldTpl) + ", below TPL_APPLICATION"
                          : "RestoreTPL to " + TplName(OldTpl) + ", above the current " +
                                TplName(core.current_tpl_));
  }
  Traced(core, "RestoreTPL", args, EFI_SUCCESS);
  // The level is lowered before dispatching so that the notifications now above it run. For
  // example, at TPL_NOTIFY a signalled TPL_CALLBACK event stays queued;
  // RestoreTPL(TPL_APPLICATION) sets 4, and DispatchPending then runs it because 8 > 4.
  core.current_tpl_ = OldTpl;
  core.DispatchPending();
}

// -------------------------------------------------------------------------------------------------
// Memory

EFI_STATUS EFIAPI DxeCoreServices::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                 UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "AllocatePages", kUpToNotify);
  const std::string args = "type=" + std::to_string(Type) +
                           " memory=" + std::to_string(MemoryType) +
                           " pages=" + std::to_string(Pages);
  if (auto fault = Injected(core, "AllocatePages", args)) return *fault;
  // A null output, an unknown allocate type and an unusable memory type are refused before the
  // placement check. An invalid call therefore gets EFI_INVALID_PARAMETER even when it also asks
  // for a fixed address.
  if (Memory == nullptr || Type >= MaxAllocateType || !IsPoolType(MemoryType)) {
    return Traced(core, "AllocatePages", args, EFI_INVALID_PARAMETER);
  }
  // Host memory cannot be placed at an address the caller picks.
  if (Type != AllocateAnyPages) return Traced(core, "AllocatePages", args, EFI_UNSUPPORTED);
  // Zero pages and anything over 65536 pages (256 MiB) are refused here. This also keeps Pages *
  // kPageSize at most 2^28, so the multiplications below cannot overflow.
  if (Pages == 0 || Pages > kMaxAllocation / kPageSize || PoolFull(core)) {
    return Traced(core, "AllocatePages", args, EFI_OUT_OF_RESOURCES);
  }
  // The output pointer goes through CheckOut only after every refusal has been decided and before
  // the block exists. Nothing is allocated for a call that stops at that check.
  CheckOut(Memory, "AllocatePages Memory");
  void* block = nullptr;
  try {
    // A host allocation failure becomes EFI_OUT_OF_RESOURCES instead of an exception leaving the
    // service.
    block = GuestAllocate(Pages * kPageSize, kPageSize);
  } catch (const std::bad_alloc&) {
    return Traced(core, "AllocatePages", args, EFI_OUT_OF_RESOURCES);
  }
  ChargeHostBytes(Pages * kPageSize, "AllocatePages");
  std::memset(block, kPoolFill, Pages * kPageSize);
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block));
  // The run is keyed by its start address together with its page count, so FreePages must return
  // both exactly. Freeing 2 pages of a 3-page run is refused with EFI_INVALID_PARAMETER, and the
  // run stays whole.
  core.pages_[address] = Pages;
  guest::Put(Memory, address, "AllocatePages Memory");
  return Traced(core, "AllocatePages", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "FreePages", kUpToNotify);
  const std::string args = "pages=" + std::to_string(Pages);
  if (auto fault = Injected(core, "FreePages", args)) return *fault;
  // The lookup is by exact start address. An address inside a run, a run already freed, or a pool
  // block is EFI_NOT_FOUND.
  auto it = core.pages_.find(Memory);
  if (it == core.pages_.end()) return Traced(core, "FreePages", args, EFI_NOT_FOUND);
  if (it->second != Pages) return Traced(core, "FreePages", args, EFI_INVALID_PARAMETER);
  GuestFree(reinterpret_cast<void*>(static_cast<uintptr_t>(Memory)));
  core.pages_.erase(it);
  return Traced(core, "FreePages", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::GetMemoryMap(UINTN* MemoryMapSize,
                                                EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                                UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  DxeCore& core = Core();
  // The TPL check and fault injection still apply, so a test can make GetMemoryMap return some
  // other status. Otherwise it is unsupported.
  CheckTplCeiling(core, "GetMemoryMap", kUpToNotify);
  if (auto fault = Injected(core, "GetMemoryMap", "")) return *fault;
  return Traced(core, "GetMemoryMap", "not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI DxeCoreServices::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size,
                                                VOID** Buffer) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "AllocatePool", kUpToNotify);
  const std::string args = "type=" + std::to_string(PoolType) + " size=" + std::to_string(Size);
  if (auto fault = Injected(core, "AllocatePool", args)) return *fault;
  // The output pointer and the type are checked before the size, so a bad call is
  // EFI_INVALID_PARAMETER whatever size it asks for.
  if (Buffer == nullptr || !IsPoolType(PoolType)) {
    return Traced(core, "AllocatePool", args, EFI_INVALID_PARAMETER);
  }
  // The largest block is 256 MiB; a size of 0 is accepted.
  if (Size > kMaxAllocation || PoolFull(core)) {
    return Traced(core, "AllocatePool", args, EFI_OUT_OF_RESOURCES);
  }
  CheckOut(Buffer, "AllocatePool Buffer");
  // Every block is its own host allocation, so the sanitizers see overruns and leaks of pool.
  void* block = nullptr;
  try {
    // A zero-size request still gets a one-byte host block, so every successful call yields a
    // distinct address that can key pool_ and be freed. The recorded size stays 0, so the block
    // adds nothing to OutstandingPoolBytes.
    block = GuestAllocate(Size == 0 ? 1 : Size);
  } catch (const std::bad_alloc&) {
    return Traced(core, "AllocatePool", args, EFI_OUT_OF_RESOURCES);
  }
  ChargeHostBytes(Size, "AllocatePool");
  std::memset(block, kPoolFill, Size == 0 ? 1 : Size);
  const Machine& machine = core.machine_;
  // The size, type and calling image's name are recorded so that blocks still held can be counted
  // and attributed to their owner. The destructor frees whatever remains.
  core.pool_[block] = DxeCore::PoolBlock{Size, static_cast<uint32_t>(PoolType),
                                         machine.trace().ImageName(machine.current_image())};
  guest::Put(Buffer, block, "AllocatePool Buffer");
  return Traced(core, "AllocatePool", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::FreePool(VOID* Buffer) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "FreePool", kUpToNotify);
  // The block is looked up before fault injection so the trace line can show its size even when
  // the call is made to fail.
  auto it = core.pool_.find(Buffer);
  const std::string args = it == core.pool_.end()
                               ? std::string(Buffer == nullptr ? "null" : "unknown block")
                               : "size=" + std::to_string(it->second.size);
  if (auto fault = Injected(core, "FreePool", args)) return *fault;
  // Null, a block freed twice, and pages from AllocatePages (kept in pages_, not pool_) are all
  // refused, and pool_ is left unchanged.
  if (it == core.pool_.end()) return Traced(core, "FreePool", args, EFI_INVALID_PARAMETER);
  GuestFree(Buffer);
  core.pool_.erase(it);
  return Traced(core, "FreePool", args, EFI_SUCCESS);
}

// -------------------------------------------------------------------------------------------------
// Events

EFI_STATUS DxeCoreServices::CreateEventIn(DxeCore& core, const char* service, UINT32 type,
                                          EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                          const EFI_GUID* group, EFI_EVENT* event) {
  EFI_GUID group_copy;
  // The group GUID is copied out of guest memory once. CreateEvent passes null here, so its events
  // never carry a GUID group.
  group = GuestGuid(group, &group_copy, "CreateEventEx EventGroup");
  std::string args = "type=" + Hex(type) + " " + TplText(tpl);
  if (group != nullptr) args += " group=" + GuidRegistryText(*group);
  if (auto fault = Injected(core, service, args)) return *fault;
  // A null output is refused before the type is looked at.
  if (event == nullptr) return Traced(core, service, args, EFI_INVALID_PARAMETER);

  std::string group_key;
  // Each accepted type maps to the group key that Signal and SignalGroup match on. 0 and
  // EVT_NOTIFY_SIGNAL have no group unless a GUID is given below, and the three group types get
  // the core's fixed keys. Types that need a timer, a wait loop or a runtime phase are
  // unsupported, and any other value or combination is invalid.
  switch (type) {
    case 0:
    case EVT_NOTIFY_SIGNAL:
      break;
    case EFI_EVENT_SIGNAL_READY_TO_BOOT:
      group_key = dxe_internal::kReadyToBootGroup;
      break;
    case EFI_EVENT_SIGNAL_LEGACY_BOOT:
      group_key = dxe_internal::kLegacyBootGroup;
      break;
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      group_key = dxe_internal::kExitBootServicesGroup;
      break;
    case EVT_TIMER:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_NOTIFY_WAIT:
    case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
    case EVT_RUNTIME | EVT_NOTIFY_SIGNAL:
      // Valid UEFI types this core has no timer, wait loop or runtime phase for.
      return Traced(core, service, args, EFI_UNSUPPORTED);
    default:
      return Traced(core, service, args, EFI_INVALID_PARAMETER);
  }
  // A group GUID with type 0 or EVT_NOTIFY_SIGNAL replaces the empty key with the GUID's registry
  // text. With one of the fixed group types the call is refused, because the event would then
  // belong to two groups.
  if (group != nullptr) {
    // A group GUID is given instead of the legacy group types.
    if (type != 0 && type != EVT_NOTIFY_SIGNAL) {
      return Traced(core, service, args, EFI_INVALID_PARAMETER);
    }
    group_key = GuidRegistryText(*group);
  }
  // The notify-signal bit is also set in the fixed group types (0x203 and 0x204 carry 0x200).
  // Ready-to-boot and legacy-boot events therefore also need a notify function and a TPL of
  // exactly TPL_CALLBACK or TPL_NOTIFY. Type 0 events need neither and are polled with CheckEvent.
  if ((type & EVT_NOTIFY_SIGNAL) != 0) {
    if (notify == nullptr || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY)) {
      return Traced(core, service, args, EFI_INVALID_PARAMETER);
    }
  }
  const std::string out = std::string(service) + " Event";
  CheckOut(event, out.c_str());
  // Every event ever made counts, closed ones included. After 4096 successful creations no more
  // can be made, even if all of them were closed.
  if (core.events_.size() >= DxeCore::kMaxEvents) {
    return Traced(core, service, args, EFI_OUT_OF_RESOURCES);
  }
  auto record = std::make_unique<DxeCore::EventRecord>();
  // Ids start at 1 and equal the index in events_ plus one. The value handed out only tags that
  // id, so an image never sees a host address.
  record->id = static_cast<uint32_t>(core.events_.size() + 1);
  record->value = DxeCore::OpaqueValue(DxeCore::Tag::kEvent, record->id);
  record->type = type;
  record->tpl = tpl;
  record->notify = ImageCode<EFI_EVENT_NOTIFY>(notify);
  record->context = context;
  // The creating image is recorded so that its notify function later runs as that image.
  record->image = core.machine_.trace().ImageName(core.machine_.current_image());
  record->group = group_key;
  const EFI_EVENT value = record->value;
  core.events_.push_back(std::move(record));
  // The value is written to the guest only after the record is stored, so a handed-out event is
  // always found.
  guest::Put(event, value, out.c_str());
  return Traced(core, service, args + " -> " + core.EventText(value), EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                               EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                               EFI_EVENT* Event) {
  // CreateEvent is CreateEventEx without a group; both share every check in CreateEventIn.
  return CreateEventIn(Core(), "CreateEvent", Type, NotifyTpl, NotifyFunction, NotifyContext,
                       nullptr, Event);
}

EFI_STATUS EFIAPI DxeCoreServices::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                                 EFI_EVENT_NOTIFY NotifyFunction,
                                                 CONST VOID* NotifyContext,
                                                 CONST EFI_GUID* EventGroup, EFI_EVENT* Event) {
  // The context is only stored and passed back to the notify function, so dropping const here
  // changes no data.
  return CreateEventIn(Core(), "CreateEventEx", Type, NotifyTpl, NotifyFunction,
                       const_cast<VOID*>(NotifyContext), EventGroup, Event);
}

EFI_STATUS EFIAPI DxeCoreServices::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type,
                                            UINT64 TriggerTime) {
  DxeCore& core = Core();
  // No timer can exist (CreateEvent refuses EVT_TIMER), so once injection is passed every call is
  // refused.
  const std::string args = core.EventText(Event);
  if (auto fault = Injected(core, "SetTimer", args)) return *fault;
  // No timer event can exist here (CreateEvent refuses EVT_TIMER).
  return Traced(core, "SetTimer", args, EFI_INVALID_PARAMETER);
}

EFI_STATUS EFIAPI DxeCoreServices::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event,
                                                UINTN* Index) {
  DxeCore& core = Core();
  // WaitForEvent is allowed only at TPL_APPLICATION, and past that check it is unsupported.
  CheckTplCeiling(core, "WaitForEvent", kApplicationOnly);
  if (auto fault = Injected(core, "WaitForEvent", "")) return *fault;
  return Traced(core, "WaitForEvent", "not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI DxeCoreServices::SignalEvent(EFI_EVENT Event) {
  DxeCore& core = Core();
  const std::string args = core.EventText(Event);
  if (auto fault = Injected(core, "SignalEvent", args)) return *fault;
  // Only live events are found, so a closed event or a value never handed out is refused.
  DxeCore::EventRecord* record = core.FindEvent(Event);
  if (record == nullptr) return Traced(core, "SignalEvent", args, EFI_INVALID_PARAMETER);
  // Signal handles a grouped event by signalling its whole group. The trace is written before
  // dispatching, so it shows SignalEvent ahead of the notify functions it set off. DispatchPending
  // runs only those above the caller's TPL; the rest wait for a RestoreTPL.
  core.Signal(record);
  Traced(core, "SignalEvent", args, EFI_SUCCESS);
  core.DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCoreServices::CloseEvent(EFI_EVENT Event) {
  DxeCore& core = Core();
  const std::string args = core.EventText(Event);
  if (auto fault = Injected(core, "CloseEvent", args)) return *fault;
  // FindEvent finds only live events, so closing the same event twice gives EFI_INVALID_PARAMETER
  // the second time. The record stays in events_, so its value is never reused.
  DxeCore::EventRecord* record = core.FindEvent(Event);
  if (record == nullptr) return Traced(core, "CloseEvent", args, EFI_INVALID_PARAMETER);
  core.Close(record);
  return Traced(core, "CloseEvent", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::CheckEvent(EFI_EVENT Event) {
  DxeCore& core = Core();
  const std::string args = core.EventText(Event);
  if (auto fault = Injected(core, "CheckEvent", args)) return *fault;
  DxeCore::EventRecord* record = core.FindEvent(Event);
  // Notify-signal events are refused; they are polled by no one. CheckEvent consumes the signalled
  // state: the first call after SignalEvent gives EFI_SUCCESS, and the next gives EFI_NOT_READY
  // until the event is signalled again.
  if (record == nullptr || (record->type & EVT_NOTIFY_SIGNAL) != 0) {
    return Traced(core, "CheckEvent", args, EFI_INVALID_PARAMETER);
  }
  if (!record->signaled) return Traced(core, "CheckEvent", args, EFI_NOT_READY);
  record->signaled = false;
  return Traced(core, "CheckEvent", args, EFI_SUCCESS);
}

// -------------------------------------------------------------------------------------------------
// Protocol handler services

EFI_STATUS EFIAPI DxeCoreServices::InstallProtocolInterface(EFI_HANDLE* Handle,
                                                            CONST EFI_GUID* Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType,
                                                            VOID* Interface) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "InstallProtocolInterface", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol =
      GuestGuid(Protocol, &protocol_copy, "InstallProtocolInterface Protocol");
  // *Handle is read from the guest before tracing, so the trace names the handle the caller
  // passed. A null pointer is not read.
  const EFI_HANDLE given =
      Handle == nullptr ? nullptr : guest::Get(Handle, "InstallProtocolInterface Handle");
  std::string args = GuidArg(protocol);
  if (Handle != nullptr) args += " " + core.HandleText(given);
  if (auto fault = Injected(core, "InstallProtocolInterface", args)) return *fault;
  // Only EFI_NATIVE_INTERFACE is accepted.
  if (Handle == nullptr || protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return Traced(core, "InstallProtocolInterface", args, EFI_INVALID_PARAMETER);
  }
  DxeCore::HandleRecord* handle = nullptr;
  // A null *Handle asks for a new handle. A given handle must still carry at least one interface,
  // because FindHandle skips handles whose interfaces were all removed, so such a handle cannot be
  // revived. The GUID must also not already be on the handle.
  if (given != nullptr) {
    handle = core.FindHandle(given);
    if (handle == nullptr || core.FindInterface(handle, *protocol) != nullptr) {
      return Traced(core, "InstallProtocolInterface", args, EFI_INVALID_PARAMETER);
    }
  }
  CheckOut(Handle, "InstallProtocolInterface Handle");
  // The interface limit always applies, while the handle limit applies only when a new handle
  // would be made. With 4096 handles made, installing a new GUID on an existing handle still
  // works, but a null-handle install is refused.
  if (core.interfaces_.size() >= DxeCore::kMaxInterfaces ||
      (handle == nullptr && core.handles_.size() >= DxeCore::kMaxHandles)) {
    return Traced(core, "InstallProtocolInterface", args, EFI_OUT_OF_RESOURCES);
  }
  // AddInterface creates the handle when given null, gives the interface the next sequence number
  // and signals the arrival events. Dispatching is left to this caller.
  handle = core.AddInterface(handle, *protocol, Interface);
  guest::Put(Handle, handle->value, "InstallProtocolInterface Handle");
  // The arguments are rebuilt because a newly created handle's value is only known now.
  Traced(core, "InstallProtocolInterface", GuidArg(protocol) + " " + core.HandleText(handle->value),
         EFI_SUCCESS);
  // The trace is written before DispatchPending, so the notify functions it sets off appear after
  // the install. Those above the caller's TPL run before this call returns.
  core.DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCoreServices::ReinstallProtocolInterface(EFI_HANDLE Handle,
                                                              CONST EFI_GUID* Protocol,
                                                              VOID* OldInterface,
                                                              VOID* NewInterface) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "ReinstallProtocolInterface", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol =
      GuestGuid(Protocol, &protocol_copy, "ReinstallProtocolInterface Protocol");
  const std::string args = GuidArg(protocol) + " " + core.HandleText(Handle);
  if (auto fault = Injected(core, "ReinstallProtocolInterface", args)) return *fault;
  DxeCore::HandleRecord* handle = core.FindHandle(Handle);
  if (handle == nullptr || protocol == nullptr) {
    return Traced(core, "ReinstallProtocolInterface", args, EFI_INVALID_PARAMETER);
  }
  DxeCore::InterfaceRecord* record = core.FindInterface(handle, *protocol);
  // The caller must name the interface now installed. A different pointer, or a GUID not on the
  // handle, is EFI_NOT_FOUND and changes nothing.
  if (record == nullptr || record->interface != OldInterface) {
    return Traced(core, "ReinstallProtocolInterface", args, EFI_NOT_FOUND);
  }
  // The new interface counts as a new installation: it goes to the end of the installation order
  // and every arrival registration for the GUID sees it.
  const EFI_GUID guid = *protocol;
  // The interface is removed and then added, so the new one gets a fresh sequence number at the
  // end of interfaces_. A registration key that already reported the old interface reports the new
  // one again, and LocateProtocol without a key may now find an earlier-installed interface of the
  // GUID first.
  core.RemoveInterface(record);
  core.AddInterface(handle, guid, NewInterface);
  Traced(core, "ReinstallProtocolInterface", args, EFI_SUCCESS);
  core.DispatchPending();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCoreServices::UninstallProtocolInterface(EFI_HANDLE Handle,
                                                              CONST EFI_GUID* Protocol,
                                                              VOID* Interface) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "UninstallProtocolInterface", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol =
      GuestGuid(Protocol, &protocol_copy, "UninstallProtocolInterface Protocol");
  const std::string args = GuidArg(protocol) + " " + core.HandleText(Handle);
  if (auto fault = Injected(core, "UninstallProtocolInterface", args)) return *fault;
  DxeCore::HandleRecord* handle = core.FindHandle(Handle);
  if (handle == nullptr || protocol == nullptr) {
    return Traced(core, "UninstallProtocolInterface", args, EFI_INVALID_PARAMETER);
  }
  DxeCore::InterfaceRecord* record = core.FindInterface(handle, *protocol);
  if (record == nullptr || record->interface != Interface) {
    return Traced(core, "UninstallProtocolInterface", args, EFI_NOT_FOUND);
  }
  // Unlike install and reinstall, nothing is signalled or dispatched. Once a handle's last
  // interface goes, FindHandle no longer finds the handle.
  core.RemoveInterface(record);
  return Traced(core, "UninstallProtocolInterface", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                  VOID** Interface) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "HandleProtocol", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "HandleProtocol Protocol");
  const std::string args = GuidArg(protocol) + " " + core.HandleText(Handle);
  if (auto fault = Injected(core, "HandleProtocol", args)) return *fault;
  DxeCore::HandleRecord* handle = core.FindHandle(Handle);
  if (handle == nullptr || protocol == nullptr || Interface == nullptr) {
    return Traced(core, "HandleProtocol", args, EFI_INVALID_PARAMETER);
  }
  DxeCore::InterfaceRecord* record = core.FindInterface(handle, *protocol);
  if (record == nullptr) {
    // The output is set to null on failure too, so the caller never keeps a stale pointer.
    guest::Put(Interface, nullptr, "HandleProtocol Interface");
    return Traced(core, "HandleProtocol", args, EFI_UNSUPPORTED);
  }
  guest::Put(Interface, record->interface, "HandleProtocol Interface");
  return Traced(core, "HandleProtocol", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::OpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                VOID** Interface, EFI_HANDLE AgentHandle,
                                                EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "OpenProtocol", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "OpenProtocol Protocol");
  const std::string args =
      GuidArg(protocol) + " " + core.HandleText(Handle) + " attributes=" + Hex(Attributes);
  if (auto fault = Injected(core, "OpenProtocol", args)) return *fault;
  // In UEFI's open attributes, 0x04 is EFI_OPEN_PROTOCOL_TEST_PROTOCOL and 0x3F covers the six
  // defined attribute bits, so any other bit is refused. Interface may be null only when the
  // attributes are exactly test-protocol: 0x05 with a null Interface is refused.
  constexpr UINT32 kTestProtocol = 0x04;
  constexpr UINT32 kKnownAttributes = 0x3F;
  DxeCore::HandleRecord* handle = core.FindHandle(Handle);
  if (handle == nullptr || protocol == nullptr || (Attributes & ~kKnownAttributes) != 0 ||
      (Interface == nullptr && Attributes != kTestProtocol)) {
    return Traced(core, "OpenProtocol", args, EFI_INVALID_PARAMETER);
  }
  // No driver model: opening is a lookup; agents and exclusivity are not tracked.
  DxeCore::InterfaceRecord* record = core.FindInterface(handle, *protocol);
  // With test-protocol and a null Interface only the status answers; otherwise the interface, or
  // null, is written.
  if (Interface != nullptr) {
    guest::Put(Interface, record == nullptr ? nullptr : record->interface,
               "OpenProtocol Interface");
  }
  return Traced(core, "OpenProtocol", args, record == nullptr ? EFI_UNSUPPORTED : EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::CloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID* Protocol,
                                                 EFI_HANDLE AgentHandle,
                                                 EFI_HANDLE ControllerHandle) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "CloseProtocol", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "CloseProtocol Protocol");
  const std::string args = GuidArg(protocol) + " " + core.HandleText(Handle);
  if (auto fault = Injected(core, "CloseProtocol", args)) return *fault;
  DxeCore::HandleRecord* handle = core.FindHandle(Handle);
  if (handle == nullptr || protocol == nullptr) {
    return Traced(core, "CloseProtocol", args, EFI_INVALID_PARAMETER);
  }
  // Closing succeeds whenever the interface is present, because opening recorded nothing.
  return Traced(core, "CloseProtocol", args,
                core.FindInterface(handle, *protocol) == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::RegisterProtocolNotify(CONST EFI_GUID* Protocol, EFI_EVENT Event,
                                                          VOID** Registration) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "RegisterProtocolNotify", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol =
      GuestGuid(Protocol, &protocol_copy, "RegisterProtocolNotify Protocol");
  const std::string args = GuidArg(protocol) + " " + core.EventText(Event);
  if (auto fault = Injected(core, "RegisterProtocolNotify", args)) return *fault;
  // The event must be live; a closed event cannot be registered.
  DxeCore::EventRecord* event = core.FindEvent(Event);
  if (protocol == nullptr || event == nullptr || Registration == nullptr) {
    return Traced(core, "RegisterProtocolNotify", args, EFI_INVALID_PARAMETER);
  }
  CheckOut(Registration, "RegisterProtocolNotify Registration");
  // Every key ever handed out counts against the limit, live or not.
  if (core.registrations_.size() >= DxeCore::kMaxRegistrations) {
    return Traced(core, "RegisterProtocolNotify", args, EFI_OUT_OF_RESOURCES);
  }
  auto registration = std::make_unique<DxeCore::Registration>();
  registration->id = static_cast<uint32_t>(core.registrations_.size() + 1);
  registration->value = DxeCore::OpaqueValue(DxeCore::Tag::kRegistration, registration->id);
  registration->guid = *protocol;
  registration->event = event;
  // Interfaces installed before the registration are not new to it.
  registration->position = core.next_sequence_ - 1;
  void* const value = registration->value;
  const std::string key = " -> registration#" + std::to_string(registration->id);
  core.registrations_.push_back(std::move(registration));
  guest::Put(Registration, value, "RegisterProtocolNotify Registration");
  return Traced(core, "RegisterProtocolNotify", args + key, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::LocateProtocol(CONST EFI_GUID* Protocol, VOID* Registration,
                                                  VOID** Interface) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "LocateProtocol", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "LocateProtocol Protocol");
  // The key is looked up before fault injection so the trace can name it. A value that is no key
  // is shown as unknown and later gives EFI_NOT_FOUND.
  DxeCore::Registration* key = core.FindRegistration(Registration);
  std::string args = GuidArg(protocol);
  if (Registration != nullptr) {
    args += key == nullptr ? " registration=unknown" : " registration#" + std::to_string(key->id);
  }
  if (auto fault = Injected(core, "LocateProtocol", args)) return *fault;
  if (protocol == nullptr || Interface == nullptr) {
    return Traced(core, "LocateProtocol", args, EFI_INVALID_PARAMETER);
  }
  CheckOut(Interface, "LocateProtocol Interface");
  // Without a key, the result is the first interface of the GUID in installation order, on any
  // handle.
  if (Registration == nullptr) {
    for (const auto& record : core.interfaces_) {
      if (CompareGuid(&record.guid, protocol)) {
        guest::Put(Interface, record.interface, "LocateProtocol Interface");
        return Traced(core, "LocateProtocol", args, EFI_SUCCESS);
      }
    }
  } else if (key != nullptr && key->live && CompareGuid(&key->guid, protocol)) {
    // The next interface installed since this key last reported one.
    for (const auto& record : core.interfaces_) {
      // With a key, the result is the next interface of the key's GUID beyond its position, and
      // the position moves to it. With position 3 and interfaces of the GUID at sequences 2, 5 and
      // 7, the calls return 5, then 7, then EFI_NOT_FOUND until another is installed. A dead key,
      // or one registered for another GUID, finds nothing.
      if (record.sequence > key->position && CompareGuid(&record.guid, protocol)) {
        key->position = record.sequence;
        guest::Put(Interface, record.interface, "LocateProtocol Interface");
        return Traced(core, "LocateProtocol", args, EFI_SUCCESS);
      }
    }
  }
  // Every failure path leaves *Interface null.
  guest::Put(Interface, nullptr, "LocateProtocol Interface");
  return Traced(core, "LocateProtocol", args, EFI_NOT_FOUND);
}

EFI_STATUS DxeCoreServices::MatchHandles(DxeCore& core, EFI_LOCATE_SEARCH_TYPE type,
                                         const EFI_GUID* protocol, VOID* key, bool advance,
                                         std::vector<EFI_HANDLE>* handles) {
  // The output is cleared first, so an error or empty result never carries handles from an earlier
  // call.
  handles->clear();
  // Host work is charged for a full scan of handles and interfaces, whichever search type is asked
  // for.
  ChargeHostWork(core.handles_.size() + core.interfaces_.size(), "a handle search");
  switch (type) {
    // Handles whose interfaces were all removed are gone and are not listed.
    case AllHandles:
      for (const auto& handle : core.handles_) {
        if (!handle->interfaces.empty()) handles->push_back(handle->value);
      }
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const auto& handle : core.handles_) {
        if (!handle->interfaces.empty() && core.FindInterface(handle.get(), *protocol) != nullptr) {
          handles->push_back(handle->value);
        }
      }
      break;
    // A registration search yields at most one handle: the handle of the next interface new to the
    // key. With `advance` false the key's position stays, so a caller can size a buffer and ask
    // again for the same handle. An unknown or dead key yields an empty list and so EFI_NOT_FOUND,
    // not EFI_INVALID_PARAMETER.
    case ByRegisterNotify: {
      if (key == nullptr) return EFI_INVALID_PARAMETER;
      DxeCore::Registration* registration = core.FindRegistration(key);
      if (registration == nullptr || !registration->live) break;
      for (const auto& record : core.interfaces_) {
        if (record.sequence > registration->position &&
            CompareGuid(&record.guid, &registration->guid)) {
          if (advance) registration->position = record.sequence;
          handles->push_back(record.handle->value);
          break;
        }
      }
      break;
    }
    default:
      // Unknown search types are refused.
      return EFI_INVALID_PARAMETER;
  }
  return handles->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeCoreServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                CONST EFI_GUID* Protocol, VOID* SearchKey,
                                                UINTN* BufferSize, EFI_HANDLE* Buffer) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "LocateHandle", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "LocateHandle Protocol");
  // The requested size is read before fault injection so it can appear in the trace; a null
  // BufferSize counts as 0 and is refused below.
  const UINTN size = BufferSize == nullptr ? 0 : guest::Get(BufferSize, "LocateHandle BufferSize");
  std::string args = "type=" + std::to_string(SearchType) + " " + GuidArg(protocol);
  if (BufferSize != nullptr) args += " size=" + std::to_string(size);
  if (auto fault = Injected(core, "LocateHandle", args)) return *fault;
  if (BufferSize == nullptr) return Traced(core, "LocateHandle", args, EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> handles;
  // The first pass does not advance a registration key, so a call that ends with
  // EFI_BUFFER_TOO_SMALL leaves the key where it was.
  EFI_STATUS status = MatchHandles(core, SearchType, protocol, SearchKey, false, &handles);
  if (EFI_ERROR(status)) return Traced(core, "LocateHandle", args, status);
  const UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  // Three matching handles of 8 bytes each need 24. A caller passing 0 gets EFI_BUFFER_TOO_SMALL
  // with 24 written back, and can retry with a 24-byte buffer.
  if (size < needed) {
    guest::Put(BufferSize, needed, "LocateHandle BufferSize");
    return Traced(core, "LocateHandle", args, EFI_BUFFER_TOO_SMALL);
  }
  // A null Buffer is refused only once the size suffices, so a size query with a null Buffer gets
  // its answer.
  if (Buffer == nullptr) return Traced(core, "LocateHandle", args, EFI_INVALID_PARAMETER);
  // Both outputs are checked before a registration key advances.
  guest::Check(guest::Address(Buffer), needed, GuestAccess::kWrite, "LocateHandle Buffer");
  CheckOut(BufferSize, "LocateHandle BufferSize");
  // The second pass advances the key and is made only after both outputs have been checked, so a
  // bad output pointer never consumes a notification.
  MatchHandles(core, SearchType, protocol, SearchKey, true, &handles);
  guest::Write(Buffer, handles.data(), needed, "LocateHandle Buffer");
  guest::Put(BufferSize, needed, "LocateHandle BufferSize");
  return Traced(core, "LocateHandle", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                                      CONST EFI_GUID* Protocol, VOID* SearchKey,
                                                      UINTN* NoHandles, EFI_HANDLE** Buffer) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "LocateHandleBuffer", kUpToNotify);
  EFI_GUID protocol_copy;
  const EFI_GUID* protocol = GuestGuid(Protocol, &protocol_copy, "LocateHandleBuffer Protocol");
  const std::string args = "type=" + std::to_string(SearchType) + " " + GuidArg(protocol);
  if (auto fault = Injected(core, "LocateHandleBuffer", args)) return *fault;
  // Both outputs are required, and both are checked before any search.
  if (NoHandles == nullptr || Buffer == nullptr) {
    return Traced(core, "LocateHandleBuffer", args, EFI_INVALID_PARAMETER);
  }
  CheckOut(NoHandles, "LocateHandleBuffer NoHandles");
  CheckOut(Buffer, "LocateHandleBuffer Buffer");
  std::vector<EFI_HANDLE> handles;
  // A single pass advances the key, since the array is always allocated to fit.
  EFI_STATUS status = MatchHandles(core, SearchType, protocol, SearchKey, true, &handles);
  if (EFI_ERROR(status)) {
    // On failure the caller still gets defined outputs: a count of 0 and a null array.
    guest::Put(NoHandles, 0, "LocateHandleBuffer NoHandles");
    guest::Put(Buffer, nullptr, "LocateHandleBuffer Buffer");
    return Traced(core, "LocateHandleBuffer", args, status);
  }
  // The array is pool the caller frees, so it counts in the leak accounting.
  if (PoolFull(core)) return Traced(core, "LocateHandleBuffer", args, EFI_OUT_OF_RESOURCES);
  const size_t size = handles.size() * sizeof(EFI_HANDLE);
  void* block = nullptr;
  try {
    block = GuestAllocate(size == 0 ? 1 : size);
  } catch (const std::bad_alloc&) {
    return Traced(core, "LocateHandleBuffer", args, EFI_OUT_OF_RESOURCES);
  }
  std::memcpy(block, handles.data(), size);
  const Machine& machine = core.machine_;
  // The array is recorded as EfiBootServicesData owned by the calling image, so FreePool accepts
  // it and a leaked array shows in the pool accounting. It is not filled with the pool pattern
  // because the copy above overwrites all of it.
  core.pool_[block] = DxeCore::PoolBlock{size, EfiBootServicesData,
                                         machine.trace().ImageName(machine.current_image())};
  guest::Put(NoHandles, handles.size(), "LocateHandleBuffer NoHandles");
  guest::Put(Buffer, static_cast<EFI_HANDLE*>(block), "LocateHandleBuffer Buffer");
  return Traced(core, "LocateHandleBuffer", args + " -> " + std::to_string(handles.size()),
                EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::LocateDevicePath(CONST EFI_GUID* Protocol,
                                                    EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                    EFI_HANDLE* Device) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "LocateDevicePath", kUpToNotify);
  EFI_GUID protocol_copy;
  // The GUID is still copied out of guest memory for the trace line, though the search itself is
  // unsupported.
  const std::string args =
      GuidArg(GuestGuid(Protocol, &protocol_copy, "LocateDevicePath Protocol"));
  if (auto fault = Injected(core, "LocateDevicePath", args)) return *fault;
  return Traced(core, "LocateDevicePath", args + " not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI DxeCoreServices::InstallConfigurationTable(CONST EFI_GUID* Guid, VOID* Table) {
  // This service has no TPL ceiling check.
  DxeCore& core = Core();
  EFI_GUID guid_copy;
  const EFI_GUID* guid = GuestGuid(Guid, &guid_copy, "InstallConfigurationTable Guid");
  const std::string args = GuidArg(guid) + (Table == nullptr ? " delete" : "");
  if (auto fault = Injected(core, "InstallConfigurationTable", args)) return *fault;
  if (guid == nullptr)
    return Traced(core, "InstallConfigurationTable", args, EFI_INVALID_PARAMETER);
  auto& tables = core.configuration_tables_;
  auto it = std::find_if(tables.begin(), tables.end(), [guid](const EFI_CONFIGURATION_TABLE& t) {
    return CompareGuid(&t.VendorGuid, guid);
  });
  // There are three cases. A null Table deletes the entry (EFI_NOT_FOUND if absent), a known GUID
  // has its table replaced in place at the same array position, and a new GUID is appended until
  // 256 entries are held.
  if (Table == nullptr) {
    if (it == tables.end()) return Traced(core, "InstallConfigurationTable", args, EFI_NOT_FOUND);
    tables.erase(it);
  } else if (it != tables.end()) {
    it->VendorTable = Table;
  } else if (tables.size() >= DxeCore::kMaxConfigurationTables) {
    return Traced(core, "InstallConfigurationTable", args, EFI_OUT_OF_RESOURCES);
  } else {
    tables.push_back(EFI_CONFIGURATION_TABLE{*guid, Table});
  }
  // The guest copy is rewritten before any event runs, so notify functions see the new array
  // through the system table.
  core.PublishConfigurationTables();
  Traced(core, "InstallConfigurationTable", args, EFI_SUCCESS);
  // Events of the group named by the table's GUID learn of the change.
  const std::string group = GuidRegistryText(*guid);
  for (const auto& record : core.events_) {
    if (!record->closed && record->group == group) core.SignalOne(record.get());
  }
  core.DispatchPending();
  return EFI_SUCCESS;
}

// -------------------------------------------------------------------------------------------------
// Images

EFI_STATUS EFIAPI DxeCoreServices::LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                             EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                             VOID* SourceBuffer, UINTN SourceSize,
                                             EFI_HANDLE* ImageHandle) {
  DxeCore& core = Core();
  // Loading is allowed only below TPL_CALLBACK.
  CheckTplCeiling(core, "LoadImage", kBelowCallback);
  // The device path is parsed before fault injection so the trace can name the file. Only the file
  // name in the path selects the module.
  std::optional<std::string> module =
      ModuleFromDevicePath(DevicePath, "LoadImage DevicePath");
  const std::string args = "parent=" + core.HandleText(ParentImageHandle) +
                           " file=" + (module ? *module : std::string("none"));
  if (auto fault = Injected(core, "LoadImage", args)) return *fault;
  // The parent must be an image handle of this core; the firmware-volume handle or any other
  // handle is refused.
  if (ImageHandle == nullptr || core.FindImageRecord(ParentImageHandle) == nullptr) {
    return Traced(core, "LoadImage", args, EFI_INVALID_PARAMETER);
  }
  // Images come only from the module directory, by the file name in the path.
  if (SourceBuffer != nullptr) return Traced(core, "LoadImage", args, EFI_UNSUPPORTED);
  if (!module) return Traced(core, "LoadImage", args, EFI_NOT_FOUND);
  CheckOut(ImageHandle, "LoadImage ImageHandle");
  EFI_HANDLE image = nullptr;
  // Any exception from DxeCore::LoadImage, such as an unknown module, becomes EFI_NOT_FOUND.
  try {
    image = core.LoadImage(*module);
  } catch (const std::exception&) {
    return Traced(core, "LoadImage", args, EFI_NOT_FOUND);
  }
  // The core's own loaded-image record: written, not read back.
  if (DxeCore::ImageRecord* record = core.FindImageRecord(image)) {
    // ParentHandle is filled only here, so images loaded by the platform through
    // DxeCore::LoadImage keep whatever that method wrote.
    record->loaded_image->ParentHandle = ParentImageHandle;
  }
  guest::Put(ImageHandle, image, "LoadImage ImageHandle");
  return EFI_SUCCESS;  // traced by DxeCore::LoadImage
}

EFI_STATUS EFIAPI DxeCoreServices::StartImage(EFI_HANDLE ImageHandle, UINTN* ExitDataSize,
                                              CHAR16** ExitData) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "StartImage", kBelowCallback);
  if (auto fault = Injected(core, "StartImage", core.HandleText(ImageHandle))) return *fault;
  // Exit is not modelled, so no image ever leaves exit data. Both outputs are cleared before the
  // image runs.
  if (ExitDataSize != nullptr) guest::Put(ExitDataSize, 0, "StartImage ExitDataSize");
  if (ExitData != nullptr) guest::Put(ExitData, nullptr, "StartImage ExitData");
  // The entry point's status comes back to the caller. A second start, or an unknown handle, is
  // EFI_INVALID_PARAMETER from DxeCore::StartImage.
  return core.StartImage(ImageHandle);  // traced there
}

EFI_STATUS EFIAPI DxeCoreServices::Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus,
                                        UINTN ExitDataSize, CHAR16* ExitData) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "Exit", kUpToCallback);
  const std::string args = core.HandleText(ImageHandle);
  if (auto fault = Injected(core, "Exit", args)) return *fault;
  // Leaving an entry point early needs a non-local return into StartImage, which this core does
  // not model; entry points return instead.
  return Traced(core, "Exit", args + " not modelled", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI DxeCoreServices::UnloadImage(EFI_HANDLE ImageHandle) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "UnloadImage", kUpToCallback);
  const std::string args = core.HandleText(ImageHandle);
  if (auto fault = Injected(core, "UnloadImage", args)) return *fault;
  DxeCore::ImageRecord* record = core.FindImageRecord(ImageHandle);
  if (record == nullptr) return Traced(core, "UnloadImage", args, EFI_INVALID_PARAMETER);
  // A started image is asked through its loaded image's Unload function, which this core does not
  // model; one never started goes at once, its code with it.
  if (record->started) return Traced(core, "UnloadImage", args + " not modelled", EFI_UNSUPPORTED);
  // Code is not kept, because an image that never ran cannot have left an event or handler
  // pointing into it.
  core.UnloadImage(record, /*keep_code=*/false);
  return Traced(core, "UnloadImage", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  DxeCore& core = Core();
  CheckTplCeiling(core, "ExitBootServices", kApplicationOnly);
  const std::string args = core.HandleText(ImageHandle);
  if (auto fault = Injected(core, "ExitBootServices", args)) return *fault;
  return Traced(core, "ExitBootServices", args + " not modelled", EFI_UNSUPPORTED);
}

// -------------------------------------------------------------------------------------------------
// Miscellaneous

EFI_STATUS EFIAPI DxeCoreServices::GetNextMonotonicCount(UINT64* Count) {
  DxeCore& core = Core();
  if (auto fault = Injected(core, "GetNextMonotonicCount", "")) return *fault;
  if (Count == nullptr) return Traced(core, "GetNextMonotonicCount", "", EFI_INVALID_PARAMETER);
  CheckOut(Count, "GetNextMonotonicCount Count");
  // Post-increment: the first call returns 0, the next 1, and so on.
  const uint64_t count = core.monotonic_count_++;
  guest::Put(Count, count, "GetNextMonotonicCount Count");
  return Traced(core, "GetNextMonotonicCount", std::to_string(count), EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::Stall(UINTN Microseconds) {
  DxeCore& core = Core();
  const std::string args = "us=" + std::to_string(Microseconds);
  if (auto fault = Injected(core, "Stall", args)) return *fault;
  // A core waits out any stall. The virtual clock counts nanoseconds in 64 bits (about 584 years
  // from power-on): a stall that would run it past its end never returns on a real board, so it
  // ends the boot as a hang does, never wrapping the clock back.
  Time ns = 0;
  // __builtin_mul_overflow catches Microseconds * 1000 overflowing the clock type, and the second
  // test checks the remaining clock. With now at the maximum minus 500, Stall(1) needs 1000 ns and
  // faults.
  if (__builtin_mul_overflow(static_cast<Time>(Microseconds), Time{1000}, &ns) ||
      ns > std::numeric_limits<Time>::max() - core.machine_.now()) {
    CallerFault(core, "Stall(" + std::to_string(Microseconds) +
                          " us) would wait past the end of the virtual clock (2^64 ns, about 584 "
                          "years after power-on): the call never returns");
  }
  // Only the virtual clock advances; no host time is spent.
  core.machine_.Advance(ns);
  return Traced(core, "Stall", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode,
                                                    UINTN DataSize, CHAR16* WatchdogData) {
  DxeCore& core = Core();
  const std::string args = "seconds=" + std::to_string(Timeout);
  if (auto fault = Injected(core, "SetWatchdogTimer", args)) return *fault;
  // The simulated board has no watchdog: arming or disarming it changes nothing.
  return Traced(core, "SetWatchdogTimer", args, EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCoreServices::CalculateCrc32(CONST VOID* Data, UINTN DataSize,
                                                  UINT32* Crc32Out) {
  DxeCore& core = Core();
  const std::string args = "size=" + std::to_string(DataSize);
  if (auto fault = Injected(core, "CalculateCrc32", args)) return *fault;
  // A zero length is refused along with null pointers.
  if (Data == nullptr || Crc32Out == nullptr || DataSize == 0) {
    return Traced(core, "CalculateCrc32", args, EFI_INVALID_PARAMETER);
  }
  // The whole input range is checked before a byte is read.
  const uint8_t* data = guest::Check(guest::Address(Data), DataSize, GuestAccess::kRead,
                                     "CalculateCrc32 Data");
  ChargeHostWork(DataSize / 8, "CalculateCrc32");  // a table lookup per byte
  // The same Crc32 as the table headers, so an image recomputing a header's checksum with this
  // service gets the stored value.
  guest::Put(Crc32Out, Crc32(data, DataSize), "CalculateCrc32 Crc32");
  return Traced(core, "CalculateCrc32", args, EFI_SUCCESS);
}

// CopyMem and SetMem return nothing, so no failure can be injected; they are traced. Both ranges
// are checked whole before a byte moves.
VOID EFIAPI DxeCoreServices::CopyMem(VOID* Destination, CONST VOID* Source, UINTN Length) {
  DxeCore& core = Core();
  // A zero length skips the range checks, so null pointers with length 0 are accepted and only
  // traced.
  if (Length != 0) {
    const uint8_t* from =
        guest::Check(guest::Address(Source), Length, GuestAccess::kRead, "CopyMem Source");
    uint8_t* to = guest::Check(guest::Address(Destination), Length, GuestAccess::kWrite,
                               "CopyMem Destination");
    ChargeHostBytes(Length, "CopyMem");
    // memmove copies overlapping ranges correctly.
    std::memmove(to, from, Length);
  }
  Traced(core, "CopyMem", "size=" + std::to_string(Length), EFI_SUCCESS);
}

VOID EFIAPI DxeCoreServices::SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  DxeCore& core = Core();
  // As with CopyMem, a zero size touches nothing and skips the check.
  if (Size != 0) {
    uint8_t* buffer = guest::Check(guest::Address(Buffer), Size, GuestAccess::kWrite, "SetMem Buffer");
    ChargeHostBytes(Size, "SetMem");
    std::memset(buffer, Value, Size);
  }
  Traced(core, "SetMem", "size=" + std::to_string(Size) + " value=" + Hex(Value), EFI_SUCCESS);
}

}  // namespace sim
