// The simulated board's buses: I/O ports, physical memory (RAM, SMRAM, MMIO windows), MSRs, a virtual
// clock that every access advances, the SMI line, the trace and the fault plan.
//
// Firmware code reaches the machine only through the hardware primitives (sim/core/hw_backend.cpp) and
// the simulated service tables; the simulator and tests use the Peek/Poke calls, which are not traced
// and cost no time.
#ifndef BOARD_SIM_CORE_MACHINE_H_
#define BOARD_SIM_CORE_MACHINE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/core/faults.h"
#include "sim/core/trace.h"

namespace sim {

class Machine;

// A device model. Devices claim port ranges and memory windows through Machine::MapPorts/MapMemory;
// widths are in bytes (1, 2, 4, 8). A device's state is saved and restored with the machine (the PEI
// phase hands the board to the DXE phase this way).
class Device {
 public:
  explicit Device(std::string name) : name_(std::move(name)) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }

  virtual uint32_t PortRead(uint16_t port, int width) { return 0xFFFFFFFFu; }
  virtual void PortWrite(uint16_t port, int width, uint32_t value) {}
  virtual uint64_t MemRead(uint64_t address, int width) { return ~uint64_t{0}; }
  virtual void MemWrite(uint64_t address, int width, uint64_t value) {}

  virtual nlohmann::json Save() const { return nullptr; }
  virtual void Load(const nlohmann::json& state) {}

 private:
  std::string name_;
};

struct AddressRange {
  uint64_t base = 0;
  uint64_t size = 0;
  bool Contains(uint64_t address) const { return address >= base && address - base < size; }
  // True when [address, address + length) overlaps the range.
  bool Overlaps(uint64_t address, uint64_t length) const {
    return length != 0 && address < base + size && base < address + length;
  }
  uint64_t end() const { return base + size; }
};

// Modelled cost of each kind of access, in virtual nanoseconds.
struct AccessCosts {
  Time port = 1000;   // an I/O cycle on the chipset's legacy bus
  Time ram = 10;
  Time mmio = 250;
  Time msr = 100;
  Time service = 500;  // a firmware-service call
};

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // --- wiring ---
  template <typename T, typename... Args>
  T& Add(Args&&... args) {
    auto device = std::make_unique<T>(std::forward<Args>(args)...);
    T& ref = *device;
    devices_.push_back(std::move(device));
    return ref;
  }
  // Finds a device by name (nullptr when absent).
  Device* FindDevice(const std::string& name) const;
  template <typename T>
  T* Find(const std::string& name) const {
    return dynamic_cast<T*>(FindDevice(name));
  }
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }

  void MapPorts(uint16_t first, uint16_t last, Device* device);
  void MapMemory(uint64_t base, uint64_t size, Device* device);
  // Plain RAM, backed sparsely; reads of never-written RAM return zero.
  void AddRam(uint64_t base, uint64_t size, const std::string& name);
  // RAM that only code running in SMM can read or write.
  void AddSmram(uint64_t base, uint64_t size);
  const std::vector<AddressRange>& smram() const { return smram_; }
  // RAM whose bytes lie in host memory the caller owns (an emulator's identity-mapped SMRAM image
  // region); sits on top of the windows below it. Not part of the saved state.
  void AddHostRam(uint64_t base, uint64_t size, uint8_t* host);
  void RemoveHostRam(uint64_t base);
  // The host bytes behind [address, address + length) when one host-RAM window holds them all (what
  // PeekMem reads there, SMRAM protection ignored), else nullptr. Valid until the window changes.
  const uint8_t* HostRamBytes(uint64_t address, uint64_t length) const;
  // Every window of the physical memory map (RAM, SMRAM, device windows), in the order added.
  std::vector<AddressRange> MemoryMap() const;
  bool InSmram(uint64_t address, uint64_t length) const;
  // True when plain RAM (no device, not SMRAM) holds every byte of [address, address + length).
  bool IsPlainRam(uint64_t address, uint64_t length) const;

  // --- SMRAM decoding, as the chipset's SMRAM control register sets it. Outside SMM, SMRAM is
  // reachable only while open; once locked it cannot be opened again (until the machine resets).
  bool smram_open() const { return smram_open_; }
  bool smram_locked() const { return smram_locked_; }
  // False when locked.
  bool OpenSmram();
  void CloseSmram();
  void LockSmram();
  // A platform reset: SMRAM closed and unlocked again.
  void ResetSmramControl() {
    smram_open_ = false;
    smram_locked_ = false;
  }
  // Whether code may reach SMRAM now: in SMM, or while it is open.
  bool SmramVisible() const { return in_smm_ || smram_open_; }
  // Called whenever SmramVisible() or in_smm() changes (an emulator hides its SMRAM bytes from
  // the guest, and checks where code runs from).
  void SetSmramVisibilityListener(std::function<void(bool visible)> listener) {
    smram_listener_ = std::move(listener);
  }

  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }

  // --- accesses made by firmware (traced, cost time) ---
  uint32_t PortRead(uint16_t port, int width);
  void PortWrite(uint16_t port, int width, uint32_t value);
  uint64_t MemRead(uint64_t address, int width);
  void MemWrite(uint64_t address, int width, uint64_t value);
  uint64_t ReadMsr(uint32_t index);

  // --- the simulator's own view (untraced, free, ignores SMRAM protection) ---
  uint64_t PeekMem(uint64_t address, int width) const;
  void PokeMem(uint64_t address, int width, uint64_t value);
  std::vector<uint8_t> PeekBytes(uint64_t address, size_t length) const;
  void PokeBytes(uint64_t address, const std::vector<uint8_t>& bytes);
  void PokeBytes(uint64_t address, const void* data, size_t length);
  uint64_t PeekMsr(uint32_t index) const;

  // --- virtual time ---
  Time now() const { return now_; }
  // Saturates at the clock's end (2^64 - 1 ns, 584 years): the clock never wraps back.
  void Advance(Time ns) { now_ = ns > ~Time{0} - now_ ? ~Time{0} : now_ + ns; }
  AccessCosts& costs() { return costs_; }

  // --- execution context: which image runs, and whether in SMM ---
  uint16_t current_image() const { return image_; }
  bool in_smm() const { return in_smm_; }
  // Sets the context for the lifetime of the object (nests).
  class Context {
   public:
    Context(Machine& machine, const std::string& image, bool in_smm);
    Context(Machine& machine, bool in_smm);  // same image, other SMM state
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

   private:
    Machine& machine_;
    uint16_t saved_image_;
    bool saved_smm_;
  };

  // Books what the scope does to `image` (a name the trace interned), in the same SMM state: an
  // emulator names the image whose instruction makes an access or a service call, whichever
  // image's call it runs in.
  class Booking {
   public:
    Booking(Machine& machine, uint16_t image) : machine_(machine), saved_image_(machine.image_) {
      machine.image_ = image;
    }
    ~Booking() { machine_.image_ = saved_image_; }
    Booking(const Booking&) = delete;
    Booking& operator=(const Booking&) = delete;

   private:
    Machine& machine_;
    uint16_t saved_image_;
  };

  // --- the SMI line: a write to the software-SMI port raises a software SMI that runs to completion
  // before the write returns. The SMM core installs the handler.
  using SmiHandler = std::function<void(uint8_t command)>;
  void SetSoftwareSmiHandler(SmiHandler handler) { smi_handler_ = std::move(handler); }
  void RaiseSoftwareSmi(uint8_t command);

  // --- trace and faults ---
  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }
  FaultPlan& faults() { return faults_; }
  // Records a service call made by the current image (costs modelled time).
  void TraceService(const std::string& name, std::string args, uint64_t status);
  // Records a platform event (no cost).
  void TraceEvent(const std::string& name, std::string details = "");

  // --- state handoff (PEI runner to the DXE phase) ---
  nlohmann::json Save() const;
  // Memory, MSRs and time are replaced; only the devices the state names, and the trace only when
  // it holds one.
  void Load(const nlohmann::json& state);

 private:
  struct MemoryWindow {
    AddressRange range;
    Device* device;           // nullptr for RAM
    uint8_t* host = nullptr;  // RAM held in host memory
  };
  uint64_t WindowRead(const MemoryWindow& window, uint64_t address, int width) const;
  void WindowWrite(const MemoryWindow& window, uint64_t address, int width, uint64_t value);
  const MemoryWindow* FindWindow(uint64_t address) const;
  uint64_t RamRead(uint64_t address, int width) const;
  void RamWrite(uint64_t address, int width, uint64_t value);
  // An access for the trace, when there is one (checked here: the common case costs no call).
  void Record(TraceKind kind, int width, uint64_t address, uint64_t value, bool unclaimed,
              bool blocked) {
    if (trace_.enabled()) Append(kind, width, address, value, unclaimed, blocked);
  }
  void Append(TraceKind kind, int width, uint64_t address, uint64_t value, bool unclaimed,
              bool blocked);

  std::vector<std::unique_ptr<Device>> devices_;
  // The device of each port, in pages of 256 ports made when a device maps one: a machine (one per
  // boot) fills a few pages, not a table of every port.
  using PortPage = std::array<Device*, 256>;
  std::array<std::unique_ptr<PortPage>, 256> ports_;
  Device* PortDevice(uint16_t port) const {
    const PortPage* page = ports_[port >> 8].get();
    return page != nullptr ? (*page)[port & 0xFF] : nullptr;
  }
  std::vector<MemoryWindow> windows_;
  std::vector<AddressRange> smram_;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> pages_;  // 4 KiB RAM pages
  std::map<uint32_t, uint64_t> msrs_;
  Time now_ = 0;
  AccessCosts costs_;
  uint16_t image_ = 0;
  bool in_smm_ = false;
  bool smram_open_ = false;
  bool smram_locked_ = false;
  std::function<void(bool)> smram_listener_;
  // Sets SMM and open state, telling the listener when visibility changes.
  void SetSmramState(bool in_smm, bool open);
  SmiHandler smi_handler_;
  Trace trace_;
  FaultPlan faults_;
};

// The machine that the hardware primitives of loaded images act on.
Machine* ActiveMachine();
void SetActiveMachine(Machine* machine);

class ScopedActiveMachine {
 public:
  explicit ScopedActiveMachine(Machine& machine);
  ~ScopedActiveMachine();

 private:
  Machine* saved_;
};

// Converts a status given in its 64-bit form (error bit 63) to the native width of this process.
uintptr_t NativeStatus(uint64_t status64);
// And back: the 64-bit form of a native status.
uint64_t StatusTo64(uintptr_t native);
// "EFI_SUCCESS", "EFI_NOT_FOUND", ...; hex for unknown values.
std::string StatusName(uint64_t status64);

}  // namespace sim

#endif  // BOARD_SIM_CORE_MACHINE_H_
