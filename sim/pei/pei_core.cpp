/*
 * Implements the PEI core that simulated PEIMs reach through a services table. The constructor
 * builds that table, a HOB list and two platform PPI blocks in PEIM memory through PeiMemory, then
 * registers the core in a process-wide list. Every service entry ends in Route, which finds the
 * owning core by the services pointer in the first argument word, or takes the newest core for
 * CopyMem and SetMem, and passes the raw stack words to Dispatch to decode. Most services check a
 * planned fault first, then their arguments, then do the work and trace a 64-bit status, which
 * Dispatch turns back into a native status. Installing a PPI or registering a notification runs
 * the matching callbacks through PeiMemory::Call before the service returns, and each HOB appended
 * rewrites the end-of-list HOB and the handoff HOB's free-memory fields.
 */
#include "sim/pei/pei_core.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/core/host_work.h"
#include "sim/devices/smbus_bus.h"
#include "sim/vars/variable_store.h"

namespace sim {
namespace {

// Cores alive, oldest first: the last one is the active core.
std::vector<PeiCore*> g_cores;

// IA32 layouts of what the core shares with PEIMs.
constexpr size_t kPointerSize = 4;
constexpr size_t kDescriptorSize = 12;  // Flags, Guid, Ppi (or Notify)
// The first 24 bytes are the table header: the constructor writes the signature at 0, the revision
// at 8 and the header size at 12, and leaves the rest zero; 24 four-byte pointer slots follow.
constexpr size_t kTableSize = 120;      // EFI_PEI_SERVICES
constexpr size_t kTableFirstMember = 24;
constexpr size_t kGuidSize = sizeof(EFI_GUID);
static_assert(kGuidSize == 16);

// Table slot of each services-table member (the slots between them keep the published order).
struct TableMember {
  // Which entry of the PEI memory's service addresses goes in the slot.
  PeiService service;
  // Index among the pointers after the header, so the byte offset is kTableFirstMember + slot * 4;
  // for example, AllocatePool at slot 13 sits at 24 + 52 = 76. Slots not listed stay zero.
  size_t slot;
};
constexpr TableMember kTableMembers[] = {
    {PeiService::kInstallPpi, 0},        {PeiService::kReInstallPpi, 1},
    {PeiService::kLocatePpi, 2},         {PeiService::kNotifyPpi, 3},
    {PeiService::kGetBootMode, 4},       {PeiService::kSetBootMode, 5},
    {PeiService::kGetHobList, 6},        {PeiService::kCreateHob, 7},
    {PeiService::kInstallPeiMemory, 11}, {PeiService::kAllocatePages, 12},
    {PeiService::kAllocatePool, 13},     {PeiService::kCopyMem, 14},
    {PeiService::kSetMem, 15},           {PeiService::kResetSystem, 17},
};
// 24 slots of 4 bytes after the 24-byte header fill exactly 120 bytes.
static_assert(kTableFirstMember + 24 * kPointerSize == kTableSize);

// A platform PPI block in PEIM memory: its one-entry list, the GUID the list names, the PPI.
constexpr size_t kPlatformGuidOffset = kDescriptorSize;
// The descriptor takes bytes 0 to 11, the GUID 12 to 27, and the PPI's function pointers start at
// 28; the two-member variable block is therefore 36 bytes and the four-member SMBus block 44.
constexpr size_t kPlatformPpiOffset = kDescriptorSize + kGuidSize;

constexpr size_t kGuidHobHeader = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kHobHeader = sizeof(EFI_HOB_GENERIC_HEADER);
// AppendHob writes EfiFreeMemoryBottom and EfiEndOfHobList as two adjacent 64-bit words in one
// write, which the assertion below makes sure is valid.
constexpr size_t kHandoffFreeMemoryBottom =
    offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiFreeMemoryBottom);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) ==
              kHandoffFreeMemoryBottom + 8);
// Reaching this count is refused with EFI_INVALID_PARAMETER, which also bounds the reads of a list
// that runs on into unrelated memory.
constexpr size_t kMaxPpiListEntries = 256;  // a list without its terminator stops here
// The PPI database holds this many PPIs and as many notifications, as a core's fixed tables do;
// a list that does not fit is refused whole with EFI_OUT_OF_RESOURCES.
constexpr size_t kMaxPpis = 256;
constexpr size_t kMaxNotifications = 256;
constexpr size_t kMaxHobLength = 0xFFF8;    // HobLength is 16-bit and a multiple of 8
constexpr size_t kMaxVariableName = 4096;   // characters; a longer name has no terminator
// A length above this is neither read for the trace nor accepted.
constexpr uint32_t kMaxSmbusLength = 0x10000;

// Statuses in the 64-bit form the machine traces.
constexpr uint64_t Status64(EFI_STATUS status) {
  // The error bit moves to bit 63 and the code bits stay, so IA32 and 64-bit statuses trace alike;
  // on a 32-bit build EFI_NOT_FOUND, 0x8000000E, becomes 0x800000000000000E.
  return (status & EFI_MAX_BIT) ? (uint64_t{1} << 63 | (status & ~EFI_MAX_BIT)) : status;
}
constexpr uint64_t kSuccess = Status64(EFI_SUCCESS);
constexpr uint64_t kInvalidParameter = Status64(EFI_INVALID_PARAMETER);
constexpr uint64_t kUnsupported = Status64(EFI_UNSUPPORTED);
constexpr uint64_t kBufferTooSmall = Status64(EFI_BUFFER_TOO_SMALL);
constexpr uint64_t kDeviceError = Status64(EFI_DEVICE_ERROR);
constexpr uint64_t kOutOfResources = Status64(EFI_OUT_OF_RESOURCES);
constexpr uint64_t kNotFound = Status64(EFI_NOT_FOUND);

std::string Hex(uint64_t value) {
  // 24 characters hold "0x", up to 16 digits and the terminator; 255 gives "0xFF".
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Bytes(const uint8_t* bytes, size_t length) {
  // Two upper-case digits per byte, separated by spaces: {0x0A, 0xFF} gives "0A FF".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < length; i++) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Narrow(const std::u16string& name) {
  std::string out;
  // For the trace only: each non-ASCII unit becomes '?', while lookups use the full UTF-16 name.
  for (char16_t unit : name) out += (unit < 0x80) ? static_cast<char>(unit) : '?';
  return out;
}

// memcpy allows unaligned targets such as table slots; the value is stored in host byte order.
void Put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

}  // namespace

std::string GuidName(const EFI_GUID& g) {
  // 8-4-4-4-12 hex digits with hyphens make 36 characters, which the 40-byte buffer holds with its
  // terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

PeiCore::PeiCore(Machine& machine, PeiMemory& memory, PeiCoreOptions options)
    : machine_(machine), memory_(memory), options_(options) {
  // The capacity must lie between 256 bytes and 16 MiB, or construction throws before anything is
  // allocated.
  if (options_.hob_list_capacity < 256) throw std::invalid_argument("HOB list capacity too small");
  if (options_.hob_list_capacity > 0x1000000) {
    throw std::invalid_argument("HOB list capacity too large");
  }
  // Rounding down to a multiple of 8 keeps every HOB 8-aligned; 1001 becomes 1000.
  options_.hob_list_capacity &= ~size_t{7};

  // The services table and the cell PEIMs receive, which points at it.
  uint8_t table[kTableSize] = {};
  const uint64_t signature = PEI_SERVICES_SIGNATURE;
  std::memcpy(table, &signature, sizeof(signature));
  // Revision 1.0: major version in the high 16 bits, minor in the low.
  Put32(table + 8, (1u << 16) | 0);  // Revision
  Put32(table + 12, kTableSize);     // HeaderSize
  for (const auto& member : kTableMembers) {
    Put32(table + kTableFirstMember + member.slot * kPointerSize,
          memory_.ServiceAddress(member.service));
  }
  // The table is allocated only after its image is complete, and written in one step.
  table_ = memory_.Allocate(kTableSize, 8);
  memory_.Write(table_, table, sizeof(table));
  // The address of this cell is what PEIMs receive and pass back as the first argument of each
  // service, and FromServices matches it against services_ to find the core.
  services_ = memory_.Allocate(kPointerSize, kPointerSize);
  Write32(services_, table_);

  // The HOB list opens with the handoff HOB and ends with the end-of-list HOB.
  hob_base_ = memory_.Allocate(options_.hob_list_capacity, 8);
  // The whole capacity is zeroed first, so bytes past the end-of-list HOB read as zero.
  memory_.Write(hob_base_, std::vector<uint8_t>(options_.hob_list_capacity, 0).data(),
                options_.hob_list_capacity);
  EFI_HOB_HANDOFF_INFO_TABLE handoff = {};
  handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  handoff.Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  handoff.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  handoff.BootMode = 0;
  // Memory bottom and top bound the list's capacity; free memory reaches the top, and AppendHob
  // sets the free bottom and the end-of-list pointer.
  handoff.EfiMemoryBottom = hob_base_;
  handoff.EfiMemoryTop = handoff.EfiMemoryBottom + options_.hob_list_capacity;
  handoff.EfiFreeMemoryTop = handoff.EfiMemoryTop;
  memory_.Write(hob_base_, &handoff, sizeof(handoff));
  // hob_end_ is the offset of the end-of-list HOB, here just past the 56-byte handoff HOB.
  hob_end_ = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  // With length 0 nothing is appended, but the end-of-list HOB and the handoff fields are written
  // at hob_end_.
  AppendHob(0, 0);  // writes the end-of-list HOB and the handoff fields

  // The platform's PPIs: list, GUID and members in one block each.
  auto place = [this](const EFI_GUID& guid, std::initializer_list<PeiService> members) {
    std::vector<uint8_t> block(kPlatformPpiOffset + members.size() * kPointerSize);
    PeiAddress at = memory_.Allocate(block.size(), 8);
    // A single descriptor that is both a PPI and the end of its list.
    Put32(block.data(), EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
    Put32(block.data() + 4, at + kPlatformGuidOffset);
    Put32(block.data() + 8, at + kPlatformPpiOffset);
    std::memcpy(block.data() + kPlatformGuidOffset, &guid, kGuidSize);
    size_t offset = kPlatformPpiOffset;
    for (PeiService member : members) {
      Put32(block.data() + offset, memory_.ServiceAddress(member));
      offset += kPointerSize;
    }
    memory_.Write(at, block.data(), block.size());
    return at;
  };
  variable_descriptor_ = place(gEfiPeiReadOnlyVariablePpiGuid,
                               {PeiService::kGetVariable, PeiService::kGetNextVariableName});
  // Dispatch does not read these PPI addresses; callers reach the services through the function
  // pointers stored in them.
  variable_ppi_ = variable_descriptor_ + kPlatformPpiOffset;
  smbus_descriptor_ =
      place(gEfiPeiSmbusPpiGuid, {PeiService::kSmbusExecute, PeiService::kSmbusArpDevice,
                                  PeiService::kSmbusGetArpMap, PeiService::kSmbusNotify});
  smbus_ppi_ = smbus_descriptor_ + kPlatformPpiOffset;

  // Pushed last, so this core becomes Active until a newer core is built or it is destroyed.
  g_cores.push_back(this);
}

// Removing this core makes the previous one Active again if this was the newest.
PeiCore::~PeiCore() { std::erase(g_cores, this); }

PeiCore* PeiCore::FromServices(PeiAddress services) {
  // A linear search by services cell; a null result makes Route throw for services that carry a
  // services pointer.
  for (PeiCore* core : g_cores) {
    if (core->services_ == services) return core;
  }
  return nullptr;
}

PeiCore* PeiCore::Active() { return g_cores.empty() ? nullptr : g_cores.back(); }

std::string PeiCore::CurrentImage() const {
  // Name of the image now running, recorded as the owner of each installed PPI and notification.
  return machine_.trace().ImageName(machine_.current_image());
}

uint64_t PeiCore::Traced(const std::string& name, std::string args, uint64_t status) {
  // The status is passed through so that a service can end with return Traced(...).
  machine_.TraceService(name, std::move(args), status);
  return status;
}

std::optional<uint64_t> PeiCore::Fault(const std::string& name) {
  // A planned status for this service, or nothing; a service that gets one returns it instead of
  // doing its work.
  return machine_.faults().Check(name);
}

// --- PEIM memory ---

uint32_t PeiCore::Read32(PeiAddress address) const {
  uint32_t value = 0;
  memory_.Read(address, &value, sizeof(value));
  return value;
}

// Builds a 24-byte firmware file header: name at 0, header checksum at 16, file checksum at 17,
// type at 18, a 24-bit size at 20 to 22 and state at 23, and returns the header's address.
PeiAddress PeiCore::AddPeimFile(const EFI_GUID& name, uint32_t image_size) {
  constexpr size_t kFileHeaderSize = 24;
  constexpr size_t kSectionHeaderSize = 4;
  constexpr uint8_t kFileTypePeim = 0x06;
  constexpr uint8_t kStateValid = 0x07;  // header under construction, header valid, data valid
  constexpr uint8_t kNoFileChecksum = 0xAA;
  // The size counts the file header and one 4-byte section header; an image of 0x1000 gives
  // 0x101C, stored as 1C 10 00.
  const uint32_t size = static_cast<uint32_t>(kFileHeaderSize + kSectionHeaderSize) + image_size;
  uint8_t header[kFileHeaderSize] = {};
  std::memcpy(header, &name, sizeof(name));
  header[17] = kNoFileChecksum;
  header[18] = kFileTypePeim;
  header[20] = static_cast<uint8_t>(size), header[21] = static_cast<uint8_t>(size >> 8);
  header[22] = static_cast<uint8_t>(size >> 16);
  // The header checksum makes the header's bytes sum to 0, counted without State and the file
  // checksum.
  uint8_t sum = 0;
  for (size_t i = 0; i < kFileHeaderSize; i++) {
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + header[i]);
  }
  // header[16] is still 0 while summing, so 0x100 - sum brings the total to 0 mod 256; a sum of
  // 0x37 gives 0xC9, and a sum of 0 wraps to 0.
  header[16] = static_cast<uint8_t>(0x100 - sum);
  header[23] = kStateValid;
  const PeiAddress file = memory_.Allocate(kFileHeaderSize, 8);
  memory_.Write(file, header, sizeof(header));
  return file;
}

void PeiCore::Write32(PeiAddress address, uint32_t value) {
  memory_.Write(address, &value, sizeof(value));
}

EFI_GUID PeiCore::ReadGuid(PeiAddress address) const {
  EFI_GUID guid;
  memory_.Read(address, &guid, sizeof(guid));
  return guid;
}

PeiCore::Descriptor PeiCore::ReadDescriptor(PeiAddress address) const {
  // Flags, then the GUID pointer, then the target, which is the PPI or the notify function.
  uint32_t words[3];
  memory_.Read(address, words, sizeof(words));
  return {words[0], words[1], words[2]};
}

// Reads one UTF-16 unit at a time up to kMaxVariableName units; the result excludes the
// terminator, and terminated stays false when none was found within the limit.
std::u16string PeiCore::ReadName(PeiAddress address, bool* terminated) const {
  std::u16string out;
  *terminated = false;
  for (size_t i = 0; i < kMaxVariableName; i++) {
    char16_t unit = 0;
    memory_.Read(address + static_cast<PeiAddress>(2 * i), &unit, sizeof(unit));
    if (unit == 0) {
      *terminated = true;
      break;
    }
    out += unit;
  }
  return out;
}

// --- entry of every service ---

uint32_t PeiCore::Route(PeiService service, std::span<const uint32_t> args, PeiMemory* fallback) {
  const PeiServiceInfo& info = PeiServiceInfoOf(service);
  // Checked before args[0] is read to pick the core.
  if (args.size() < info.arg_words) {
    throw std::invalid_argument(std::string(info.name) + ": too few argument words");
  }
  // These two take no services pointer, so their first word is a destination address and cannot
  // select a core.
  bool no_services = service == PeiService::kCopyMem || service == PeiService::kSetMem;
  PeiCore* core = no_services ? Active() : FromServices(args[0]);
  if (core) return core->Dispatch(service, args);
  // Throws for a services pointer no core owns, and for CopyMem or SetMem with no core and no
  // fallback memory.
  if (!no_services || fallback == nullptr) {
    throw std::logic_error(std::string(info.name) + ": no PEI core owns this services pointer");
  }
  // CopyMem and SetMem cannot fail: without a core they only move the bytes.
  if (service == PeiService::kCopyMem) {
    CopyPeiMemory(*fallback, args[0], args[1], args[2]);
  } else {
    FillPeiMemory(*fallback, args[0], args[1], static_cast<uint8_t>(args[2]));
  }
  // These services return VOID; the word returned is 0.
  return 0;
}

uint32_t PeiCore::Dispatch(PeiService service, std::span<const uint32_t> a) {
  const PeiServiceInfo& info = PeiServiceInfoOf(service);
  // Rechecked here, so that a short span passed to Dispatch directly throws instead of being read
  // past its end.
  if (a.size() < info.arg_words) {
    throw std::invalid_argument(std::string(info.name) + ": too few argument words");
  }
  uint64_t status = kSuccess;
  switch (service) {
    case PeiService::kInstallPpi:
      // a[0] is the services pointer in all cases but CopyMem and SetMem; the later words are the
      // service's parameters in order.
      status = InstallPpiService(a[1]);
      break;
    case PeiService::kReInstallPpi:
      status = UnsupportedService("ReInstallPpi", "", true);
      break;
    case PeiService::kLocatePpi:
      // Words: GUID pointer, instance, optional descriptor output, PPI output.
      status = LocatePpiService(a[1], a[2], a[3], a[4]);
      break;
    case PeiService::kNotifyPpi:
      status = NotifyPpiService(a[1]);
      break;
    case PeiService::kGetBootMode:
      if (auto fault = Fault("GetBootMode")) {
        status = Traced("GetBootMode", "", *fault);
      } else if (a[1] == 0) {
        status = Traced("GetBootMode", "", kInvalidParameter);
      } else {
        // The mode is always 0, as in the handoff HOB's BootMode.
        Write32(a[1], 0);  // full configuration
        status = Traced("GetBootMode", "mode=0", kSuccess);
      }
      break;
    case PeiService::kSetBootMode:
      status = UnsupportedService("SetBootMode", "mode=" + Hex(a[1]), true);
      break;
    case PeiService::kGetHobList:
      if (auto fault = Fault("GetHobList")) {
        status = Traced("GetHobList", "", *fault);
      } else if (a[1] == 0) {
        status = Traced("GetHobList", "", kInvalidParameter);
      } else {
        // The list's base address is that of the handoff HOB.
        Write32(a[1], hob_base_);
        status = Traced("GetHobList", "", kSuccess);
      }
      break;
    case PeiService::kCreateHob:
      // UINT16 arguments arrive widened to a stack word.
      status = CreateHobService(static_cast<uint16_t>(a[1]), static_cast<uint16_t>(a[2]), a[3]);
      break;
    case PeiService::kInstallPeiMemory:
      status = UnsupportedService("InstallPeiMemory", "", true);
      break;
    case PeiService::kAllocatePages:
      if (auto fault = Fault("AllocatePages")) {
        status = Traced("AllocatePages", "", *fault);
      } else {
        // a[2] is the page count; without a planned fault this always fails.
        status = Traced("AllocatePages", "pages=" + Hex(a[2]), kOutOfResources);
      }
      break;
    case PeiService::kAllocatePool:
      // Words: size, then the pointer that receives the buffer.
      status = AllocatePoolService(a[1], a[2]);
      break;
    case PeiService::kCopyMem:
      // CopyMem and SetMem cannot fail: a planned fault is counted and has no effect.
      Fault("CopyMem");
      ChargeHostBytes(a[2], "CopyMem");
      // The words arrive as destination, source and length.
      CopyPeiMemory(memory_, a[0], a[1], a[2]);
      Traced("CopyMem", "length=" + Hex(a[2]), kSuccess);
      // Returns at once: there is no status to convert.
      return 0;
    case PeiService::kSetMem:
      Fault("SetMem");
      ChargeHostBytes(a[1], "SetMem");
      // The words arrive as buffer, size and fill value; only the low byte of the value is used.
      FillPeiMemory(memory_, a[0], a[1], static_cast<uint8_t>(a[2]));
      Traced("SetMem", "size=" + Hex(a[1]) + " value=" + Hex(static_cast<uint8_t>(a[2])), kSuccess);
      return 0;
    case PeiService::kResetSystem:
      status = UnsupportedService("ResetSystem", "", false);
      break;
    case PeiService::kGetVariable:
      // Words: name, vendor GUID, optional attributes output, data size in and out, data buffer.
      status = GetVariableService(a[1], a[2], a[3], a[4], a[5]);
      break;
    case PeiService::kGetNextVariableName:
      // No module of this board enumerates variables.
      status = UnsupportedService("GetNextVariableName", "", true);
      break;
    case PeiService::kSmbusExecute:
      // a[1] is the PPI itself and a[5] the PEC flag, which the bus model does not use.
      status = SmbusExecuteService(a[2], a[3], static_cast<int32_t>(a[4]), a[5] != 0, a[6], a[7]);
      break;
    case PeiService::kSmbusArpDevice:
      status = UnsupportedService("SmbusArpDevice", "", false);
      break;
    case PeiService::kSmbusGetArpMap:
      status = UnsupportedService("SmbusGetArpMap", "", false);
      break;
    case PeiService::kSmbusNotify:
      status = UnsupportedService("SmbusNotify", "", false);
      break;
  }
  // Converts the traced 64-bit status back into the IA32 status word the PEIM receives.
  return PeiStatusFrom64(status);
}

// With fault_checked false, no planned fault is consulted; a fault that fires is traced with empty
// arguments.
uint64_t PeiCore::UnsupportedService(const char* name, std::string args, bool fault_checked) {
  if (fault_checked) {
    if (auto fault = Fault(name)) return Traced(name, "", *fault);
  }
  return Traced(name, std::move(args), kUnsupported);
}

// --- HOB list ---

PeiAddress PeiCore::AppendHob(uint16_t type, size_t length) {
  // Lengths are rounded up to 8 so the next HOB stays aligned; 0x1D becomes 0x20.
  size_t rounded = (length + 7) & ~size_t{7};
  // There must be room for the rounded HOB plus the 8-byte end HOB; with a capacity of 256 and
  // only the 56-byte handoff HOB, at most 192 bytes fit. On failure it returns 0 and changes
  // nothing.
  if (rounded > kMaxHobLength || hob_end_ + rounded + kHobHeader > options_.hob_list_capacity) {
    return 0;
  }
  PeiAddress hob = hob_base_ + static_cast<PeiAddress>(hob_end_);
  if (rounded != 0) {
    // The body is filled with new_memory_fill; the header then overwrites the first 8 bytes.
    std::vector<uint8_t> bytes(rounded, options_.new_memory_fill);
    EFI_HOB_GENERIC_HEADER header = {type, static_cast<uint16_t>(rounded), 0};
    std::memcpy(bytes.data(), &header, sizeof(header));
    memory_.Write(hob, bytes.data(), bytes.size());
    hob_end_ += rounded;
  }
  // The end HOB is written even for length 0, which the constructor relies on.
  PeiAddress end = hob_base_ + static_cast<PeiAddress>(hob_end_);
  EFI_HOB_GENERIC_HEADER end_header = {EFI_HOB_TYPE_END_OF_HOB_LIST, kHobHeader, 0};
  memory_.Write(end, &end_header, sizeof(end_header));
  // EfiFreeMemoryBottom, then EfiEndOfHobList.
  uint64_t fields[2] = {uint64_t{end} + kHobHeader, end};
  memory_.Write(hob_base_ + kHandoffFreeMemoryBottom, fields, sizeof(fields));
  // With length 0 this is the end HOB's own address.
  return hob;
}

std::vector<uint8_t> PeiCore::HobListBytes() const {
  // The list up to and including the end-of-list HOB.
  std::vector<uint8_t> bytes(hob_end_ + kHobHeader);
  memory_.Read(hob_base_, bytes.data(), bytes.size());
  return bytes;
}

PeiCore::GuidHobs PeiCore::FindGuidHobs(const EFI_GUID& guid) const {
  GuidHobs found;
  // The snapshot is shared with the result, so its HOB pointers stay valid when the list later
  // grows.
  auto list = std::make_shared<const std::vector<uint8_t>>(HobListBytes());
  found.list_ = list;
  size_t offset = 0;
  // The walk starts at the handoff HOB and stops before the end-of-list HOB, whose offset is
  // hob_end_.
  while (offset + kHobHeader <= hob_end_) {
    EFI_HOB_GENERIC_HEADER header;
    std::memcpy(&header, list->data() + offset, sizeof(header));
    // A length below the header or past the end stops the walk, so a zeroed length cannot loop
    // forever.
    if (header.HobLength < sizeof(header) || offset + header.HobLength > hob_end_) break;
    const uint8_t* start = list->data() + offset;
    // A full GUID HOB header must be present before its GUID is compared.
    if (header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.HobLength >= kGuidHobHeader &&
        std::memcmp(start + kHobHeader, &guid, kGuidSize) == 0) {
      found.hobs_.push_back({hob_base_ + static_cast<PeiAddress>(offset), start, header.HobLength,
                             start + kGuidHobHeader, header.HobLength - kGuidHobHeader});
    }
    offset += header.HobLength;
  }
  return found;
}

uint64_t PeiCore::CreateHobService(uint16_t type, uint16_t length, PeiAddress hob) {
  std::string args = "type=" + Hex(type) + " length=" + Hex(length);
  if (auto fault = Fault("CreateHob")) return Traced("CreateHob", args, *fault);
  // The length includes the 8-byte header, so a length below 8 is refused.
  if (hob == 0 || length < kHobHeader) return Traced("CreateHob", args, kInvalidParameter);
  PeiAddress created = AppendHob(type, length);
  if (created == 0) return Traced("CreateHob", args, kOutOfResources);
  // The caller's pointer receives the new HOB's address.
  Write32(hob, created);
  return Traced("CreateHob", args, kSuccess);
}

uint64_t PeiCore::AllocatePoolService(uint32_t size, PeiAddress buffer) {
  std::string args = "size=" + Hex(size);
  if (auto fault = Fault("AllocatePool")) return Traced("AllocatePool", args, *fault);
  if (buffer == 0) return Traced("AllocatePool", args, kInvalidParameter);
  // Pool lives in a memory-pool HOB, so it stays valid to the end of PEI and travels with the list.
  if (size > kMaxHobLength - kHobHeader) return Traced("AllocatePool", args, kOutOfResources);
  PeiAddress hob = AppendHob(EFI_HOB_TYPE_MEMORY_POOL, kHobHeader + size);
  if (hob == 0) return Traced("AllocatePool", args, kOutOfResources);
  // The buffer starts just past the pool HOB's header.
  Write32(buffer, hob + kHobHeader);
  return Traced("AllocatePool", args, kSuccess);
}

// --- PPI database ---

EFI_STATUS PeiCore::InstallPpi(PeiAddress list) { return NativeStatus(InstallPpiService(list)); }

// instance counts matching PPIs in install order; 0 means not found.
PeiAddress PeiCore::FindPpi(const EFI_GUID& guid, size_t instance) const {
  for (const auto& ppi : ppis_) {
    // instance is decremented only for a GUID match.
    if (CompareGuid(&ppi.guid, &guid) && instance-- == 0) return ppi.ppi;
  }
  return 0;
}

uint64_t PeiCore::InstallPpiService(PeiAddress list) {
  std::string args;
  if (auto fault = Fault("InstallPpi")) return Traced("InstallPpi", args, *fault);
  if (list == 0) return Traced("InstallPpi", args, kInvalidParameter);
  // The whole list is checked before anything is installed.
  std::vector<std::pair<PeiAddress, Descriptor>> entries;
  for (PeiAddress at = list;; at += kDescriptorSize) {
    Descriptor entry = ReadDescriptor(at);
    // Each entry needs the PPI flag and a non-null GUID pointer; a 257th entry with no terminator
    // is refused.
    if ((entry.flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || entry.guid == 0 ||
        entries.size() == kMaxPpiListEntries) {
      return Traced("InstallPpi", args, kInvalidParameter);
    }
    entries.push_back({at, entry});
    if (entry.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Checked before any insertion, so a refused list leaves the database unchanged.
  if (ppis_.size() + entries.size() > kMaxPpis) return Traced("InstallPpi", args, kOutOfResources);
  size_t first_new = ppis_.size();
  for (const auto& [at, entry] : entries) {
    // The GUID is copied at install time, so later writes to the PEIM's GUID memory do not change
    // lookups.
    ppis_.push_back({ReadGuid(entry.guid), at, entry.target, CurrentImage()});
    args += (args.empty() ? "guid=" : ",") + GuidName(ppis_.back().guid);
  }
  // Traced before the callbacks run, so their traces follow this one.
  Traced("InstallPpi", args, kSuccess);
  // Callbacks registered for these GUIDs run now, before InstallPpi returns.
  for (size_t i = first_new; i < ppis_.size(); i++) {
    // Copied because a callback may install PPIs and grow ppis_.
    InstalledPpi installed = ppis_[i];
    // Matches are gathered first because a callback may register notifications and grow
    // notifications_.
    std::vector<Notification> matching;
    for (const auto& notification : notifications_) {
      // A notification's GUID is read from PEIM memory at each check, not kept.
      EFI_GUID wanted = ReadGuid(ReadDescriptor(notification.descriptor).guid);
      if (CompareGuid(&wanted, &installed.guid)) matching.push_back(notification);
    }
    for (const auto& notification : matching) RunNotification(notification, installed.ppi);
  }
  return kSuccess;
}

uint64_t PeiCore::LocatePpiService(PeiAddress guid, uint32_t instance, PeiAddress descriptor,
                                   PeiAddress ppi) {
  std::optional<EFI_GUID> wanted;
  // A null GUID is still traced as guid=null before the request is refused.
  if (guid != 0) wanted = ReadGuid(guid);
  std::string args = (wanted ? "guid=" + GuidName(*wanted) : std::string("guid=null")) +
                     " instance=" + std::to_string(instance);
  if (auto fault = Fault("LocatePpi")) return Traced("LocatePpi", args, *fault);
  if (!wanted || ppi == 0) return Traced("LocatePpi", args, kInvalidParameter);
  uint32_t seen = 0;
  for (const auto& installed : ppis_) {
    if (!CompareGuid(&installed.guid, &*wanted)) continue;
    // Instance 0 is the first matching PPI.
    if (seen++ == instance) {
      // The descriptor output is optional; the PPI output is not.
      if (descriptor) Write32(descriptor, installed.descriptor);
      Write32(ppi, installed.ppi);
      return Traced("LocatePpi", args, kSuccess);
    }
  }
  return Traced("LocatePpi", args, kNotFound);
}

uint64_t PeiCore::NotifyPpiService(PeiAddress list) {
  std::string args;
  if (auto fault = Fault("NotifyPpi")) return Traced("NotifyPpi", args, *fault);
  if (list == 0) return Traced("NotifyPpi", args, kInvalidParameter);
  std::vector<std::pair<PeiAddress, Descriptor>> entries;
  for (PeiAddress at = list;; at += kDescriptorSize) {
    Descriptor entry = ReadDescriptor(at);
    // An entry must be a notify type, must not also be a PPI, and needs a non-null GUID and
    // function.
    if ((entry.flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 ||
        (entry.flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 || entry.guid == 0 || entry.target == 0 ||
        entries.size() == kMaxPpiListEntries) {
      return Traced("NotifyPpi", args, kInvalidParameter);
    }
    entries.push_back({at, entry});
    if (entry.flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // Checked before any registration, so a refused list registers nothing.
  if (notifications_.size() + entries.size() > kMaxNotifications) {
    return Traced("NotifyPpi", args, kOutOfResources);
  }
  std::vector<std::pair<Notification, EFI_GUID>> added;
  for (const auto& [at, entry] : entries) {
    // Only the descriptor's address is kept; its GUID and function are read again for each
    // callback.
    notifications_.push_back({at, CurrentImage()});
    added.push_back({notifications_.back(), ReadGuid(entry.guid)});
    args += (args.empty() ? "guid=" : ",") + GuidName(added.back().second);
  }
  Traced("NotifyPpi", args, kSuccess);
  // A PPI installed before the registration is announced at once.
  std::vector<InstalledPpi> installed = ppis_;
  for (const auto& [notification, guid] : added) {
    for (const auto& ppi : installed) {
      if (CompareGuid(&guid, &ppi.guid)) RunNotification(notification, ppi.ppi);
    }
  }
  return kSuccess;
}

void PeiCore::RunNotification(const Notification& notification, PeiAddress ppi) {
  // The context makes the registering image current for the call and restores the previous one
  // afterwards.
  Machine::Context context(machine_, notification.image, false);
  Descriptor descriptor = ReadDescriptor(notification.descriptor);
  machine_.TraceEvent("PpiNotify", "guid=" + GuidName(ReadGuid(descriptor.guid)));
  // Arguments of a notify function: services pointer, its descriptor, and the PPI.
  const uint32_t args[] = {services_, notification.descriptor, ppi};
  uint32_t status = memory_.Call(descriptor.target, args);
  // The callback's status is traced only; nothing acts on it.
  machine_.TraceEvent("PpiNotifyReturned", StatusName(PeiStatusTo64(status)));
}

// --- PPIs of the simulated platform ---

void PeiCore::InstallPlatformPpi(const char* image, PeiAddress descriptor) {
  // The context makes CurrentImage record the named platform image as the PPI's owner.
  Machine::Context context(machine_, image, false);
  InstallPpiService(descriptor);
}

void PeiCore::InstallReadOnlyVariablePpi() {
  InstallPlatformPpi("pei_variable", variable_descriptor_);
}

void PeiCore::InstallSmbusPpi() { InstallPlatformPpi("pei_smbus", smbus_descriptor_); }

uint64_t PeiCore::GetVariableService(PeiAddress name, PeiAddress guid, PeiAddress attributes,
                                     PeiAddress data_size, PeiAddress data) {
  bool terminated = false;
  std::u16string name16;
  // Null pointers are traced as null and refused only after the fault check.
  if (name) name16 = ReadName(name, &terminated);
  std::string name_text = name ? Narrow(name16) : "null";
  std::optional<EFI_GUID> vendor;
  if (guid) vendor = ReadGuid(guid);
  std::optional<uint32_t> size_in;
  if (data_size) size_in = Read32(data_size);
  std::string args = "name=" + name_text + " guid=" + (vendor ? GuidName(*vendor) : "null") +
                     " size=" + (size_in ? std::to_string(*size_in) : "null");
  // The fault check comes before the argument checks, so a planned fault fires even for bad
  // arguments.
  if (auto fault = Fault(kFaultGetVariable)) return Traced("GetVariable", args, *fault);
  // A name without its terminator within the longest name the store takes is refused.
  if (name == 0 || !terminated || !vendor || !size_in) {
    return Traced("GetVariable", args, kInvalidParameter);
  }
  // Without a variable store, every lookup returns not found.
  auto* store = machine_.Find<VariableStore>(VariableStore::kDeviceName);
  std::optional<Variable> variable;
  if (store) variable = store->Get(name16, *vendor);
  if (!variable) return Traced("GetVariable", args, kNotFound);
  size_t size = variable->data.size();
  // For a 4-byte variable and a DataSize of 2, DataSize becomes 4, the data is untouched and the
  // status is EFI_BUFFER_TOO_SMALL.
  if (size > *size_in) {
    Write32(data_size, static_cast<uint32_t>(size));
    return Traced("GetVariable", args + " needed=" + std::to_string(size), kBufferTooSmall);
  }
  // A null data buffer is accepted only for an empty variable.
  if (data == 0 && size != 0) return Traced("GetVariable", args, kInvalidParameter);
  if (size) memory_.Write(data, variable->data.data(), size);
  Write32(data_size, static_cast<uint32_t>(size));
  if (attributes) Write32(attributes, variable->attributes);
  return Traced("GetVariable", args + " returned=" + std::to_string(size), kSuccess);
}

uint64_t PeiCore::SmbusExecuteService(uint32_t address, uint32_t command, int32_t operation,
                                      bool pec_check, PeiAddress length, PeiAddress buffer) {
  // EFI_SMBUS_DEVICE_ADDRESS is a UINTN whose low 7 bits are the address.
  uint8_t address7 = static_cast<uint8_t>(address & 0x7F);
  std::optional<uint32_t> length_in;
  if (length) length_in = Read32(length);
  bool writes = operation == EfiSmbusWriteByte || operation == EfiSmbusWriteWord ||
                operation == EfiSmbusWriteBlock || operation == EfiSmbusSendByte;
  // This copy serves the trace only, and is made only for writes whose length is within
  // kMaxSmbusLength.
  const bool offers_data = writes && length_in && buffer && *length_in <= kMaxSmbusLength;
  std::vector<uint8_t> offered_data;
  if (offers_data) {
    offered_data.resize(*length_in);
    memory_.Read(buffer, offered_data.data(), offered_data.size());
  }
  // The trace's text only when there is a trace (the guest is read the same either way).
  std::string args;
  if (machine_.trace().enabled()) {
    args = "address=" + Hex(address7) + " command=" + Hex(command) +
           " operation=" + std::to_string(operation) +
           " length=" + (length_in ? std::to_string(*length_in) : "null") +
           " pec=" + std::to_string(pec_check ? 1 : 0);
    if (offers_data) args += " data=" + Bytes(offered_data.data(), offered_data.size());
  }
  if (auto fault = Fault(kFaultSmbusExecute)) return Traced("SmbusExecute", args, *fault);
  // A null length pointer or an operation outside the range from quick read to block process call
  // is refused.
  if (!length_in || operation < EfiSmbusQuickRead || operation > EfiSmbusBWBRProcessCall) {
    return Traced("SmbusExecute", args, kInvalidParameter);
  }
  size_t needed = 0;
  // Byte operations need 1 byte and word operations 2; block operations need 1 to 32 bytes, and
  // quick operations none.
  switch (operation) {
    case EfiSmbusReceiveByte:
    case EfiSmbusSendByte:
    case EfiSmbusReadByte:
    case EfiSmbusWriteByte:
      needed = 1;
      break;
    case EfiSmbusReadWord:
    case EfiSmbusWriteWord:
    case EfiSmbusProcessCall:
      needed = 2;
      break;
    case EfiSmbusReadBlock:
    case EfiSmbusWriteBlock:
    case EfiSmbusBWBRProcessCall:
      if (*length_in < 1 || *length_in > 32) {
        return Traced("SmbusExecute", args, kInvalidParameter);
      }
      break;
    default:
      break;
  }
  // For example, ReadWord with a length of 1 gets EFI_BUFFER_TOO_SMALL.
  if (*length_in < needed) return Traced("SmbusExecute", args, kBufferTooSmall);
  if (*length_in != 0 && buffer == 0) return Traced("SmbusExecute", args, kInvalidParameter);
  // No transaction moves more than a block; a length far beyond one is a broken caller.
  if (*length_in > kMaxSmbusLength) return Traced("SmbusExecute", args, kInvalidParameter);

  // The bus works on a copy of the caller's buffer; what it changed is written back.
  std::vector<uint8_t> offered(*length_in);
  if (!offered.empty()) memory_.Read(buffer, offered.data(), offered.size());
  std::vector<uint8_t> bytes = offered;
  size_t transfer = *length_in;
  // With neither a backend nor a bus, the result is a device error.
  uint64_t status = kDeviceError;
  // An installed backend takes precedence over the machine's bus.
  if (smbus_backend_) {
    if (smbus_backend_(address7, static_cast<uint8_t>(command), operation, &transfer,
                       bytes.data(), "ppi")) {
      status = kSuccess;
    }
  } else if (auto* bus = machine_.Find<SmbusBus>(SmbusBus::kDeviceName)) {
    SmbusResult result =
        bus->Transfer(address7, static_cast<uint8_t>(command), operation, &transfer,
                      bytes.data(), "ppi", true, nullptr, pec_check);
    if (result == SmbusResult::kOk) status = kSuccess;
    // A PEC mismatch gives EFI_CRC_ERROR; any other result but kOk stays a device error.
    if (result == SmbusResult::kPecMismatch) status = Status64(EFI_CRC_ERROR);
  }
  // Only changed bytes are written back, so a transfer that leaves the buffer as it was writes
  // nothing.
  if (bytes != offered) memory_.Write(buffer, bytes.data(), bytes.size());
  // The length is written back with the count the backend or bus left, on failure as well.
  Write32(length, static_cast<uint32_t>(transfer));
  return Traced("SmbusExecute", args, status);
}

}  // namespace sim
