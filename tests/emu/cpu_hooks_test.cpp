// The emulated CPU's hooks as the runners lean on them: block checks asked again only when what
// they read changed, memory hooks that see their own range, and blocks that share a slot of the
// block cache keeping their instruction counts and check verdicts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/emu/cpu.h"

namespace sim::emu {
namespace {

constexpr uint64_t kCode = 0x1000;

// Code pages at kCode (two) and data pages at 0x10000 (three).
void Load(Cpu& cpu, const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& pieces) {
  cpu.Map(kCode, 0x2000, kRead | kExecute);
  cpu.Map(0x10000, 0x3000, kRead | kWrite);
  for (const auto& [address, bytes] : pieces) cpu.Write(address, bytes.data(), bytes.size());
}

TEST(CpuHooks, BlockChecksAreAskedAgainOnlyWhenTheirStateChanges) {
  // mov eax, 1; nop (the run ends at the nop)
  Cpu cpu(Cpu::Mode::kIa32);
  Load(cpu, {{kCode, {0xB8, 1, 0, 0, 0, 0x90}}});
  int asked = 0;
  bool refuse = false;
  cpu.OnBlock(kCode, kCode + 0xFFF, [&](uint64_t address) {
    asked++;
    if (refuse) cpu.Fault("refused at " + std::to_string(address));
  });
  cpu.Run(kCode, kCode + 5);
  cpu.Run(kCode, kCode + 5);
  EXPECT_EQ(asked, 1) << "a block the check let run is not checked again in the same state";
  refuse = true;
  cpu.Run(kCode, kCode + 5);  // the caller did not say the state changed: the verdict stands
  EXPECT_EQ(asked, 1);
  cpu.SetBlockCheckState(1);
  EXPECT_THROW(cpu.Run(kCode, kCode + 5), EmulationFault);
  EXPECT_EQ(asked, 2);
  // A refused block is asked again the next time.
  refuse = false;
  cpu.Run(kCode, kCode + 5);
  EXPECT_EQ(asked, 3);
  // Code dropped and written again is checked again, in any state.
  cpu.DropCode(kCode, kCode + 0xFFF);
  cpu.Run(kCode, kCode + 5);
  EXPECT_EQ(asked, 4);
}

// Instructions the board's firmware has no use for stop the run with a fault that names them in a
// processor's words and points at them, never as a no-op and never by an emulator error code.
TEST(CpuHooks, InstructionsFirmwareCannotUseAreNamedFaults) {
  constexpr uint64_t kStubs = 0x8000;
  struct Case {
    Cpu::Mode mode;
    std::vector<uint8_t> code;  // at kCode; a NOP after it, then a jump to the return stub
    std::string words;
    std::string instruction;
  };
  const std::vector<Case> cases = {
      {Cpu::Mode::kX64, {0x0F, 0x05}, "a system call instruction", "(syscall)"},
      {Cpu::Mode::kX64, {0x0F, 0x34}, "an invalid instruction", "(sysenter)"},  // #UD in 64-bit
      {Cpu::Mode::kIa32, {0x0F, 0x34}, "a system call instruction", "(sysenter)"},
      {Cpu::Mode::kX64, {0x0F, 0x0B}, "an invalid instruction (the processor raises #UD)", "(ud2)"},
      {Cpu::Mode::kX64, {0xCC}, "processor exception 3 (#BP, breakpoint (int3))", ""},
      {Cpu::Mode::kIa32, {0xCD, 0x80}, "software interrupt 128 (int 0x80)", ""},
      {Cpu::Mode::kX64, {0xF4}, "hlt: the processor halts there and the call never returns",
       "at 0x1000, instruction bytes F4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words + " " + c.instruction);
    Cpu cpu(c.mode);
    std::vector<uint8_t> code = c.code;
    code.push_back(0x90);
    // jmp rel32 to the stub
    const uint32_t rel = static_cast<uint32_t>(kStubs - (kCode + code.size() + 5));
    code.insert(code.end(), {0xE9, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                             static_cast<uint8_t>(rel >> 16), static_cast<uint8_t>(rel >> 24)});
    Load(cpu, {{kCode, code}});
    cpu.Map(kStubs, 0x1000, kRead | kExecute);
    cpu.SetReturnStubs(kStubs, kStubs + 16);
    cpu.Set(Reg::kRsp, 0x12000);
    try {
      cpu.Run(kCode, kStubs);
      ADD_FAILURE() << "the run went on past the instruction";
    } catch (const EmulationFault& fault) {
      const std::string what = fault.what();
      EXPECT_NE(what.find(c.words), std::string::npos) << what;
      EXPECT_NE(what.find(c.instruction), std::string::npos) << what;
      EXPECT_EQ(what.find("UC_ERR"), std::string::npos) << what;
    }
  }
}

TEST(CpuHooks, MemoryRulesGetTheirOwnAccesses) {
  // mov eax, [0x10004]; mov ax, [0x12001]; mov [0x11000], eax; mov eax, [0x11008]; nop
  Cpu cpu(Cpu::Mode::kIa32);
  Load(cpu, {{kCode,
              {0xA1, 0x04, 0x00, 0x01, 0x00, 0x66, 0xA1, 0x01, 0x20, 0x01, 0x00, 0xA3, 0x00, 0x10,
               0x01, 0x00, 0xA1, 0x08, 0x10, 0x01, 0x00, 0x90}}});
  std::vector<std::string> seen;
  auto reader = [&](const char* name) {
    return [&seen, name](uint64_t address, int size) {
      seen.push_back(std::string(name) + " read " + std::to_string(address) + "/" +
                     std::to_string(size));
    };
  };
  cpu.OnMemRead(0x10000, 0x10FFF, reader("a"));
  cpu.OnMemRead(0x12000, 0x12FFF, reader("b"));
  cpu.OnMemWrite(0x11000, 0x11FFF, [&](uint64_t address, int size, uint64_t) {
    seen.push_back("c write " + std::to_string(address) + "/" + std::to_string(size));
  });
  cpu.Run(kCode, kCode + 21);
  // The read at 0x11008 lies between the read rules and in none: nobody sees it.
  EXPECT_EQ(seen, (std::vector<std::string>{"a read 65540/4", "b read 73729/2",
                                            "c write 69632/4"}));
}

TEST(CpuHooks, BlocksThatShareACacheSlotKeepTheirCountsAndVerdicts) {
  // 0x1000: dec ecx; jmp 0x2003      0x2003: jnz 0x1000; nop
  // The two blocks fall into one slot of the block cache and take turns in it.
  const std::vector<uint8_t> first = {0x49, 0xE9, 0xFD, 0x0F, 0x00, 0x00};
  const std::vector<uint8_t> second = {0x0F, 0x85, 0xF7, 0xEF, 0xFF, 0xFF, 0x90};
  Cpu cpu(Cpu::Mode::kIa32);
  Load(cpu, {{0x1000, first}, {0x2003, second}});
  std::vector<uint64_t> asked;
  cpu.OnBlock(0x1000, 0x2FFF, [&](uint64_t address) { asked.push_back(address); });
  for (uint64_t loops : {1, 50, 1000}) {
    cpu.Set(Reg::kRcx, loops);
    cpu.Run(0x1000, 0x2009);
    EXPECT_EQ(cpu.instructions(), 3 * loops) << loops << " loops";
  }
  // Each block was checked once, though each pushed the other out of the slot 1000 times.
  EXPECT_EQ(asked, (std::vector<uint64_t>{0x1000, 0x2003}));
  cpu.SetBlockCheckState(1);
  cpu.Set(Reg::kRcx, 3);
  cpu.Run(0x1000, 0x2009);
  EXPECT_EQ(asked, (std::vector<uint64_t>{0x1000, 0x2003, 0x1000, 0x2003}));
}

// A stray access is reported with the instruction that made it, found only when asked: a load's
// from the emulator's RIP, a port instruction's from the running block (by its port, immediate or
// in DX), and when two in the block fit, the first is named and the doubt said.
TEST(CpuHooks, TheSiteOfAnAccessIsTheInstructionThatMadeIt) {
  // 0x1000 mov eax, [0x10004]; 0x1007 in al, 0x80; 0x1009 mov dx, 0x70; 0x100D in al, dx;
  // 0x100E in al, dx; 0x100F out 0x81, al (not watched); 0x1011 nop
  Cpu cpu(Cpu::Mode::kX64);
  Load(cpu, {{kCode,
              {0x8B, 0x04, 0x25, 0x04, 0x00, 0x01, 0x00, 0xE4, 0x80, 0x66, 0xBA, 0x70, 0x00, 0xEC,
               0xEC, 0xE6, 0x81, 0x90}}});
  std::vector<std::string> sites;
  auto record = [&] {
    const Cpu::AccessSite site = cpu.SiteOfAccess();
    sites.push_back(site.at + ": " + site.instruction);
  };
  cpu.OnMemRead(0x10000, 0x10FFF, [&](uint64_t, int) { record(); });
  cpu.OnPortIn([&](uint16_t, int) -> uint32_t {
    record();
    return 0xFF;
  });
  cpu.OnPortOut([&](uint16_t, int, uint32_t) { record(); });
  EXPECT_EQ(cpu.SiteOfAccess().at, "") << "no run, no site";
  cpu.Run(kCode, kCode + 0x11);
  const std::string doubt =
      "in al, dx (the first of 2 instructions of its block that fit the access)";
  EXPECT_EQ(sites, (std::vector<std::string>{"0x1000: mov eax, dword ptr [0x10004]",
                                             "0x1007: in al, 0x80", "0x100D: " + doubt,
                                             "0x100D: " + doubt, "0x100F: out 0x81, al"}));
}

}  // namespace
}  // namespace sim::emu
