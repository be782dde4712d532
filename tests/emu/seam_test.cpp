// The seam between the core and emulated code: the calling convention checked at each crossing, the
// instruction budget of a call into an image, and where a fault from a service says it happened.
// Hand-assembled code in the emulator's CPU; a "service" is a hook on a stub address that does
// what the runner does at a service's entry and return.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/core/machine.h"
#include "sim/devices/board.h"
#include "sim/emu/calling_convention.h"
#include "sim/emu/efi_runner.h"
#include "sim/emu/linker_map.h"
#include "sim/emu/pei_image_memory.h"
#include "sim/scenario.h"

namespace sim::emu {
namespace {

const std::string kFirmware = BOARD_TEST_FIRMWARE_DIR;
constexpr uint64_t kCode = 0x300000000000;
constexpr uint64_t kStub = kCode + 0x800;

std::string FaultOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const EmulationFault& fault) {
    return fault.what();
  }
  return "";
}

// Bytes of `mov rax, address; call rax`.
std::vector<uint8_t> CallThroughRax(uint64_t address) {
  std::vector<uint8_t> code = {0x48, 0xB8};
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(address >> (8 * i)));
  code.insert(code.end(), {0xFF, 0xD0});
  return code;
}

class Seam : public ::testing::Test {
 protected:
  Seam() {
    InstallBoard(machine_, DefaultScenario());
    runner_ = std::make_unique<EfiRunner>(machine_, kFirmware);
    cpu().Map(kCode, 0x1000, kRead | kExecute);
    runner_->AdoptCode(kCode, 0x1000);
    // The service: checks its entry, runs `service_`, overwrites the volatile registers, returns
    // 7 to the caller as a `ret` would.
    const std::vector<uint8_t> ret = {0xC3};
    cpu().Write(kStub, ret.data(), ret.size());
    cpu().OnCode(kStub, kStub, [this](uint64_t) {
      CheckServiceEntry(cpu());
      const uint64_t rsp = cpu().Get(Reg::kRsp);
      const uint64_t return_address = cpu().ReadWord(rsp);
      Cpu::ServiceScope scope(cpu(), return_address);
      if (service_) service_();
      ClobberVolatiles(cpu());
      cpu().Set(Reg::kRax, 7);
      cpu().Set(Reg::kRsp, rsp + 8);
      cpu().Set(Reg::kRip, return_address);
    });
  }

  Cpu& cpu() { return runner_->cpu(); }
  void Place(uint64_t address, const std::vector<uint8_t>& code) {
    ASSERT_TRUE(cpu().Write(address, code.data(), code.size()));
    cpu().DropCode(address, address + code.size() - 1);
  }
  uint64_t Call(uint64_t address) { return runner_->CallCode(address, nullptr, 0); }

  Machine machine_;
  ScopedActiveMachine active_{machine_};
  std::unique_ptr<EfiRunner> runner_;
  std::function<void()> service_;
};

TEST_F(Seam, ServiceEntryNeedsTheStackAlignedAsACallLeavesIt) {
  // sub rsp, 8; call the service; add rsp, 8; ret: RSP + 8 is a multiple of 16 at the service.
  std::vector<uint8_t> aligned = {0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) aligned.push_back(b);
  aligned.insert(aligned.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
  Place(kCode, aligned);
  EXPECT_EQ(Call(kCode), 7u);

  // The same call without the sub: eight bytes off.
  std::vector<uint8_t> misaligned = CallThroughRax(kStub);
  misaligned.push_back(0xC3);
  Place(kCode + 0x100, misaligned);
  const std::string fault = FaultOf([&] { Call(kCode + 0x100); });
  EXPECT_NE(fault.find("service called with a misaligned stack"), std::string::npos) << fault;
  EXPECT_NE(fault.find("from " + HexText(kCode + 0x10A) + " (call rax)"), std::string::npos)
      << fault;
}

TEST_F(Seam, VolatileRegistersAreOverwrittenAfterAService) {
  // mov ecx, 0x1234; mov r11d, 0x5678; sub rsp, 8; call; add rsp, 8; mov rax, rcx; ret: code that
  // wrongly keeps a value in RCX across a call gets the pattern back.
  std::vector<uint8_t> code = {0xB9, 0x34, 0x12, 0x00, 0x00, 0x41, 0xBB, 0x78,
                               0x56, 0x00, 0x00, 0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) code.push_back(b);
  code.insert(code.end(), {0x48, 0x83, 0xC4, 0x08, 0x48, 0x89, 0xC8, 0xC3});
  Place(kCode, code);
  uint8_t xmm[16];
  const uint8_t kept[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  cpu().SetXmm(5, kept);
  cpu().SetXmm(6, kept);
  const uint64_t rcx = Call(kCode);
  EXPECT_EQ(rcx & 0xFFFFFFFF00000000u, kClobberPattern & 0xFFFFFFFF00000000u);
  EXPECT_NE(rcx, 0x1234u);
  EXPECT_NE(cpu().Get(Reg::kR11), 0x5678u);
  for (Reg reg : {Reg::kRdx, Reg::kR8, Reg::kR9, Reg::kR10, Reg::kR11}) {
    EXPECT_EQ(cpu().Get(reg) & 0xFFFFFFFF00000000u, kClobberPattern & 0xFFFFFFFF00000000u);
  }
  cpu().GetXmm(5, xmm);
  EXPECT_NE(std::memcmp(xmm, kept, 16), 0) << "XMM5 is volatile";
  cpu().GetXmm(6, xmm);
  EXPECT_EQ(std::memcmp(xmm, kept, 16), 0) << "XMM6 is not";
}

struct KeptCase {
  const char* name;
  std::vector<uint8_t> code;  // changes one register the callee must keep, then returns
  const char* reg;
};

class CalleeSavedRegisters : public Seam, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(CalleeSavedRegisters, ACallThatChangesOneIsAFault) {
  const KeptCase& c = GetParam();
  Place(kCode, c.code);
  const std::string fault = FaultOf([&] { Call(kCode); });
  EXPECT_NE(fault.find("the call into " + HexText(kCode)), std::string::npos) << fault;
  EXPECT_NE(fault.find(std::string("returned with ") + c.reg + " changed"), std::string::npos)
      << fault;
  // Saved and restored is what the convention asks: push rbx; xor ebx, ebx; pop rbx; ret.
  Place(kCode + 0x100, {0x53, 0x31, 0xDB, 0x5B, 0xC3});
  EXPECT_NO_THROW(Call(kCode + 0x100));
}

INSTANTIATE_TEST_SUITE_P(
    X64, CalleeSavedRegisters,
    ::testing::Values(KeptCase{"Rbx", {0x31, 0xDB, 0xC3}, "RBX"},
                      KeptCase{"Rbp", {0x31, 0xED, 0xC3}, "RBP"},
                      KeptCase{"Rdi", {0x31, 0xFF, 0xC3}, "RDI"},
                      KeptCase{"Rsi", {0x31, 0xF6, 0xC3}, "RSI"},
                      KeptCase{"R12", {0x45, 0x31, 0xE4, 0xC3}, "R12"},
                      KeptCase{"R13", {0x45, 0x31, 0xED, 0xC3}, "R13"},
                      KeptCase{"R14", {0x45, 0x31, 0xF6, 0xC3}, "R14"},
                      KeptCase{"R15", {0x45, 0x31, 0xFF, 0xC3}, "R15"},
                      // pop rcx; push rcx; push rcx; ret: returns with RSP eight bytes low.
                      KeptCase{"Rsp", {0x59, 0x51, 0x51, 0xC3}, "RSP"}),
    [](const ::testing::TestParamInfo<KeptCase>& info) { return info.param.name; });

TEST(CalleeSavedIa32, ACallThatChangesEsiIsAFault) {
  Machine machine;
  InstallBoard(machine, DefaultScenario());
  ScopedActiveMachine active(machine);
  PeiImageMemory memory(machine, kFirmware + "/board_pei.efi");
  constexpr uint32_t kIa32Code = 0xA0000000;
  memory.cpu().Map(kIa32Code, 0x1000, kRead | kExecute);
  const uint8_t changes_esi[] = {0x31, 0xF6, 0xC3};                   // xor esi, esi; ret
  const uint8_t keeps_esi[] = {0x56, 0x31, 0xF6, 0x5E, 0xB8, 5, 0, 0, 0, 0xC3};  // push/pop esi
  memory.cpu().Write(kIa32Code, changes_esi, sizeof(changes_esi));
  memory.cpu().Write(kIa32Code + 0x10, keeps_esi, sizeof(keeps_esi));
  const std::string fault = FaultOf([&] { memory.Call(kIa32Code, {}); });
  EXPECT_NE(fault.find("returned with ESI changed"), std::string::npos) << fault;
  EXPECT_EQ(memory.Call(kIa32Code + 0x10, {}), 5u);
}

// mov ecx, 100; L: dec ecx; jnz L; ret: 1 + 2 * 100 + 1 = 202 instructions.
const std::vector<uint8_t> kCountedLoop = {0xB9, 0x64, 0x00, 0x00, 0x00, 0xFF, 0xC9, 0x75, 0xFC, 0xC3};
constexpr uint64_t kLoopInstructions = 202;

TEST_F(Seam, TheBudgetCountsInstructionsExactly) {
  Place(kCode, kCountedLoop);
  cpu().SetInstructionBudget(kLoopInstructions);
  Call(kCode);
  EXPECT_EQ(cpu().instructions(), kLoopInstructions);
  cpu().SetInstructionBudget(kLoopInstructions - 1);
  const std::string fault = FaultOf([&] { Call(kCode); });
  EXPECT_NE(fault.find("ran past its instruction budget of 201 instructions"), std::string::npos)
      << fault;
  // The runner goes on: the next call has its own count.
  cpu().SetInstructionBudget(kLoopInstructions);
  EXPECT_NO_THROW(Call(kCode));
}

TEST_F(Seam, ACodeThatNeverReturnsIsStoppedAtItsPlace) {
  Place(kCode + 0x40, {0xEB, 0xFE});  // jmp $
  cpu().SetInstructionBudget(100000);
  const std::string fault = FaultOf([&] { Call(kCode + 0x40); });
  EXPECT_NE(fault.find("the call into " + HexText(kCode + 0x40) +
                       " ran past its instruction budget of 100000 instructions; at " +
                       HexText(kCode + 0x40)),
            std::string::npos)
      << fault;
  EXPECT_NE(fault.find("(jmp " + HexText(kCode + 0x40) + ")"), std::string::npos) << fault;
  EXPECT_EQ(cpu().depth(), 0);
}

TEST_F(Seam, TheBudgetCoversCallsNestedInTheOutermostOne) {
  // The outer code calls the service, which calls the loop back in: together they pass a budget
  // each would keep alone.
  Place(kCode + 0x100, kCountedLoop);
  service_ = [this] { runner_->CallCode(kCode + 0x100, nullptr, 0); };
  std::vector<uint8_t> outer = {0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) outer.push_back(b);
  outer.insert(outer.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
  Place(kCode, outer);
  cpu().SetInstructionBudget(kLoopInstructions + 3);
  const std::string fault = FaultOf([&] { Call(kCode); });
  EXPECT_NE(fault.find("the call into " + HexText(kCode) + " ran past its instruction budget"),
            std::string::npos)
      << fault;
  service_ = nullptr;
  EXPECT_NO_THROW(Call(kCode + 0x100)) << "alone, the loop keeps the budget";
}

TEST_F(Seam, ABootsCallsTogetherKeepTheBootsBudget) {
  // Each call keeps its own budget, and all calls of one boot, with the host work charged to
  // them, execute at most kBootBudgetCalls budgets: the calls that fill it exactly run.
  Place(kCode + 0x100, kCountedLoop);
  cpu().SetInstructionBudget(kLoopInstructions);
  const std::string spent = "the boot's instruction budget of " +
                            std::to_string(kBootBudgetCalls * kLoopInstructions) +
                            " instructions (" + std::to_string(kBootBudgetCalls) +
                            " calls' budgets) was spent, in the call into ";
  {
    BootBudget boot(kLoopInstructions);
    BootBudgetScope scope(boot);
    for (uint64_t i = 0; i < kBootBudgetCalls; i++) EXPECT_NO_THROW(Call(kCode + 0x100)) << i;
    EXPECT_EQ(boot.spent, boot.limit);
    const std::string fault = FaultOf([&] { Call(kCode + 0x100); });
    EXPECT_NE(fault.find(spent + HexText(kCode + 0x100) + "; at " + HexText(kCode + 0x100)),
              std::string::npos)
        << fault;
  }
  // Host work counts: code that calls a service charged nearly a budget for it.
  service_ = [] { ChargeHostWork(kLoopInstructions - 10, "test work"); };
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) code.push_back(b);
  code.insert(code.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
  Place(kCode, code);
  {
    BootBudget boot(kLoopInstructions);
    BootBudgetScope scope(boot);
    for (uint64_t i = 0; i < kBootBudgetCalls; i++) EXPECT_NO_THROW(Call(kCode)) << i;
    const std::string fault = FaultOf([&] { Call(kCode); });
    EXPECT_NE(fault.find(spent + HexText(kCode) +
                         ", the host's work for it counted (test work); in a service called "
                         "from " + HexText(kCode + 0x0E) + " (call rax)"),
              std::string::npos)
        << fault;
  }
  // Outside a boot, a call has its own budget only.
  EXPECT_NO_THROW(Call(kCode));
}

TEST_F(Seam, AServiceErrorNamesTheCallThatReachedIt) {
  service_ = [] { throw std::runtime_error("the service refused its arguments"); };
  std::vector<uint8_t> code = {0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) code.push_back(b);
  code.insert(code.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
  Place(kCode, code);
  const std::string fault = FaultOf([&] { Call(kCode); });
  EXPECT_NE(fault.find("the service refused its arguments; in a service called from " +
                       HexText(kCode + 0x0E) + " (call rax)"),
            std::string::npos)
      << fault;
}

// A call made from inside a service returns at its own stub, and the call around it goes on.
TEST_F(Seam, ANestedCallReturnsAndTheOuterCallGoesOn) {
  Place(kCode + 0x100, {0xB8, 0x2A, 0, 0, 0, 0xC3});  // mov eax, 42; ret
  uint64_t nested = 0;
  service_ = [&] { nested = runner_->CallCode(kCode + 0x100, nullptr, 0); };
  std::vector<uint8_t> outer = {0x48, 0x83, 0xEC, 0x08};
  for (uint8_t b : CallThroughRax(kStub)) outer.push_back(b);
  outer.insert(outer.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
  Place(kCode, outer);
  EXPECT_EQ(Call(kCode), 7u) << "the outer call returns the service's result";
  EXPECT_EQ(nested, 42u);
  EXPECT_EQ(cpu().depth(), 0);
}

// A call ends at its own return stub only: a jump to another call's stub, or to the end of the
// stubs (where the emulator is told to stop), ends the run with a fault, not as a return.
TEST_F(Seam, ACallEndsOnlyAtItsOwnReturnStub) {
  auto jump_to = [](uint64_t target) {
    std::vector<uint8_t> code = {0x48, 0xB8};  // mov rax, target; jmp rax
    for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(target >> (8 * i)));
    code.insert(code.end(), {0xFF, 0xE0});
    return code;
  };
  struct Case {
    uint64_t target;
    bool nested;  // jumped to from a call the service makes (its own stub is the next one)
    std::string fault;
  };
  const Case cases[] = {
      {kArenaBase + 1, false,
       "execution reached 0x200000000001 (the return stubs), which is not where the running call "
       "returns (0x200000000000 (the return stubs))"},
      {kArenaBase + 0xFFF, false,
       "execution reached 0x200000000FFF (the return stubs), which ends no call"},
      {kArenaBase, true,
       "execution reached 0x200000000000 (the return stubs), which is not where the running call "
       "returns (0x200000000001 (the return stubs))"},
  };
  for (const Case& c : cases) {
    Place(kCode + 0x100, jump_to(c.target));
    if (c.nested) {
      service_ = [this] { runner_->CallCode(kCode + 0x100, nullptr, 0); };
      std::vector<uint8_t> outer = {0x48, 0x83, 0xEC, 0x08};
      for (uint8_t b : CallThroughRax(kStub)) outer.push_back(b);
      outer.insert(outer.end(), {0x48, 0x83, 0xC4, 0x08, 0xC3});
      Place(kCode, outer);
    }
    const std::string fault = FaultOf([&] { Call(c.nested ? kCode : kCode + 0x100); });
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_EQ(cpu().depth(), 0);
    service_ = nullptr;
  }
  // The runner goes on: a call that returns normally still does.
  Place(kCode + 0x100, {0xB8, 0x2A, 0, 0, 0, 0xC3});  // mov eax, 42; ret
  EXPECT_EQ(Call(kCode + 0x100), 42u);
}

}  // namespace
}  // namespace sim::emu
