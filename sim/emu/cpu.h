// One x86 CPU under emulation (Unicorn), in 32-bit protected mode for the IA32 PEI image or in
// 64-bit mode for the X64 drivers. Owns the guest memory map and the hooks; runs guest code from an
// address until it returns to a given address, and may be re-entered from inside a hook (a service
// that calls back into an image).
//
// A hook that throws stops the run; the exception comes out of Run() at the level that started it,
// as an EmulationFault that adds the guest's place to its text (the instruction at the guest PC, or
// for a service, the call that reached it) unless it names one already.
// A guest fault (unmapped access, write to read-only memory, fetch outside executable memory, an
// instruction the emulator rejects) stops the run and comes out of Run() as EmulationFault, naming
// where it happened through the locator.
//
// Instruction budget: each outermost run (depth 0 to 1), with every run nested in it, executes at
// most the budget's number of instructions; the block that would go past it is not executed and the
// run stops with a fault naming the place and the budget. Counted per translated block (its
// instructions are decoded once and remembered), which costs far less than a hook per instruction.
// While a boot is under way (ActiveBootBudget), an outermost run also stops where the boot's
// budget would be spent, with a fault that says so, and adds what it ran to the boot's count.
#ifndef BOARD_SIM_EMU_CPU_H_
#define BOARD_SIM_EMU_CPU_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/core/host_work.h"
#include "sim/emu/instruction_budget.h"

struct uc_struct;
struct uc_context;

namespace sim::emu {

class EmulationFault : public std::runtime_error {
 public:
  // `located`: the text already names the guest's place (image, offset, instruction).
  explicit EmulationFault(const std::string& what, bool located = false)
      : std::runtime_error(what), located_(located) {}
  bool located() const { return located_; }

 private:
  bool located_;
};

enum Permission : uint32_t { kRead = 1, kWrite = 2, kExecute = 4 };

// Registers the runners use, in both widths (the 64-bit names; 32-bit mode uses the low halves).
// R8-R15 exist in 64-bit mode only.
enum class Reg {
  kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi,
  kR8, kR9, kR10, kR11, kR12, kR13, kR14, kR15, kRip,
  kRflags, kCs, kSs, kDs, kEs, kFs, kGs
};

class Cpu;

// A debugger attached to a CPU (boardsim --gdb). Its hooks exist only once one is attached: a CPU
// without a debugger pays nothing for it. Either call may throw to end the run (a kill from gdb).
class CpuDebugger {
 public:
  virtual ~CpuDebugger() = default;
  // Before the instruction at `address` runs (the CPU's registers are those it will see).
  virtual void BeforeInstruction(Cpu& cpu, uint64_t address) = 0;
  // A load or store the guest makes (before it happens).
  virtual void OnAccess(Cpu& cpu, uint64_t address, int size, bool write) = 0;
};

// Told of every block of guest code the CPU runs (line coverage). Only while one is set: a CPU
// without one pays a test per block.
class BlockObserver {
 public:
  virtual ~BlockObserver() = default;
  // A translated block of `size` bytes at `address` is about to run (its checks passed).
  virtual void BlockRuns(uint64_t address, uint32_t size) = 0;
};

class Cpu final : public HostWorkMeter {
 public:
  enum class Mode { kIa32, kX64 };
  static constexpr int kMaxDepth = 24;  // nested runs (image -> service -> image ...)

  explicit Cpu(Mode mode);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  Mode mode() const { return mode_; }
  int depth() const { return depth_; }

  // --- memory ---
  // Guest pages backed by host memory at `host` (page-aligned address and size).
  void MapHost(uint64_t address, uint64_t size, void* host, uint32_t permissions);
  // Guest pages the emulator allocates (zeroed).
  void Map(uint64_t address, uint64_t size, uint32_t permissions);
  void Protect(uint64_t address, uint64_t size, uint32_t permissions);
  // False when some byte is not mapped.
  bool Read(uint64_t address, void* out, size_t size);
  bool Write(uint64_t address, const void* data, size_t size);
  uint64_t ReadWord(uint64_t address);  // pointer-sized for the mode; 0 when unmapped
  // Drops translated code of a range whose bytes changed behind the emulator's back.
  void DropCode(uint64_t first, uint64_t last);

  // --- registers ---
  // Every register as the emulator started (a boot must not find what the last one left).
  void ResetRegisters();
  uint64_t Get(Reg reg);
  void Set(Reg reg, uint64_t value);
  // Where the interrupted code goes on once a nested run (a call into an image from a hook) is
  // over. Inside an OUT hook that is the instruction after the hooked one: the emulator's RIP
  // there is only the last address it synchronised (which may lie several chained blocks back),
  // so the OUT instructions of loaded code are watched (WatchPortWrites) and the one that ran is
  // decoded. Inside an IN hook, or an OUT of unwatched code, there is no such address: a fault.
  // Elsewhere (a code hook), RIP.
  uint64_t ResumeAddress();
  // XMM registers 0-15 as 16 bytes, low byte first.
  void GetXmm(int index, uint8_t (&bytes)[16]);
  void SetXmm(int index, const uint8_t (&bytes)[16]);

  // --- hooks (first and last are inclusive) ---
  void OnCode(uint64_t first, uint64_t last, std::function<void(uint64_t address)> hook);
  // Wherever execution enters a page in the range: at the start of every translated block there,
  // and at each further page a block runs into (cheaper than OnCode: once per block and page).
  // Block hooks are checks: once they let a block run, they are not asked again for that block
  // until SetBlockCheckState() is given another value (the caller changes it whenever what its
  // checks read changes) or the block's code is dropped.
  void OnBlock(uint64_t first, uint64_t last, std::function<void(uint64_t address)> hook);
  void SetBlockCheckState(uint64_t state) { block_check_state_ = state; }
  void OnPortIn(std::function<uint32_t(uint16_t port, int size)> hook);
  void OnPortOut(std::function<void(uint16_t port, int size, uint32_t value)> hook);
  void OnMemRead(uint64_t first, uint64_t last,
                 std::function<void(uint64_t address, int size)> hook);
  // Watches the OUT instructions of code loaded at `base` (decoded from its first byte on), so
  // that ResumeAddress() knows which one a port hook comes from.
  void WatchPortWrites(uint64_t base, const uint8_t* code, size_t length);
  void OnMemWrite(uint64_t first, uint64_t last,
                  std::function<void(uint64_t address, int size, uint64_t value)> hook);
  // A store into read-only memory in the range is dropped where `drop` says so, instead of
  // faulting: the instruction completes and the memory keeps its bytes (the range's write hooks
  // have seen the store before).
  void DropReadOnlyWrites(uint64_t first, uint64_t last, std::function<bool(uint64_t address)> drop);
  // Names the place of an address in a fault report ("board_dxe.efi+0x1234").
  void SetLocator(std::function<std::string(uint64_t address)> locator) {
    locator_ = std::move(locator);
  }
  std::string Locate(uint64_t address) const;
  // "at <place>, instruction bytes .. (<instruction>)" for the code at `pc`.
  std::string Describe(uint64_t pc);
  // "from <place> (<call instruction>)" for the call that pushed `return_address`; when no call
  // ends there (a tail call), the last instruction of `caller_block` (the block that jumped to the
  // service), when given, names it.
  std::string DescribeCaller(uint64_t return_address, uint64_t caller_block = 0);
  // The start of the block of guest code running now (0 before the innermost run's first block):
  // the code whose instruction a hook serves.
  uint64_t running_block() const { return block_; }
  // The block that ran before it (for a service entry: the code that called it).
  uint64_t previous_block() const { return previous_block_; }

  // The guest instruction that makes the access a hook (or a service the guest called) serves
  // now, for a report: where it lies and what it is. Worked out only when asked (a stray access),
  // so hooks pay nothing for it: a load or store has the emulator's RIP (synchronised for memory
  // hooks), a watched OUT its site, other port instructions are looked for in the running block,
  // and a service names the call into it. Empty outside a run.
  struct AccessSite {
    std::string at;           // "board_dxe.efi+0x1234 (BoardDxeEntry+0x34)"
    std::string instruction;  // "in al, dx", or what is known when several could be it
  };
  AccessSite SiteOfAccess();

  // While a service called from guest code runs (from a hook at its entry), the caller's return
  // address: an exception the service throws names the call, not the service's entry.
  class ServiceScope {
   public:
    ServiceScope(Cpu& cpu, uint64_t return_address);
    ~ServiceScope();
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

   private:
    Cpu& cpu_;
    uint64_t saved_;
    uint64_t saved_block_;
    int exceptions_;
  };

  // --- instruction budget ---
  void SetInstructionBudget(uint64_t budget) { budget_ = budget; }
  uint64_t instruction_budget() const { return budget_; }
  // Instructions the current (or last) outermost run has executed so far, nested runs included,
  // and the host work charged to it.
  uint64_t instructions() const { return executed_; }
  // HostWorkMeter: while an outermost run of this CPU goes on (it is the active meter then); a
  // nested run charges kNestedCallCost itself.
  void Charge(uint64_t instructions, const char* what) override;

  // --- debugging ---
  // Hooks `debugger` to every instruction and every guest load and store from now on; call before
  // the first run (code translated earlier would not call it). Once only.
  void AttachDebugger(CpuDebugger* debugger);

  // Tells `observer` of every block that runs from now on, until it is replaced or cleared
  // (nullptr). Blocks translated earlier are told too.
  void ObserveBlocks(BlockObserver* observer) { block_observer_ = observer; }

  // --- running ---
  // Runs from `start` until execution reaches `until`. A run nested in a hook leaves the emulator
  // where it stopped: the hook's caller sets RIP (where the interrupted code goes on) before the
  // outer run continues.
  void Run(uint64_t start, uint64_t until);
  // The runner's return stubs [first, end) (set once): a run whose `until` lies there ends when
  // execution reaches it, stopped by a code hook on the stubs. The emulator itself is told to stop
  // at `end` (never a stub), so it makes no exit code per run: what it translated stays valid from
  // run to run. Execution reaching another stub than the running call's own, or `end`, is a fault.
  void SetReturnStubs(uint64_t first, uint64_t end);
  // From a hook: stops the current run with a guest fault.
  void Fault(const std::string& what);

 private:
  struct Hook;
  friend struct Callbacks;
  void Check(int error, const char* what);
  // Runs a hook body; an exception stops the run and is kept for Run().
  template <typename Body>
  void Guard(Body&& body);
  uint64_t PortResumeAddress();
  // The port instruction of the running block the port hook serves (see SiteOfAccess).
  AccessSite PortSite();
  // The instruction at `pc`, disassembled ("" when it cannot be read or decoded).
  std::string InstructionAt(uint64_t pc);
  // The call instruction that pushed `return_address` and its text, or 0.
  uint64_t CallBefore(uint64_t return_address, std::string* instruction);
  // The length of a block that ran (the budget remembered it), 0 if unknown.
  uint32_t BlockSize(uint64_t block) const;
  // "<place>" for an address, without the address itself when the locator names it.
  std::string PlaceOf(uint64_t address) const;
  // "reached from <place> (<instruction>)": the last instruction of the block that ran before the
  // one being entered (the jump, call or return that came here), for a fault at a fetch.
  std::string DescribeArrival();
  // "<place> (<instruction>)" for the last instruction of the block at `block`.
  std::string DescribeEnd(uint64_t block);

  // The IN/OUT hook running now, if any.
  struct PortAccess {
    bool active = false;
    bool out = false;
    uint16_t port = 0;
    int size = 0;
    uint64_t site = 0;  // the OUT's address when it is watched, else 0
  };
  PortAccess port_;
  uint64_t out_site_ = 0;  // the watched OUT about to run
  std::vector<uint64_t> watched_;  // sorted
  // Decodes a block whose length is not remembered and remembers it.
  uint32_t InstructionsIn(uint64_t address, uint32_t size);
  void OverBudget();
  // What went past: the call's budget or the boot's.
  std::string OverBudgetText();
  // The exception a hook threw, with the guest's place added to its text when it has none.
  std::exception_ptr Located(std::exception_ptr pending, uint64_t service_return,
                             uint64_t service_block);

  Mode mode_;
  uc_struct* uc_ = nullptr;
  uc_context* fresh_registers_ = nullptr;
  std::vector<std::unique_ptr<Hook>> hooks_;
  std::function<std::string(uint64_t)> locator_;
  std::exception_ptr pending_;
  std::string fault_;
  uint64_t fault_pc_ = 0;  // the instruction fault_ is about, when RIP has moved past it; else 0
  int depth_ = 0;
  uint64_t service_return_ = 0;  // see ServiceScope; 0 outside a service
  uint64_t service_block_ = 0;   // the block that jumped to that service
  uint64_t budget_ = kDefaultInstructionBudget;
  uint64_t limit_ = kDefaultInstructionBudget;  // the running call's: its budget or the boot's rest
  uint64_t executed_ = 0;
  uint64_t outermost_entry_ = 0;
  uint64_t entry_ = 0;  // where the innermost run entered the guest
  uint64_t block_ = 0;  // see running_block()
  uint64_t previous_block_ = 0;
  std::string arrival_;  // DescribeArrival() of a fault at a fetch, added to its text
  uint64_t stubs_first_ = 0, stubs_end_ = 0;  // SetReturnStubs; none when equal
  uint64_t return_to_ = 0;  // the innermost run's stub (0: it ends at its `until` otherwise)
  bool returned_ = false;   // the innermost run reached it
  // Instructions per translated block, by block address (direct-mapped; a block pushed out of its
  // slot by another is kept aside, so each block is decoded once while its code stays).
  struct BlockLength {
    uint64_t address = ~uint64_t{0};
    uint32_t size = 0;
    uint32_t instructions = 0;
    uint64_t checked = ~uint64_t{0};  // the check state under which the block hooks let it run
  };
  static constexpr size_t kBlockCacheSize = 4096;
  static constexpr size_t kMaxEvictedLengths = 1 << 16;
  static size_t BlockSlot(uint64_t address) { return (address ^ (address >> 12)) % kBlockCacheSize; }
  std::unique_ptr<BlockLength[]> block_lengths_;
  std::unordered_map<uint64_t, BlockLength> evicted_lengths_;  // pushed out of their slot
  // OnBlock's hooks, run by the budget's block hook.
  struct BlockRule {
    uint64_t first;
    uint64_t last;
    std::function<void(uint64_t)> hook;
  };
  std::vector<BlockRule> block_rules_;
  struct DropRule {  // DropReadOnlyWrites
    uint64_t first;
    uint64_t last;
    std::function<bool(uint64_t)> drop;
  };
  std::vector<DropRule> dropped_writes_;
  uint64_t block_check_state_ = 0;
  size_t disassembler_ = 0;  // capstone handle
  CpuDebugger* debugger_ = nullptr;
  BlockObserver* block_observer_ = nullptr;
};

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_CPU_H_
