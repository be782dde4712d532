// The simulated machine's buses, trace, SMRAM protection and state handoff, reached through the same
// hardware primitives that loaded images use.
#include "sim/core/machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hw.h"

namespace sim {
namespace {

// Holds one 32-bit value: any port read returns it whatever the port and width, any write replaces
// it whole, and Save/Load carry it as a bare JSON number.
class Latch : public Device {
 public:
  Latch() : Device("latch") {}
  uint32_t PortRead(uint16_t port, int width) override { return value_; }
  void PortWrite(uint16_t port, int width, uint32_t value) override { value_ = value; }
  nlohmann::json Save() const override { return value_; }
  void Load(const nlohmann::json& state) override { value_ = state.get<uint32_t>(); }

 private:
  uint32_t value_ = 0;
};

// Five accesses in one context each make one trace entry: port write and read, memory write and
// read, then an MSR read. Each entry carries the image name from the context and a strictly later
// time, because every access advances the clock.
TEST(MachineTest, AccessesAreTracedInOrderWithWidthTimeAndImage) {
  Machine machine;
  ScopedActiveMachine active(machine);
  Latch& latch = machine.Add<Latch>();
  machine.MapPorts(0x80, 0x83, &latch);
  machine.AddRam(0, 0xA0000, "low");
  machine.SetMsr(0x17, 1ull << 50);
  {
    Machine::Context context(machine, "board_dxe", false);
    PortWrite16(0x80, 0xBEEF);
    // The latch returns 0xBEEF whole; the 8-bit read gets 0xEF, so the machine trims values to the
    // access width.
    EXPECT_EQ(PortRead8(0x80), 0xEF);
    MemWrite32(0x4C0, 0x12345678);
    // Memory is little-endian: 0x12345678 at 0x4C0 puts 34 12 at 0x4C2, giving 0x1234.
    EXPECT_EQ(MemRead16(0x4C2), 0x1234);
    EXPECT_EQ(ReadMsr(0x17), 1ull << 50);
  }
  const auto& entries = machine.trace().entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].kind, TraceKind::kPortWrite);
  EXPECT_EQ(entries[0].width, 2);
  EXPECT_EQ(entries[0].value, 0xBEEFu);
  EXPECT_EQ(entries[1].kind, TraceKind::kPortRead);
  EXPECT_EQ(entries[1].value, 0xEFu);
  EXPECT_EQ(entries[3].address, 0x4C2u);
  EXPECT_EQ(entries[4].kind, TraceKind::kMsrRead);
  for (size_t i = 0; i < entries.size(); i++) {
    EXPECT_EQ(machine.trace().ImageName(entries[i].image), "board_dxe");
    if (i > 0) {
      EXPECT_GT(entries[i].time, entries[i - 1].time);
    }
  }
  EXPECT_TRUE(machine.trace().Strays().empty());
}

// With nothing mapped, a read returns all ones of its width and a write is dropped; each access is
// recorded as a stray, in order, with its address.
TEST(MachineTest, UnclaimedAccessesReadAllOnesAndAreVisible) {
  Machine machine;
  ScopedActiveMachine active(machine);
  EXPECT_EQ(PortRead32(0x1234), 0xFFFFFFFFu);
  PortWrite8(0x99, 1);
  EXPECT_EQ(MemRead16(0xE0000002), 0xFFFF);
  auto strays = machine.trace().Strays();
  ASSERT_EQ(strays.size(), 3u);
  EXPECT_EQ(strays[0].address, 0x1234u);
  EXPECT_EQ(strays[2].address, 0xE0000002u);
}

TEST(MachineTest, SmramIsOnlyReachableInSmm) {
  Machine machine;
  ScopedActiveMachine active(machine);
  machine.AddRam(0x100000, 0x1000000, "ram");
  machine.AddSmram(0x7F800000, 0x800000);
  // PokeMem and PeekMem skip the SMM check, unlike the guest accesses below.
  machine.PokeMem(0x7F800010, 4, 0xCAFEF00D);

  EXPECT_EQ(MemRead32(0x7F800010), 0xFFFFFFFFu);
  MemWrite8(0x7F800010, 0);
  EXPECT_EQ(machine.PeekMem(0x7F800010, 4), 0xCAFEF00Du);
  // An access that straddles the lower edge is refused as a whole.
  EXPECT_EQ(MemRead32(0x7F7FFFFE), 0xFFFFFFFFu);
  EXPECT_EQ(machine.trace().Strays().size(), 3u);

  Machine::Context smm(machine, "hwmon_smm", true);
  EXPECT_EQ(MemRead32(0x7F800010), 0xCAFEF00Du);
  MemWrite8(0x7F800010, 0x11);
  // A byte write replaces only the lowest byte: 0xCAFEF00D becomes 0xCAFEF011.
  EXPECT_EQ(machine.PeekMem(0x7F800010, 4), 0xCAFEF011u);
}

// Host-held RAM: its bytes are what PeekMem reads, for ranges one window holds whole.
TEST(MachineTest, HostRamBytesAreTheWindowsOwnForRangesItHoldsWhole) {
  Machine machine;
  machine.AddRam(0x100000, 0x1000000, "ram");
  std::vector<uint8_t> host(0x1000, 0);
  // The window at 0x200000 lies over the plain RAM; PokeMem puts its little-endian bytes into
  // host[0x10..0x13], with 0x0D first.
  machine.AddHostRam(0x200000, host.size(), host.data());
  machine.PokeMem(0x200010, 4, 0xCAFEF00D);
  const uint8_t* bytes = machine.HostRamBytes(0x200000, host.size());
  ASSERT_EQ(bytes, host.data());
  EXPECT_EQ(bytes[0x10], 0x0D);
  EXPECT_EQ(machine.HostRamBytes(0x200FFF, 1), host.data() + 0xFFF);
  EXPECT_EQ(machine.HostRamBytes(0x1FFFFF, 2), nullptr);  // starts in plain RAM
  EXPECT_EQ(machine.HostRamBytes(0x200FFF, 2), nullptr);  // runs past the window
  EXPECT_EQ(machine.HostRamBytes(0x300000, 1), nullptr);  // plain RAM
  // A zero length gives nullptr rather than a pointer.
  EXPECT_EQ(machine.HostRamBytes(0x200000, 0), nullptr);
  machine.RemoveHostRam(0x200000);
  EXPECT_EQ(machine.HostRamBytes(0x200000, 1), nullptr);
}

// The second machine needs the same device added and mapped and the same RAM before Load; Load
// then restores time, memory, MSRs, trace and the latch value.
TEST(MachineTest, SaveAndLoadCarryMemoryDevicesMsrsTimeAndTrace) {
  Machine first;
  Latch& latch = first.Add<Latch>();
  first.MapPorts(0x80, 0x80, &latch);
  first.AddRam(0, 0xA0000, "low");
  first.SetMsr(0x1A2, 0x640000);
  {
    ScopedActiveMachine active(first);
    PortWrite8(0x80, 0x5A);
    MemWrite8(0x4F6, 1);
  }
  std::string text = first.Save().dump();

  Machine second;
  Latch& other = second.Add<Latch>();
  second.MapPorts(0x80, 0x80, &other);
  second.AddRam(0, 0xA0000, "low");
  second.Load(nlohmann::json::parse(text));
  EXPECT_EQ(second.now(), first.now());
  EXPECT_EQ(second.PeekMem(0x4F6, 1), 1u);
  EXPECT_EQ(second.PeekMsr(0x1A2), 0x640000u);
  EXPECT_EQ(second.trace().size(), first.trace().size());
  // The second machine is made active only after Load, so the port read reaches the restored
  // latch.
  ScopedActiveMachine active(second);
  EXPECT_EQ(PortRead8(0x80), 0x5A);
}

// FailNth fails only the given call; FailAlways fails every call; Calls counts every Check,
// failing or not, so three for CreateHob.
TEST(MachineTest, FaultPlanFailsTheNthCallOrEveryCall) {
  FaultPlan plan;
  plan.FailNth("CreateHob", 2, 0x8000000000000009ull);
  plan.FailAlways("LocatePpi", 0x800000000000000Eull);
  EXPECT_FALSE(plan.Check("CreateHob").has_value());
  EXPECT_EQ(plan.Check("CreateHob").value(), 0x8000000000000009ull);
  EXPECT_FALSE(plan.Check("CreateHob").has_value());
  EXPECT_TRUE(plan.Check("LocatePpi").has_value());
  EXPECT_TRUE(plan.Check("LocatePpi").has_value());
  EXPECT_EQ(plan.Calls("CreateHob"), 3u);
}

// NativeStatus narrows a status to pointer width, moving the error bit to bit 31 on 32-bit hosts,
// and StatusTo64 widens it back; zero stays zero.
TEST(MachineTest, StatusesConvertBetweenWidths) {
  const uint64_t not_found = 0x800000000000000Eull;
  EXPECT_EQ(StatusTo64(NativeStatus(not_found)), not_found);
  EXPECT_EQ(NativeStatus(0), 0u);
  if (sizeof(uintptr_t) == 4) {
    EXPECT_EQ(NativeStatus(not_found), 0x8000000Eu);
  }
  EXPECT_EQ(StatusName(not_found), "EFI_NOT_FOUND");
}

}  // namespace
}  // namespace sim
