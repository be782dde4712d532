/*
 * Models the configuration window as a map from a packed bus/device/function key to one
 * RegisterBlock per present function, each based at the start of that function's 4 KiB slot. The
 * constructor fills the map. MemRead and MemWrite turn a window address back into the key: present
 * functions go to their block, and absent ones read all ones and drop writes. Accesses of 8 bytes
 * are split into two 4-byte ones, low half first. Save and Load keep each block's values under its
 * key written as a decimal string.
 */
#include "sim/devices/pci.h"

namespace sim {
namespace {

// The configuration header rows both functions share (offsets within the function).
constexpr RegisterSpec Header(const char* name, uint32_t offset, uint8_t width) {
  return Register(name, offset, width);
}

// Builds one function's header rows over the function's slot. Unclaimed lane 0x00 makes unlisted
// offsets inside a present function read 0, unlike the all-ones of an absent function.
std::unique_ptr<RegisterBlock> Function(uint64_t base, uint16_t device_id, uint8_t revision,
                                        uint8_t sub_class, uint8_t header_type) {
  const RegisterSpec rows[] = {
      Header("VID", 0x00, 2).Bits(Access::kReadOnly, 0xFFFF).Reset(PciWindow::kVendorId),
      Header("DID", 0x02, 2).Bits(Access::kReadOnly, 0xFFFF).Reset(device_id),
      Header("PCICMD", 0x04, 2)
          .Bits(Access::kReadWrite, 0x0007)
          .Reset(0x0006),                                                // I/O, memory, bus master
      Header("PCISTS", 0x06, 2).Bits(Access::kWriteOneToClear, 0xF900),  // error bits, none set
      Header("RID", 0x08, 1).Bits(Access::kReadOnly, 0xFF).Reset(revision),
      Header("PI", 0x09, 1).Bits(Access::kReadOnly, 0xFF),
      Header("SCC", 0x0A, 1).Bits(Access::kReadOnly, 0xFF).Reset(sub_class),
      Header("BCC", 0x0B, 1).Bits(Access::kReadOnly, 0xFF).Reset(0x06),  // bridge
      Header("HDR", 0x0E, 1).Bits(Access::kReadOnly, 0xFF).Reset(header_type),
  };
  // Unimplemented registers of a present function read 0.
  return std::make_unique<RegisterBlock>(base, rows, 0x00);
}

// Packs the same bits that FunctionAt recovers from an address: Key(0, 31, 0) is 31 << 3 = 0xF8.
constexpr uint32_t Key(int bus, int device, int function) {
  return uint32_t(bus) << 8 | uint32_t(device) << 3 | uint32_t(function);
}

}  // namespace

PciWindow::PciWindow(uint16_t host_bridge_device_id, uint16_t lpc_device_id,
                     uint8_t lpc_revision_id)
    : Device(kDeviceName) {
  functions_[Key(0, 0, 0)] = Function(Address(0, 0, 0, 0), host_bridge_device_id, 0x00,
                                      /*sub_class=host bridge*/ 0x00, /*header_type=*/0x00);
  functions_[Key(0, 31, 0)] = Function(Address(0, 31, 0, 0), lpc_device_id, lpc_revision_id,
                                       /*sub_class=ISA bridge*/ 0x01,
                                       /*header_type=multi-function*/ 0x80);
}

RegisterBlock* PciWindow::FunctionAt(uint64_t address) {
  // Dropping the 12 offset bits leaves bus << 8 | device << 3 | function, the Key layout:
  // 0xE00F8004 - 0xE0000000 = 0xF8004, and shifting right by 12 gives 0xF8, the LPC bridge.
  uint32_t key = static_cast<uint32_t>((address - kBase) >> 12);
  auto it = functions_.find(key);
  return it == functions_.end() ? nullptr : it->second.get();
}

uint64_t PciWindow::MemRead(uint64_t address, int width) {
  if (width == 8) return MemRead(address, 4) | (MemRead(address + 4, 4) << 32);
  RegisterBlock* function = FunctionAt(address);
  // The block gets the full address because its base is the start of the function's slot.
  return function ? function->Read(address, width) : ~uint64_t{0};
}

void PciWindow::MemWrite(uint64_t address, int width, uint64_t value) {
  if (width == 8) {
    MemWrite(address, 4, value & 0xFFFFFFFF);
    MemWrite(address + 4, 4, value >> 32);
    return;
  }
  if (RegisterBlock* function = FunctionAt(address)) {
    // Only the low 32 bits of the value reach the block.
    function->Write(address, width, static_cast<uint32_t>(value));
  }
}

nlohmann::json PciWindow::Save() const {
  nlohmann::json state = nlohmann::json::object();
  for (const auto& [key, function] : functions_) state[std::to_string(key)] = function->Save();
  return state;
}

void PciWindow::Load(const nlohmann::json& state) {
  for (const auto& [key, function] : functions_) {
    // Functions missing from the saved state keep their current register values.
    if (state.contains(std::to_string(key))) function->Load(state.at(std::to_string(key)));
  }
}

}  // namespace sim
