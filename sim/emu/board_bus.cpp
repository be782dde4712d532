#include "sim/emu/board_bus.h"

#include <algorithm>

namespace sim::emu {
namespace {

constexpr uint64_t kPage = 4096;

}  // namespace

void ConnectBoard(Cpu& cpu, Machine& machine,
                  const std::vector<std::pair<uint64_t, uint64_t>>& holes) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const AddressRange& window : machine.MemoryMap()) {
    ranges.push_back({window.base / kPage * kPage, (window.end() + kPage - 1) / kPage * kPage});
  }
  for (const auto& [hole_first, hole_end] : holes) {
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& [first, end] : ranges) {
      if (end <= hole_first || first >= hole_end) {
        kept.push_back({first, end});
        continue;
      }
      if (first < hole_first) kept.push_back({first, hole_first});
      if (end > hole_end) kept.push_back({hole_end, end});
    }
    ranges = std::move(kept);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  for (const auto& [first, end] : merged) {
    cpu.Map(first, end - first, kRead | kWrite);
    // A read fetches the board's value into the shadow just before the load completes.
    cpu.OnMemRead(first, end - 1, [&cpu, &machine](uint64_t address, int size) {
      uint64_t value = machine.MemRead(address, size);
      cpu.Write(address, &value, size);
    });
    cpu.OnMemWrite(first, end - 1, [&machine](uint64_t address, int size, uint64_t value) {
      machine.MemWrite(address, size, value);
    });
  }
  cpu.OnPortIn([&machine](uint16_t port, int size) { return machine.PortRead(port, size); });
  cpu.OnPortOut([&machine](uint16_t port, int size, uint32_t value) {
    machine.PortWrite(port, size, value);
  });
}

void HookRdmsr(Cpu& cpu, Machine& machine, const PeImage& pe, const std::vector<uint8_t>& memory,
               uint64_t base) {
  for (const PeSection& section : pe.sections()) {
    if (!section.executable() || section.virtual_address >= memory.size()) continue;
    const uint8_t* code = memory.data() + section.virtual_address;
    const size_t length =
        std::min<size_t>(section.virtual_size, memory.size() - section.virtual_address);
    for (size_t i = 0; i + 1 < length; i++) {
      if (code[i] != 0x0F || code[i + 1] != 0x32) continue;
      const uint64_t site = base + section.virtual_address + i;
      cpu.OnCode(site, site, [&cpu, &machine, site](uint64_t) {
        const uint64_t value = machine.ReadMsr(static_cast<uint32_t>(cpu.Get(Reg::kRcx)));
        cpu.Set(Reg::kRax, value & 0xFFFFFFFFu);
        cpu.Set(Reg::kRdx, value >> 32);
        cpu.Set(Reg::kRip, site + 2);
      });
    }
  }
}

}  // namespace sim::emu
