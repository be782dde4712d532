// A call into guest code made from inside an OUT hook (an SMI raised by `OUT 0xB2`) resumes the
// interrupted code after the port instruction, once, with no memory hook installed: the emulator
// keeps RIP in step only now and then (block starts it did not chain past, instructions a memory
// hook looks at), so the resume address comes from the watched OUT instruction and its bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/emu/cpu.h"

namespace sim::emu {
namespace {

constexpr uint64_t kCode = 0x10000;
constexpr uint64_t kHandler = 0x11000;
constexpr uint64_t kReturnStub = 0x12000;
constexpr uint64_t kStack = 0x20000;

struct Program {
  const char* name;
  Cpu::Mode mode;
  std::vector<uint8_t> code;  // runs from kCode to its end
  uint16_t port;
  bool out;
  uint64_t resume_offset;  // the instruction after the port access that calls the handler
};

// The handler: clobbers RBX and returns 0x5A.
const std::vector<uint8_t> kHandler64 = {0x48, 0x31, 0xDB, 0xB8, 0x5A, 0, 0, 0, 0xC3};
const std::vector<uint8_t> kHandler32 = {0x31, 0xDB, 0xB8, 0x5A, 0, 0, 0, 0xC3};

class PortResume : public ::testing::TestWithParam<Program> {};

TEST_P(PortResume, NestedCallFromThePortHookGoesOnOnceAfterTheInstruction) {
  const Program& p = GetParam();
  const bool x64 = p.mode == Cpu::Mode::kX64;
  Cpu cpu(p.mode);
  cpu.Map(kCode, 0x3000, kRead | kExecute);
  cpu.Map(kStack - 0x4000, 0x4000, kRead | kWrite);
  std::vector<uint8_t> code = p.code;
  ASSERT_TRUE(cpu.Write(kCode, code.data(), code.size()));
  cpu.WatchPortWrites(kCode, code.data(), code.size());
  const auto& handler = x64 ? kHandler64 : kHandler32;
  ASSERT_TRUE(cpu.Write(kHandler, handler.data(), handler.size()));
  const uint8_t ret = 0xC3;
  ASSERT_TRUE(cpu.Write(kReturnStub, &ret, 1));

  int calls = 0;
  std::vector<uint64_t> resumes;
  const uint64_t width = x64 ? 8 : 4;
  // What a runner's nested call does: save the interrupted state, run the handler on a frame
  // below it, put the state back.
  auto nested_call = [&] {
    calls++;
    constexpr Reg kSaved[] = {Reg::kRax, Reg::kRbx, Reg::kRcx, Reg::kRdx, Reg::kRsp};
    uint64_t saved[std::size(kSaved)];
    for (size_t i = 0; i < std::size(kSaved); i++) saved[i] = cpu.Get(kSaved[i]);
    const uint64_t resume = cpu.ResumeAddress();
    resumes.push_back(resume);
    if (calls > 4) {  // a repeating instruction: stop the run rather than loop
      cpu.Fault("the port instruction ran again");
      return;
    }
    uint64_t rsp = cpu.Get(Reg::kRsp) - 256 - width;
    ASSERT_TRUE(cpu.Write(rsp, &kReturnStub, width));
    cpu.Set(Reg::kRsp, rsp);
    cpu.Run(kHandler, kReturnStub);
    EXPECT_EQ(cpu.Get(Reg::kRax), 0x5Au);
    for (size_t i = 0; i < std::size(kSaved); i++) cpu.Set(kSaved[i], saved[i]);
    cpu.Set(Reg::kRip, resume);
  };
  int outs = 0, ins = 0;
  cpu.OnPortOut([&](uint16_t port, int, uint32_t) {
    outs++;
    if (p.out && port == p.port) nested_call();
  });
  cpu.OnPortIn([&](uint16_t port, int) -> uint32_t {
    ins++;
    if (!p.out && port == p.port) nested_call();
    return 0;
  });
  cpu.Set(Reg::kRsp, kStack - 64);
  cpu.Set(Reg::kRbx, 0);
  cpu.Run(kCode, kCode + code.size());

  EXPECT_EQ(calls, 1);
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0], kCode + p.resume_offset);
  // Every program counts RBX up once before and twice after the port access.
  EXPECT_EQ(cpu.Get(Reg::kRbx), 3u);
}

// inc ebx (x64: inc rbx), then port work, then inc twice. The port instruction sits after other
// instructions of the same block, and in some programs after another port access.
INSTANTIATE_TEST_SUITE_P(
    Programs, PortResume,
    ::testing::Values(
        Program{"X64OutImmediate", Cpu::Mode::kX64,
                {0x48, 0xFF, 0xC3, 0xB0, 0x77, 0xE6, 0xB2, 0x48, 0xFF, 0xC3, 0x48, 0xFF, 0xC3},
                0xB2, true, 7},
        // mov dx, 0xB2; mov al, 0x77; out 0x80, al (another port first); out dx, al
        Program{"X64OutDxAfterAnotherOut", Cpu::Mode::kX64,
                {0x48, 0xFF, 0xC3, 0x66, 0xBA, 0xB2, 0x00, 0xB0, 0x77, 0xE6, 0x80, 0xEE, 0x48,
                 0xFF, 0xC3, 0x48, 0xFF, 0xC3},
                0xB2, true, 12},
        // 16-bit OUT with a store to the stack first: mov [rsp], rbx; out 0xB2, ax
        Program{"X64OutWordAfterStore", Cpu::Mode::kX64,
                {0x48, 0xFF, 0xC3, 0x48, 0x89, 0x1C, 0x24, 0x66, 0xE7, 0xB2, 0x48, 0xFF, 0xC3,
                 0x48, 0xFF, 0xC3},
                0xB2, true, 10},
        // A loop that runs its block several times first: dec ecx; jnz back, then the OUT
        Program{"X64OutAfterALoop", Cpu::Mode::kX64,
                {0x48, 0xFF, 0xC3, 0xB9, 0x03, 0, 0, 0, 0xE6, 0x80, 0xFF, 0xC9, 0x75, 0xFA, 0xB0,
                 0x77, 0xE6, 0xB2, 0x48, 0xFF, 0xC3, 0x48, 0xFF, 0xC3},
                0xB2, true, 18},
        Program{"Ia32OutImmediate", Cpu::Mode::kIa32,
                {0x43, 0xB0, 0x77, 0xE6, 0x80, 0xE6, 0xB2, 0x43, 0x43}, 0xB2, true, 7}),
    [](const ::testing::TestParamInfo<Program>& info) { return info.param.name; });

// A port read that calls into guest code has no known place to resume at: refused as a fault.
TEST(PortResume, CallFromAPortReadIsRefused) {
  Cpu cpu(Cpu::Mode::kX64);
  cpu.Map(kCode, 0x1000, kRead | kExecute);
  cpu.Map(kStack - 0x4000, 0x4000, kRead | kWrite);
  const std::vector<uint8_t> code = {0x48, 0xFF, 0xC3, 0xE4, 0x71, 0x90};  // in al, 0x71
  ASSERT_TRUE(cpu.Write(kCode, code.data(), code.size()));
  cpu.WatchPortWrites(kCode, code.data(), code.size());
  cpu.OnPortIn([&](uint16_t, int) -> uint32_t { return static_cast<uint32_t>(cpu.ResumeAddress()); });
  cpu.Set(Reg::kRsp, kStack - 64);
  try {
    cpu.Run(kCode, kCode + code.size());
    FAIL() << "the run went on";
  } catch (const EmulationFault& fault) {
    EXPECT_NE(std::string(fault.what()).find("IN from port 0x71"), std::string::npos)
        << fault.what();
  }
}

}  // namespace
}  // namespace sim::emu
