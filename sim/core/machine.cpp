/*
 * Implements the simulated machine. Ports map to devices through 256-entry pages made on demand.
 * Memory is a list of windows searched newest first: device windows, host-backed RAM, and sparse 4
 * KiB RAM pages that are zero-filled on first write. Firmware accesses add their cost to now_,
 * block SMRAM while it is not visible, and append trace entries tagged with the current image and
 * SMM state. Peek and Poke use the same windows with no cost, trace or SMRAM check. Context and
 * Booking swap the current image or SMM state for a scope. Save and Load move time, pages, MSRs,
 * device state and the trace between phases.
 */
#include "sim/core/machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint64_t kPageSize = 4096;
// Indexed by access width in bytes: entries 1, 2, 4 and 8 mask a value to that many bytes. The
// same entry is also the all-ones result of an access nothing claims.
constexpr uint64_t kAllOnes[] = {0, 0xFF, 0xFFFF, 0, 0xFFFFFFFF, 0, 0, 0, ~uint64_t{0}};

// The machine the hardware primitives act on. A machine's destructor clears it when it points
// there.
Machine* g_active = nullptr;

// Two lowercase digits per byte, high nibble first, so the byte 0x3A becomes "3a".
std::string Hex(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; i++) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  return out;
}

// The text must be exactly twice the length; each pair is parsed as base 16.
void Unhex(const std::string& text, uint8_t* out, size_t length) {
  if (text.size() != length * 2) throw std::runtime_error("machine state: bad page length");
  for (size_t i = 0; i < length; i++) {
    out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
  }
}

}  // namespace

// The trace learns the name "platform" at construction, before any Context interns an image name.
Machine::Machine() { trace_.InternImage("platform"); }
Machine::~Machine() {
  if (g_active == this) g_active = nullptr;
}

// Linear search; with duplicate names, the first device added wins.
Device* Machine::FindDevice(const std::string& name) const {
  for (const auto& device : devices_) {
    if (device->name() == name) return device.get();
  }
  return nullptr;
}

// port is uint32_t so that a range ending at 0xFFFF still ends; a uint16_t would wrap to 0 and
// loop forever. Ports 0x60..0x64 fill slots 0x60..0x64 of page 0, and a later mapping of the same
// port replaces the device.
void Machine::MapPorts(uint16_t first, uint16_t last, Device* device) {
  for (uint32_t port = first; port <= last; port++) {
    std::unique_ptr<PortPage>& page = ports_[port >> 8];
    if (!page) page = std::make_unique<PortPage>();  // value-initialised: no device
    (*page)[port & 0xFF] = device;
  }
}

// Appended last, so FindWindow prefers it over any earlier window it overlaps.
void Machine::MapMemory(uint64_t base, uint64_t size, Device* device) {
  windows_.push_back({{base, size}, device});
}

// A window with no device and no host bytes; its contents live in pages_ and are keyed by address,
// not by window.
void Machine::AddRam(uint64_t base, uint64_t size, const std::string& name) {
  (void)name;
  windows_.push_back({{base, size}, nullptr});
}

// Also recorded in smram_, which InSmram checks on every firmware memory access.
void Machine::AddSmram(uint64_t base, uint64_t size) {
  AddRam(base, size, "smram");
  smram_.push_back({base, size});
}

void Machine::AddHostRam(uint64_t base, uint64_t size, uint8_t* host) {
  windows_.push_back({{base, size}, nullptr, host});
}

// Removes only the first host window with that base; a base with no host window is ignored.
void Machine::RemoveHostRam(uint64_t base) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->host != nullptr && it->range.base == base) {
      windows_.erase(it);
      return;
    }
  }
}

// The first byte must fall in a host window, the last byte must lie in that same window, and no
// later window may cover it. For a host window at 0x1000 of size 0x100, address 0x10F0 with length
// 0x20 ends at 0x110F, outside it, so the result is nullptr.
const uint8_t* Machine::HostRamBytes(uint64_t address, uint64_t length) const {
  if (length == 0) return nullptr;
  const MemoryWindow* window = FindWindow(address);
  if (window == nullptr || window->host == nullptr || window->device != nullptr ||
      !window->range.Contains(address + length - 1) || FindWindow(address + length - 1) != window) {
    return nullptr;
  }
  return window->host + (address - window->range.base);
}

// Zero length, a range that wraps past 2^64, and any overlap with SMRAM are refused first. The
// loop test at - address < length cannot overflow.
bool Machine::IsPlainRam(uint64_t address, uint64_t length) const {
  if (length == 0 || address + length < address || InSmram(address, length)) return false;
  // Byte by byte: a device window may sit on top of RAM anywhere (callers ask for a few bytes).
  for (uint64_t at = address; at - address < length; at++) {
    const MemoryWindow* window = FindWindow(at);
    if (window == nullptr || window->device != nullptr) return false;
  }
  return true;
}

std::vector<AddressRange> Machine::MemoryMap() const {
  std::vector<AddressRange> map;
  for (const auto& window : windows_) map.push_back(window.range);
  return map;
}

// Device results are masked to the width. Host bytes are used only when the whole access fits in
// the host window; otherwise the read goes to the sparse pages.
uint64_t Machine::WindowRead(const MemoryWindow& window, uint64_t address, int width) const {
  if (window.device) return window.device->MemRead(address, width) & kAllOnes[width];
  if (window.host && window.range.Contains(address + width - 1)) {
    uint64_t value = 0;
    std::memcpy(&value, window.host + (address - window.range.base), width);
    return value;
  }
  return RamRead(address, width);
}

void Machine::WindowWrite(const MemoryWindow& window, uint64_t address, int width, uint64_t value) {
  if (window.device) {
    window.device->MemWrite(address, width, value);
  } else if (window.host && window.range.Contains(address + width - 1)) {
    std::memcpy(window.host + (address - window.range.base), &value, width);
  } else {
    RamWrite(address, width, value);
  }
}

// Keeps the current SMM state and only opens, so visibility outside SMM follows.
bool Machine::OpenSmram() {
  if (smram_locked_) return false;
  SetSmramState(in_smm_, true);
  return true;
}

void Machine::CloseSmram() { SetSmramState(in_smm_, false); }

// A locked SMRAM stays closed until ResetSmramControl clears the lock.
void Machine::LockSmram() {
  SetSmramState(in_smm_, false);
  smram_locked_ = true;
}

// The listener also fires when only SMM changes. Entering SMM while SMRAM is open leaves
// visibility true but still calls it with true.
void Machine::SetSmramState(bool in_smm, bool open) {
  const bool was_visible = SmramVisible();
  const bool was_in_smm = in_smm_;
  in_smm_ = in_smm;
  smram_open_ = open;
  if (smram_listener_ && (SmramVisible() != was_visible || in_smm_ != was_in_smm)) {
    smram_listener_(SmramVisible());
  }
}

// Any overlapping byte counts. A zero length never overlaps.
bool Machine::InSmram(uint64_t address, uint64_t length) const {
  for (const auto& range : smram_) {
    if (range.Overlaps(address, length)) return true;
  }
  return false;
}

const Machine::MemoryWindow* Machine::FindWindow(uint64_t address) const {
  // Later windows win, so a device window can sit on top of RAM.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if (it->range.Contains(address)) return &*it;
  }
  return nullptr;
}

// Pages never written read as zero. An access that crosses a page is put together byte by byte,
// little end first. A 4-byte read at 0xFFE takes 0xFFE and 0xFFF from page 0 and 0x1000 and 0x1001
// from page 1.
uint64_t Machine::RamRead(uint64_t address, int width) const {
  uint64_t value = 0;
  if (address % kPageSize + width <= kPageSize) {  // within one page: one lookup
    auto page = pages_.find(address / kPageSize);
    if (page != pages_.end()) std::memcpy(&value, &page->second[address % kPageSize], width);
    return value;
  }
  for (int i = 0; i < width; i++) {
    uint64_t byte_address = address + i;
    auto page = pages_.find(byte_address / kPageSize);
    uint8_t byte = page == pages_.end() ? 0 : page->second[byte_address % kPageSize];
    value |= uint64_t{byte} << (8 * i);
  }
  return value;
}

// A page is allocated zero-filled the first time any byte in it is written.
void Machine::RamWrite(uint64_t address, int width, uint64_t value) {
  if (address % kPageSize + width <= kPageSize) {  // within one page: one lookup
    auto& page = pages_[address / kPageSize];
    if (!page) {
      page = std::make_unique<uint8_t[]>(kPageSize);
      std::memset(page.get(), 0, kPageSize);
    }
    std::memcpy(&page[address % kPageSize], &value, width);
    return;
  }
  for (int i = 0; i < width; i++) {
    uint64_t byte_address = address + i;
    auto& page = pages_[byte_address / kPageSize];
    if (!page) {
      page = std::make_unique<uint8_t[]>(kPageSize);
      std::memset(page.get(), 0, kPageSize);
    }
    page[byte_address % kPageSize] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// The entry takes now_ after the access cost has been added, so its time includes the access.
void Machine::Append(TraceKind kind, int width, uint64_t address, uint64_t value, bool unclaimed,
                     bool blocked) {
  TraceEntry entry;
  entry.kind = kind;
  entry.width = static_cast<uint8_t>(width);
  entry.in_smm = in_smm_;
  entry.unclaimed = unclaimed;
  entry.blocked = blocked;
  entry.image = image_;
  entry.address = address;
  entry.value = value;
  entry.time = now_;
  trace_.Append(std::move(entry));
}

// An unclaimed port reads as all ones of the width. A device's value is masked as well.
uint32_t Machine::PortRead(uint16_t port, int width) {
  now_ += costs_.port;
  Device* device = PortDevice(port);
  uint32_t value = device ? device->PortRead(port, width) : static_cast<uint32_t>(kAllOnes[width]);
  value &= static_cast<uint32_t>(kAllOnes[width]);
  Record(TraceKind::kPortRead, width, port, value, device == nullptr, false);
  return value;
}

void Machine::PortWrite(uint16_t port, int width, uint32_t value) {
  now_ += costs_.port;
  value &= static_cast<uint32_t>(kAllOnes[width]);
  Device* device = PortDevice(port);
  // Recorded before the device acts, so an SMI raised by the write appears after it.
  Record(TraceKind::kPortWrite, width, port, value, device == nullptr, false);
  if (device) device->PortWrite(port, width, value);
}

// The access is blocked when SMRAM is not visible and any byte overlaps it. Blocked and unmapped
// reads return all ones at the MMIO cost. Only the unmapped case is marked unclaimed.
uint64_t Machine::MemRead(uint64_t address, int width) {
  const MemoryWindow* window = FindWindow(address);
  bool blocked = !SmramVisible() && InSmram(address, width);
  uint64_t value = kAllOnes[width];
  if (window && !blocked) {
    now_ += window->device ? costs_.mmio : costs_.ram;
    value = WindowRead(*window, address, width);
  } else {
    now_ += costs_.mmio;
  }
  Record(TraceKind::kMemRead, width, address, value, window == nullptr, blocked);
  return value;
}

// Masked before recording, so the trace shows what the bus carried. Blocked or unmapped writes are
// recorded and then dropped.
void Machine::MemWrite(uint64_t address, int width, uint64_t value) {
  value &= kAllOnes[width];
  const MemoryWindow* window = FindWindow(address);
  bool blocked = !SmramVisible() && InSmram(address, width);
  bool ram = window && !window->device && !blocked;
  now_ += ram ? costs_.ram : costs_.mmio;
  Record(TraceKind::kMemWrite, width, address, value, window == nullptr, blocked);
  if (!window || blocked) return;
  WindowWrite(*window, address, width, value);
}

// An MSR that was never set reads as 0 and is traced as unclaimed, with width 8.
uint64_t Machine::ReadMsr(uint32_t index) {
  now_ += costs_.msr;
  auto it = msrs_.find(index);
  uint64_t value = it == msrs_.end() ? 0 : it->second;
  Record(TraceKind::kMsrRead, 8, index, value, it == msrs_.end(), false);
  return value;
}

// Unmapped addresses read as all ones, like an unclaimed bus read, but with no cost and no trace.
uint64_t Machine::PeekMem(uint64_t address, int width) const {
  const MemoryWindow* window = FindWindow(address);
  if (!window) return kAllOnes[width];
  return WindowRead(*window, address, width);
}

// Unlike PeekMem, writing where no window lies throws.
void Machine::PokeMem(uint64_t address, int width, uint64_t value) {
  const MemoryWindow* window = FindWindow(address);
  if (!window) throw std::out_of_range("PokeMem: no memory at address");
  WindowWrite(*window, address, width, value);
}

// Byte by byte, so a range may span several windows, or unmapped bytes, which read as 0xFF.
std::vector<uint8_t> Machine::PeekBytes(uint64_t address, size_t length) const {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(PeekMem(address + i, 1));
  return out;
}

void Machine::PokeBytes(uint64_t address, const std::vector<uint8_t>& bytes) {
  PokeBytes(address, bytes.data(), bytes.size());
}

// A throw from PokeMem partway through leaves the earlier bytes written.
void Machine::PokeBytes(uint64_t address, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; i++) PokeMem(address + i, 1, bytes[i]);
}

uint64_t Machine::PeekMsr(uint32_t index) const {
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

// Each Context saves its predecessor's image and SMM state, so nested scopes unwind in order. The
// open state is always taken from now, so an OpenSmram inside the scope outlives it.
Machine::Context::Context(Machine& machine, const std::string& image, bool in_smm)
    : machine_(machine), saved_image_(machine.image_), saved_smm_(machine.in_smm_) {
  machine.image_ = machine.trace_.InternImage(image);
  machine.SetSmramState(in_smm, machine.smram_open_);
}

Machine::Context::Context(Machine& machine, bool in_smm)
    : machine_(machine), saved_image_(machine.image_), saved_smm_(machine.in_smm_) {
  machine.SetSmramState(in_smm, machine.smram_open_);
}

Machine::Context::~Context() {
  machine_.image_ = saved_image_;
  machine_.SetSmramState(saved_smm_, machine_.smram_open_);
}

// Traced before the handler runs, so the handler's accesses follow the event. Command 10 shows as
// "0x0A".
void Machine::RaiseSoftwareSmi(uint8_t command) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%02X", command);
  TraceEvent("SoftwareSmi", text);
  if (smi_handler_) smi_handler_(command);
}

// The cost is charged even when tracing is off, so virtual time does not depend on tracing.
void Machine::TraceService(const std::string& name, std::string args, uint64_t status) {
  now_ += costs_.service;
  if (!trace_.enabled()) return;
  TraceEntry entry;
  entry.kind = TraceKind::kService;
  entry.in_smm = in_smm_;
  entry.image = image_;
  entry.time = now_;
  entry.name = name;
  entry.args = std::move(args);
  entry.status = status;
  trace_.Append(std::move(entry));
}

void Machine::TraceEvent(const std::string& name, std::string details) {
  if (!trace_.enabled()) return;
  TraceEntry entry;
  entry.kind = TraceKind::kEvent;
  entry.in_smm = in_smm_;
  entry.image = image_;
  entry.time = now_;
  entry.name = name;
  entry.args = std::move(details);
  trace_.Append(std::move(entry));
}

// Pages are keyed by their decimal page index. Host RAM windows and the SMRAM control state are
// not part of the saved state.
nlohmann::json Machine::Save() const {
  nlohmann::json state;
  state["time"] = now_;
  nlohmann::json pages = nlohmann::json::object();
  for (const auto& [index, page] : pages_) {
    pages[std::to_string(index)] = Hex(page.get(), kPageSize);
  }
  state["pages"] = pages;
  nlohmann::json msrs = nlohmann::json::object();
  for (const auto& [index, value] : msrs_) msrs[std::to_string(index)] = value;
  state["msrs"] = msrs;
  nlohmann::json devices = nlohmann::json::object();
  for (const auto& device : devices_) devices[device->name()] = device->Save();
  state["devices"] = devices;
  state["trace"] = trace_.Save();
  return state;
}

// Devices the state does not name keep their state. An unknown device name throws after time,
// pages and MSRs have already been replaced.
void Machine::Load(const nlohmann::json& state) {
  now_ = state.at("time").get<Time>();
  pages_.clear();
  for (const auto& [index, text] : state.at("pages").items()) {
    auto page = std::make_unique<uint8_t[]>(kPageSize);
    Unhex(text.get<std::string>(), page.get(), kPageSize);
    pages_[std::stoull(index)] = std::move(page);
  }
  msrs_.clear();
  for (const auto& [index, value] : state.at("msrs").items()) {
    msrs_[static_cast<uint32_t>(std::stoul(index))] = value.get<uint64_t>();
  }
  for (const auto& [name, device_state] : state.at("devices").items()) {
    Device* device = FindDevice(name);
    if (!device) throw std::runtime_error("machine state names an unknown device: " + name);
    device->Load(device_state);
  }
  if (state.contains("trace")) trace_.Load(state.at("trace"));
}

Machine* ActiveMachine() { return g_active; }
void SetActiveMachine(Machine* machine) { g_active = machine; }

// Restores the previous active machine on destruction, so scopes nest.
ScopedActiveMachine::ScopedActiveMachine(Machine& machine) : saved_(g_active) {
  g_active = &machine;
}
ScopedActiveMachine::~ScopedActiveMachine() { g_active = saved_; }

// Moves the error bit from bit 63 to the top bit of uintptr_t. On a 32-bit host,
// 0x800000000000000E becomes 0x8000000E; on a 64-bit host the value is unchanged.
uintptr_t NativeStatus(uint64_t status64) {
  constexpr uint64_t kError64 = uint64_t{1} << 63;
  constexpr uintptr_t kErrorNative = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);
  uintptr_t low = static_cast<uintptr_t>(status64 & ~kError64);
  return (status64 & kError64) ? (kErrorNative | low) : low;
}

// Inverse of NativeStatus: the native top bit becomes bit 63 and the rest is zero-extended.
uint64_t StatusTo64(uintptr_t native) {
  constexpr uint64_t kError64 = uint64_t{1} << 63;
  constexpr uintptr_t kErrorNative = uintptr_t{1} << (sizeof(uintptr_t) * 8 - 1);
  uint64_t low = native & ~kErrorNative;
  return (native & kErrorNative) ? (kError64 | low) : low;
}

// Only statuses with bit 63 set are looked up, by the code with that bit cleared:
// 0x800000000000000E gives index 14, "EFI_NOT_FOUND". Warnings and codes outside the table print
// as hex, so a status of 1 prints as "0x1".
std::string StatusName(uint64_t status64) {
  // clang-format off
  static const char* const kErrors[] = {
      nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED",
      "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND", "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE",
      "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED", "EFI_ALREADY_STARTED", "EFI_ABORTED",
      "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR", "EFI_INCOMPATIBLE_VERSION",
      "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR"};
  // clang-format on
  constexpr uint64_t kError64 = uint64_t{1} << 63;
  if (status64 == 0) return "EFI_SUCCESS";
  uint64_t code = status64 & ~kError64;
  if ((status64 & kError64) && code < sizeof(kErrors) / sizeof(kErrors[0]) && kErrors[code]) {
    return kErrors[code];
  }
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(status64));
  return text;
}

}  // namespace sim
