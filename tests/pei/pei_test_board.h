// A small board for board_pei's tests: the PCI identity registers, the GPIO block, a PM timer that
// can be run from the clock or from a script, and an SMBus with a recording register file per
// device. Each model is only what the module touches, so a test can set up the exact case it needs.
#ifndef BOARD_TESTS_PEI_PEI_TEST_BOARD_H_
#define BOARD_TESTS_PEI_PEI_TEST_BOARD_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/setup_record.h"
#include "pei/board_pei.h"
#include "sim/core/image.h"
#include "sim/core/machine.h"
#include "sim/pei/native_pei.h"
#include "sim/pei/pei_core.h"
#include "sim/vars/variable_store.h"

namespace sim::testing {

inline constexpr uint64_t kHostBridgeDeviceId = 0xE0000002;
inline constexpr uint64_t kLpcDeviceId = 0xE00F8002;
inline constexpr uint64_t kLpcRevisionId = 0xE00F8008;

class TestPci : public Device {
 public:
  TestPci() : Device("pci") {}
  uint64_t MemRead(uint64_t address, int width) override {
    if (address == kHostBridgeDeviceId && width == 2) return host_bridge_device_id;
    if (address == kLpcDeviceId && width == 2) return lpc_device_id;
    if (address == kLpcRevisionId && width == 1) return lpc_revision_id;
    return ~uint64_t{0};
  }
  uint16_t host_bridge_device_id = 0x0100;
  uint16_t lpc_device_id = 0x5A10;
  uint8_t lpc_revision_id = 0x05;
};

inline constexpr uint16_t kGpioPorts[13] = {0x480, 0x484, 0x48C, 0x4AC, 0x4B0, 0x4B4, 0x4B8,
                                            0x4C0, 0x4C4, 0x4C8, 0x4E0, 0x4E4, 0x4E8};

class TestGpio : public Device {
 public:
  TestGpio() : Device("gpio") {
    for (uint16_t port : kGpioPorts) registers[port] = 0;
  }
  uint32_t PortRead(uint16_t port, int width) override {
    auto it = registers.find(port);
    return (it == registers.end() || width != 4) ? 0xFFFFFFFFu : it->second;
  }
  void PortWrite(uint16_t port, int width, uint32_t value) override {
    if (width == 4 && registers.count(port)) registers[port] = value;
  }
  void Fill(uint32_t value) {
    for (uint16_t port : kGpioPorts) registers[port] = value;
  }
  std::map<uint16_t, uint32_t> registers;
};

// 24-bit counter at 3.579545 MHz of machine time, from `start`; or, while `script` holds values,
// those port values one per read (a script may set bits 31:24, which a real timer reads as zero).
class TestPmTimer : public Device {
 public:
  explicit TestPmTimer(Machine& machine) : Device("pm"), machine_(machine) {}
  uint32_t PortRead(uint16_t port, int width) override {
    uint32_t value;
    if (!script.empty()) {
      value = script.front();  // raw port value, high byte included
      script.pop_front();
    } else {
      value = TicksAt(machine_.now());  // bits 31:24 read as zero
    }
    reads.push_back(value);
    return value;
  }
  uint32_t TicksAt(Time ns) const {
    return static_cast<uint32_t>(
        (start + ns / 1000 * 3579545 / 1000000 + (ns % 1000) * 3579545 / 1000000000) & 0xFFFFFF);
  }
  // Ticks between the first and the last read, counting wraps.
  uint64_t TicksWaited() const {
    uint64_t total = 0;
    for (size_t i = 1; i < reads.size(); i++) {
      total += (reads[i] - reads[i - 1]) & 0xFFFFFF;
    }
    return total;
  }
  uint32_t start = 0;
  std::deque<uint32_t> script;
  std::vector<uint32_t> reads;

 private:
  Machine& machine_;
};

struct SmbusRecord {
  uint8_t address;
  uint8_t command;
  int operation;
  std::vector<uint8_t> data;
  bool answered = true;
  uint32_t pm_ticks = 0;  // PM timer value when the transaction ran
  std::string image = {};
  bool operator==(const SmbusRecord& other) const {
    return address == other.address && command == other.command && operation == other.operation &&
           data == other.data;
  }
};

inline std::ostream& operator<<(std::ostream& out, const SmbusRecord& r) {
  out << "{0x" << std::hex << int(r.address) << ", 0x" << int(r.command) << ", op " << std::dec
      << r.operation << ", [";
  for (uint8_t b : r.data) out << " 0x" << std::hex << int(b);
  return out << std::dec << " ]}";
}

// Devices on the bus keep their registers; register 0x00 of the hardware monitor selects its bank,
// so its registers are keyed by bank * 256 + register.
class TestSmbus {
 public:
  TestSmbus(Machine& machine, TestPmTimer& timer) : machine_(machine), timer_(timer) {}
  bool Execute(uint8_t address, uint8_t command, int operation, size_t* length, uint8_t* buffer) {
    std::vector<uint8_t> data(buffer, buffer + *length);
    bool answered = absent.count(address) == 0;
    log.push_back({address, command, operation, data, answered, timer_.TicksAt(machine_.now()),
                   machine_.trace().ImageName(machine_.current_image())});
    machine_.Advance(100000);  // a byte write at 100 kHz, roughly
    if (!answered) return false;
    if (operation == EfiSmbusWriteByte) {
      uint16_t key = command;
      if (address == 0x28) {
        if (command == 0x00) bank_ = data[0] & 1;
        key = static_cast<uint16_t>(bank_ * 256 + command);
      }
      registers[address][key] = data[0];
    } else if (operation == EfiSmbusWriteBlock) {
      blocks[address] = data;
    }
    return true;
  }
  std::vector<SmbusRecord> log;
  std::set<uint8_t> absent;
  std::map<uint8_t, std::map<uint16_t, uint8_t>> registers;
  std::map<uint8_t, std::vector<uint8_t>> blocks;

 private:
  Machine& machine_;
  TestPmTimer& timer_;
  int bank_ = 0;
};

inline std::vector<uint8_t> SetupRecord(uint8_t fill, std::map<int, uint8_t> bytes = {}) {
  std::vector<uint8_t> record(SETUP_RECORD_SIZE, fill);
  for (auto [offset, value] : bytes) record.at(offset) = value;
  return record;
}

// A machine with the test board, a PEI core with the read-only variable PPI and a fresh copy of
// board_pei.
class BoardPeiTest : public ::testing::Test {
 protected:
  BoardPeiTest()
      : active_(machine_),
        pci_(machine_.Add<TestPci>()),
        gpio_(machine_.Add<TestGpio>()),
        timer_(machine_.Add<TestPmTimer>(machine_)),
        variables_(machine_.Add<VariableStore>()),
        smbus_(machine_, timer_) {
    machine_.MapMemory(0xE0000000, 0x10000000, &pci_);
    machine_.MapPorts(0x480, 0x4FF, &gpio_);
    machine_.MapPorts(0x408, 0x40B, &timer_);
    SetPlatformId(1);
    SetTemperatureTarget(100, 0);
  }

  void SetUp() override { StartCore(0x00); }

  // A new core (and so an empty PPI database and HOB list) whose new memory holds `fill`.
  void StartCore(uint8_t fill) {
    core_.reset();
    core_ = std::make_unique<NativePeiCore>(machine_, PeiCoreOptions{fill});
    core_->SetSmbusBackend([this](uint8_t address, uint8_t command, int operation, size_t* length,
                                  uint8_t* buffer, const std::string&) {
      return smbus_.Execute(address, command, operation, length, buffer);
    });
    core_->InstallReadOnlyVariablePpi();
    image_ = Image::Load("board_pei");
  }

  void SetPlatformId(uint64_t id) { machine_.SetMsr(0x17, id << 50); }
  void SetTemperatureTarget(uint8_t target, uint8_t offset) {
    machine_.SetMsr(0x1A2, uint64_t{target} << 16 | uint64_t{offset} << 8);
  }
  void SetSetup(const std::vector<uint8_t>& record) {
    variables_.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, SETUP_VARIABLE_ATTRIBUTES, record);
  }

  template <typename Fn>
  ImageCode<Fn> Function(const std::string& name) {
    return image_->Function<Fn>(name);
  }
  CONST EFI_PEI_SERVICES** services() { return core_->services(); }

  EFI_STATUS RunEntry() {
    Machine::Context context(machine_, "board_pei", false);
    return Function<EFI_PEIM_ENTRY_POINT>("BoardPeiEntry")(nullptr, services());
  }
  // Runs `body` as board_pei code.
  template <typename Body>
  auto AsBoardPei(Body body) {
    Machine::Context context(machine_, "board_pei", false);
    return body();
  }

  // Data bytes of the only policy HOB with that name, as long as its layout (the HOB itself is
  // rounded up to 8 bytes by the core). Fails the test when there is not exactly one.
  std::vector<uint8_t> HobData(const EFI_GUID& guid) {
    size_t length = CompareGuid(&guid, &gPlatformPolicyHobGuid)  ? sizeof(PlatformPolicyData)
                    : CompareGuid(&guid, &gChipsetPolicyHobGuid) ? sizeof(ChipsetPolicyData)
                                                                 : sizeof(TaggedPolicyData);
    auto hobs = core_->FindGuidHobs(guid);
    EXPECT_EQ(hobs.size(), 1u) << GuidName(guid);
    if (hobs.size() != 1 || hobs[0].data_length < length) return {};
    return std::vector<uint8_t>(hobs[0].data, hobs[0].data + length);
  }
  std::vector<TraceEntry> Reads(uint64_t address) {
    return machine_.trace().Select([address](const TraceEntry& e) {
      return e.kind == TraceKind::kMemRead && e.address == address;
    });
  }

  Machine machine_;
  ScopedActiveMachine active_;
  TestPci& pci_;
  TestGpio& gpio_;
  TestPmTimer& timer_;
  VariableStore& variables_;
  TestSmbus smbus_;
  std::unique_ptr<NativePeiCore> core_;
  std::unique_ptr<Image> image_;
};

}  // namespace sim::testing

#endif  // BOARD_TESTS_PEI_PEI_TEST_BOARD_H_
