/*
 * Wraps a Unicorn x86 engine and a Capstone disassembler into a Cpu that runs guest code in X64 or
 * IA32 mode. Host callbacks reach the engine through Hook records and the static Callbacks
 * functions; each runs its body under Guard, which stores any C++ exception as pending and stops
 * the engine instead of letting it unwind through the engine's frames. Run saves the per-call
 * state, starts the engine, restores that state, and then rethrows the pending exception or turns
 * fault_ into an EmulationFault, so runs can nest through services. The block hook charges the
 * instruction budget from a cache of per-block instruction counts, applies block rules and feeds
 * the coverage observer. The Describe and Site functions disassemble around an address to word
 * fault reports and access sites.
 */
#include "sim/emu/cpu.h"

#include <capstone/capstone.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/core/profile.h"
#include "sim/emu/linker_map.h"

namespace sim::emu {
namespace {

// One Reg names the 32-bit register in IA32 and the 64-bit one in X64. R8-R15 and the segment
// registers have a single name, and an unknown enumerator gives UC_X86_REG_INVALID.
int UcRegister(Cpu::Mode mode, Reg reg) {
  const bool x64 = mode == Cpu::Mode::kX64;
  switch (reg) {
    case Reg::kRax:
      return x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX;
    case Reg::kRcx:
      return x64 ? UC_X86_REG_RCX : UC_X86_REG_ECX;
    case Reg::kRdx:
      return x64 ? UC_X86_REG_RDX : UC_X86_REG_EDX;
    case Reg::kRbx:
      return x64 ? UC_X86_REG_RBX : UC_X86_REG_EBX;
    case Reg::kRsp:
      return x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
    case Reg::kRbp:
      return x64 ? UC_X86_REG_RBP : UC_X86_REG_EBP;
    case Reg::kRsi:
      return x64 ? UC_X86_REG_RSI : UC_X86_REG_ESI;
    case Reg::kRdi:
      return x64 ? UC_X86_REG_RDI : UC_X86_REG_EDI;
    case Reg::kR8:
      return UC_X86_REG_R8;
    case Reg::kR9:
      return UC_X86_REG_R9;
    case Reg::kR10:
      return UC_X86_REG_R10;
    case Reg::kR11:
      return UC_X86_REG_R11;
    case Reg::kR12:
      return UC_X86_REG_R12;
    case Reg::kR13:
      return UC_X86_REG_R13;
    case Reg::kR14:
      return UC_X86_REG_R14;
    case Reg::kR15:
      return UC_X86_REG_R15;
    case Reg::kRip:
      return x64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
    case Reg::kRflags:
      return x64 ? UC_X86_REG_RFLAGS : UC_X86_REG_EFLAGS;
    case Reg::kCs:
      return UC_X86_REG_CS;
    case Reg::kSs:
      return UC_X86_REG_SS;
    case Reg::kDs:
      return UC_X86_REG_DS;
    case Reg::kEs:
      return UC_X86_REG_ES;
    case Reg::kFs:
      return UC_X86_REG_FS;
    case Reg::kGs:
      return UC_X86_REG_GS;
  }
  return UC_X86_REG_INVALID;
}

// Bits other than kRead, kWrite and kExecute are dropped.
uint32_t UcPermissions(uint32_t permissions) {
  uint32_t out = 0;
  if (permissions & kRead) out |= UC_PROT_READ;
  if (permissions & kWrite) out |= UC_PROT_WRITE;
  if (permissions & kExecute) out |= UC_PROT_EXEC;
  return out;
}

const char* AccessName(uc_mem_type type) {
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      return "read of unmapped memory";
    case UC_MEM_WRITE_UNMAPPED:
      return "write to unmapped memory";
    case UC_MEM_FETCH_UNMAPPED:
      return "fetch from unmapped memory";
    case UC_MEM_WRITE_PROT:
      return "write to read-only memory";
    case UC_MEM_READ_PROT:
      return "read of protected memory";
    case UC_MEM_FETCH_PROT:
      return "fetch from memory that is not code";
    default:
      return "invalid access";
  }
}

constexpr uint64_t kPageSize = 4096;

// "mov rax, qword ptr [0x123456789000]": the instruction at `pc` and its length, or nothing when
// the bytes are not one.
std::string Disassemble(size_t handle, uint64_t pc, const uint8_t* bytes, size_t length,
                        size_t* decoded = nullptr) {
  std::string text;
  cs_insn* insn = nullptr;
  // At most one instruction is decoded. `decoded` is left untouched when nothing decodes, so
  // callers must initialise it.
  if (cs_disasm(handle, bytes, length, pc, 1, &insn) == 1) {
    text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
    if (decoded != nullptr) *decoded = insn->size;
  }
  if (insn != nullptr) cs_free(insn, 1);
  return text;
}

// What stopped the emulator, in a processor's words (its own codes name nothing a user knows).
std::string ErrorWords(uc_err error) {
  switch (error) {
    case UC_ERR_INSN_INVALID:
      return "an invalid instruction (the processor raises #UD)";
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
      return "an access to unmapped memory";
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT:
      return "an access the memory's protection forbids";
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
      return "a misaligned access (the processor raises #AC)";
    case UC_ERR_EXCEPTION:
      return "a processor exception";
    default: {
      // Unicorn's text ends with its code in parentheses: keep the words only.
      std::string text = uc_strerror(error);
      const size_t code = text.find(" (UC_ERR_");
      return code == std::string::npos ? text : text.substr(0, code);
    }
  }
}

// "processor exception 6 (#UD, invalid opcode)"; a vector past the exceptions is a software
// interrupt (INT n), which firmware has no handler for here.
std::string InterruptWords(uint32_t number) {
  static const char* const kExceptions[] = {
      "#DE, divide error",       "#DB, debug",          "NMI",
      "#BP, breakpoint (int3)",  "#OF, overflow",       "#BR, bound range",
      "#UD, invalid opcode",     "#NM, no math unit",   "#DF, double fault",
      "coprocessor overrun",     "#TS, invalid TSS",    "#NP, segment not present",
      "#SS, stack fault",        "#GP, general protection", "#PF, page fault",
      "reserved",                "#MF, x87 error",      "#AC, alignment check",
      "#MC, machine check",      "#XM, SIMD error"};
  // The table names vectors 0 to 19; vector 20 and up get the software-interrupt wording.
  if (number < std::size(kExceptions)) {
    return "processor exception " + std::to_string(number) + " (" + kExceptions[number] + ")";
  }
  return "software interrupt " + std::to_string(number) + " (int " + HexText(number) +
         "), which nothing handles in firmware";
}

}  // namespace

// One record per engine hook, kept in hooks_ so its address stays valid while the engine can call
// it. Code, port and memory hooks get it as user data and use only the std::function of their
// kind. The fault, interrupt, system call, block and debugger hooks get the Cpu instead, and their
// record only keeps the handle.
struct Cpu::Hook {
  Cpu* cpu = nullptr;
  uc_hook handle = 0;
  std::function<void(uint64_t)> code;
  std::function<uint32_t(uint16_t, int)> in;
  std::function<void(uint16_t, int, uint32_t)> out;
  std::function<void(uint64_t, int)> read;
  std::function<void(uint64_t, int, uint64_t)> write;
};

// Static entry points with the engine's C signatures; each one recovers its Hook or Cpu from the
// user pointer.
struct Callbacks {
  static void Code(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* hook = static_cast<Cpu::Hook*>(user);
    ProfileScope profile(ProfilePart::kCodeHooks);
    hook->cpu->Guard([&] { hook->code(address); });
  }
  // Marks the port hook running (restored afterwards: a nested run may hit port hooks of its own).
  struct PortScope {
    // Saves the outer access and records this one. out_site_, set by the watched OUT's code hook
    // just before, goes with an OUT and is then reset, so a later IN or an unwatched OUT cannot
    // inherit a stale site.
    PortScope(Cpu* cpu, bool out, uint32_t port, int size) : cpu(cpu), saved(cpu->port_) {
      cpu->port_ = {true, out, static_cast<uint16_t>(port), size, out ? cpu->out_site_ : 0};
      cpu->out_site_ = 0;
    }
    ~PortScope() { cpu->port_ = saved; }
    Cpu* cpu;
    Cpu::PortAccess saved;
  };
  static uint32_t In(uc_engine*, uint32_t port, int size, void* user) {
    auto* hook = static_cast<Cpu::Hook*>(user);
    // All-ones is returned when Guard skips the body or the body throws.
    uint32_t value = 0xFFFFFFFFu;
    PortScope scope(hook->cpu, false, port, size);
    ProfileScope profile(ProfilePart::kPortHooks);
    hook->cpu->Guard([&] { value = hook->in(static_cast<uint16_t>(port), size); });
    return value;
  }
  static void Out(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
    auto* hook = static_cast<Cpu::Hook*>(user);
    PortScope scope(hook->cpu, true, port, size);
    ProfileScope profile(ProfilePart::kPortHooks);
    hook->cpu->Guard([&] { hook->out(static_cast<uint16_t>(port), size, value); });
  }
  static void Memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value,
                     void* user) {
    auto* hook = static_cast<Cpu::Hook*>(user);
    ProfileScope profile(ProfilePart::kMemoryHooks);
    hook->cpu->Guard([&] {
      if (type == UC_MEM_READ) {
        hook->read(address, size);
      } else {
        hook->write(address, size, static_cast<uint64_t>(value));
      }
    });
  }
  static bool Invalid(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                      void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // Only write-protection faults can be dropped, and only while the run is not already stopping.
    if (type == UC_MEM_WRITE_PROT && cpu->fault_.empty() && !cpu->pending_) {
      for (const Cpu::DropRule& rule : cpu->dropped_writes_) {
        // Unsigned wrap turns this into one compare for first <= address <= last; the rule's last
        // address is inclusive.
        if (address - rule.first > rule.last - rule.first) continue;
        bool drop = false;
        // The first rule that covers the address and agrees to drop ends the search; a rule that
        // declines leaves the decision to later rules.
        cpu->Guard([&] { drop = rule.drop(address); });
        // The emulator then skips the store: memory it maps read-only discards writes.
        if (drop) return true;
      }
    }
    // Keeps only the first fault of a run. Returning false makes the engine stop with an error.
    if (cpu->fault_.empty()) {
      cpu->fault_ = std::string(AccessName(type)) + " at " + cpu->Locate(address) + " (" +
                    std::to_string(size) + " bytes)";
      // A fetch fails while the block is made, before it runs: the block before it came here.
      if (type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) {
        cpu->arrival_ = cpu->DescribeArrival();
      }
    }
    return false;
  }
  // Runs before every block executes: kept short. The budget, then the block rules of the range
  // the block lies in (one emulator hook for all of them: the emulator walks its hook list and
  // calls out once per hook and block).
  static void Block(uc_engine*, uint64_t address, uint32_t size, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // A return stub ends its call (or faults) before its instruction runs: nothing to count.
    if (address - cpu->stubs_first_ < cpu->stubs_end_ - cpu->stubs_first_) return;
    // A direct-mapped cache slot. When the address or size differ, for example because rewritten
    // code now forms a block of another length, InstructionsIn recounts.
    Cpu::BlockLength& entry = cpu->block_lengths_[Cpu::BlockSlot(address)];
    if (entry.address != address || entry.size != size) cpu->InstructionsIn(address, size);
    cpu->executed_ += entry.instructions;  // InstructionsIn filled the slot
    // OverBudget only records the fault and stops the engine; the check below then sees the fault.
    if (cpu->executed_ > cpu->limit_) cpu->OverBudget();
    // A block already checked under the current block_check_state_ skips its rules. Any other
    // state value makes each block check again.
    if (entry.checked != cpu->block_check_state_) {
      if (cpu->pending_ || !cpu->fault_.empty()) return;  // over budget
      // The rules see every page the block enters: its first, and each it runs on into.
      for (uint64_t at = address; at - address < size; at = (at | (kPageSize - 1)) + 1) {
        for (const Cpu::BlockRule& rule : cpu->block_rules_) {
          // Inclusive range, with the same wrap test as above.
          if (at - rule.first > rule.last - rule.first) continue;
          ProfileScope profile(ProfilePart::kCodeHooks);
          cpu->Guard([&] { rule.hook(at); });
        }
        if (cpu->pending_ || !cpu->fault_.empty()) {
          cpu->arrival_ = at == address ? cpu->DescribeArrival()
                                        : "run on into from the block at " + cpu->Locate(address);
          return;
        }
      }
      // Marked only after every page passed, so a block stopped by a rule is checked again when it
      // is next entered.
      entry.checked = cpu->block_check_state_;
    }
    // A block stopped by the budget or a fault does not run.
    if (cpu->block_observer_ && !cpu->pending_ && cpu->fault_.empty()) {
      cpu->block_observer_->BlockRuns(address, size);
    }
    // ServiceScope reads previous_block_ as the block that jumped to a service, and
    // DescribeArrival names block_.
    cpu->previous_block_ = cpu->block_;
    cpu->block_ = address;
  }
  static void DebugCode(uc_engine*, uint64_t address, uint32_t, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    cpu->Guard([&] { cpu->debugger_->BeforeInstruction(*cpu, address); });
  }
  static void DebugAccess(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                          void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    cpu->Guard([&] { cpu->debugger_->OnAccess(*cpu, address, size, type == UC_MEM_WRITE); });
  }
  // SYSCALL and SYSENTER enter an operating system, which firmware has none of: the emulator would
  // run them as no-ops.
  static void SystemCall(uc_engine*, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // Any fault already recorded is kept.
    if (!cpu->fault_.empty() || cpu->pending_) return;
    // Pins the report to this instruction rather than to wherever the engine's RIP ends up after
    // the stop.
    cpu->fault_pc_ = cpu->Get(Reg::kRip);
    cpu->Fault("a system call instruction, which enters an operating system: firmware has none "
               "to call");
  }
  static void Interrupt(uc_engine* uc, uint32_t number, void* user) {
    auto* cpu = static_cast<Cpu*>(user);
    // Keeps the first fault, but the engine is stopped in every case.
    if (cpu->fault_.empty()) cpu->fault_ = InterruptWords(number);
    uc_emu_stop(uc);
  }
};

template <typename Body>
void Cpu::Guard(Body&& body) {
  // Once the run is stopping, later hook bodies do nothing, so only the first exception is kept.
  if (pending_ || !fault_.empty()) return;  // the run is already stopping
  try {
    body();
  } catch (...) {
    // Stored rather than thrown; Run rethrows it after uc_emu_start has returned.
    pending_ = std::current_exception();
    uc_emu_stop(uc_);
  }
}

Cpu::Cpu(Mode mode) : mode_(mode), block_lengths_(new BlockLength[kBlockCacheSize]) {
  uc_err error = uc_open(UC_ARCH_X86, mode == Mode::kX64 ? UC_MODE_64 : UC_MODE_32, &uc_);
  if (error != UC_ERR_OK) {
    throw std::runtime_error(std::string("cannot start the CPU emulator: ") + uc_strerror(error));
  }
  csh disassembler = 0;
  if (cs_open(CS_ARCH_X86, mode == Mode::kX64 ? CS_MODE_64 : CS_MODE_32, &disassembler) !=
      CS_ERR_OK) {
    // The destructor does not run when a constructor throws, so the engine is closed here.
    uc_close(uc_);
    throw std::runtime_error("cannot start the disassembler");
  }
  disassembler_ = disassembler;
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  // A range of 1 to 0 (begin above end) makes a Unicorn hook cover all addresses. This form recurs
  // for the global hooks below.
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_MEM_INVALID,
                    reinterpret_cast<void*>(&Callbacks::Invalid), this, 1, 0),
        "fault hook");
  hooks_.push_back(std::move(hook));
  hook = std::make_unique<Hook>();
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_INTR,
                    reinterpret_cast<void*>(&Callbacks::Interrupt), this, 1, 0),
        "interrupt hook");
  hooks_.push_back(std::move(hook));
  for (int instruction : {UC_X86_INS_SYSCALL, UC_X86_INS_SYSENTER}) {
    hook = std::make_unique<Hook>();
    Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_INSN,
                      reinterpret_cast<void*>(&Callbacks::SystemCall), this, 1, 0, instruction),
          "system call hook");
    hooks_.push_back(std::move(hook));
  }
  hook = std::make_unique<Hook>();
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Callbacks::Block),
                    this, 1, 0),
        "block hook");
  hooks_.push_back(std::move(hook));
  // A snapshot of the registers as the engine starts, which ResetRegisters restores.
  Check(uc_context_alloc(uc_, &fresh_registers_), "register state");
  Check(uc_context_save(uc_, fresh_registers_), "register state");
}

Cpu::~Cpu() {
  if (fresh_registers_ != nullptr) uc_context_free(fresh_registers_);
  if (uc_ != nullptr) uc_close(uc_);
  csh disassembler = disassembler_;
  // disassembler_ is stored as size_t; cs_close needs a csh lvalue, which it clears.
  cs_close(&disassembler);
}

void Cpu::Check(int error, const char* what) {
  if (error != UC_ERR_OK) {
    throw std::runtime_error(std::string("CPU emulator: ") + what + ": " +
                             uc_strerror(static_cast<uc_err>(error)));
  }
}

// The engine uses `host` in place, so that memory must outlive the mapping.
void Cpu::MapHost(uint64_t address, uint64_t size, void* host, uint32_t permissions) {
  Check(uc_mem_map_ptr(uc_, address, size, UcPermissions(permissions), host),
        ("mapping host memory at " + HexText(address)).c_str());
}

void Cpu::Map(uint64_t address, uint64_t size, uint32_t permissions) {
  Check(uc_mem_map(uc_, address, size, UcPermissions(permissions)),
        ("mapping memory at " + HexText(address)).c_str());
}

void Cpu::Protect(uint64_t address, uint64_t size, uint32_t permissions) {
  Check(uc_mem_protect(uc_, address, size, UcPermissions(permissions)), "changing protection");
}

// Failure is returned as false instead of thrown. Callers below read byte by byte to gather as
// many bytes as are mapped.
bool Cpu::Read(uint64_t address, void* out, size_t size) {
  return uc_mem_read(uc_, address, out, size) == UC_ERR_OK;
}

bool Cpu::Write(uint64_t address, const void* data, size_t size) {
  return uc_mem_write(uc_, address, data, size) == UC_ERR_OK;
}

uint64_t Cpu::ReadWord(uint64_t address) {
  uint64_t value = 0;
  // A failed read yields 0.
  Read(address, &value, mode_ == Mode::kX64 ? 8 : 4);
  return value;
}

void Cpu::DropCode(uint64_t first, uint64_t last) {
  // `last` is inclusive and the engine's end exclusive, hence last + 1. The cached instruction
  // counts of every block overlapping [first, last] are dropped too, from the slots and from the
  // evicted set, so rewritten code is counted afresh.
  uc_ctl_remove_cache(uc_, first, last + 1);
  auto overlaps = [&](const BlockLength& entry) {
    return entry.address <= last && entry.address + entry.size > first;
  };
  for (size_t i = 0; i < kBlockCacheSize; i++) {
    if (overlaps(block_lengths_[i])) block_lengths_[i] = BlockLength{};
  }
  std::erase_if(evicted_lengths_, [&](const auto& known) { return overlaps(known.second); });
}

void Cpu::ResetRegisters() {
  Check(uc_context_restore(uc_, fresh_registers_), "register state");
}

uint64_t Cpu::Get(Reg reg) {
  uint64_t value = 0;
  uc_reg_read(uc_, UcRegister(mode_, reg), &value);
  // In IA32 the upper half is cut, so callers always see 32-bit values.
  if (mode_ == Mode::kIa32) value &= 0xFFFFFFFFu;
  return value;
}

void Cpu::Set(Reg reg, uint64_t value) { uc_reg_write(uc_, UcRegister(mode_, reg), &value); }

uint64_t Cpu::ResumeAddress() {
  // During a port hook, RIP may not point past the IN or OUT; the resume address is derived from
  // the watched instruction instead.
  return port_.active ? PortResumeAddress() : Get(Reg::kRip);
}

namespace {

// The port instruction `bytes` holds, if it is one: direction, width, and whether the port is
// the immediate byte (else DX).
struct PortInstruction {
  bool is_port = false;
  bool out = false;
  int size = 0;
  bool immediate = false;
  uint8_t port = 0;
};

// Skips the legacy prefixes (and REX bytes in X64), noting only 0x66, then reads the opcode.
// Example: 66 EF is OUT DX, AX, giving size 2 with the port in DX; E6 followed by a byte is OUT to
// that immediate port with size 1.
PortInstruction DecodePortInstruction(Cpu::Mode mode, const uint8_t* bytes, size_t length) {
  PortInstruction insn;
  bool operand16 = false;
  size_t i = 0;
  for (; i < length; i++) {
    const uint8_t b = bytes[i];
    if (b == 0x66) {
      operand16 = true;
    } else if (b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E ||
               b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 ||
               (mode == Cpu::Mode::kX64 && b >= 0x40 && b <= 0x4F)) {
      continue;
    } else {
      break;
    }
  }
  // Every byte was a prefix: not a port instruction.
  if (i >= length) return insn;
  const uint8_t op = bytes[i];
  const int wide = operand16 ? 2 : 4;
  switch (op) {
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:
      // The immediate form needs its port byte within `length`.
      if (i + 1 >= length) return insn;
      // Odd opcodes are the wide forms (2 or 4 bytes by the 0x66 prefix); even ones move a byte.
      // The upper two of each group of four are OUT forms.
      insn = {true, op >= 0xE6, (op & 1) ? wide : 1, true, bytes[i + 1]};
      break;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:
      insn = {true, op >= 0xEE, (op & 1) ? wide : 1, false, 0};
      break;
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:  // INS / OUTS
      insn = {true, op >= 0x6E, (op & 1) ? wide : 1, false, 0};
      break;
    default:
      break;
  }
  return insn;
}

}  // namespace

// Disassembles linearly from `base`, stepping over bytes that do not decode so the walk can fall
// back into step. watched_ stays sorted and free of duplicates, so watching the same code twice
// adds no second hook.
void Cpu::WatchPortWrites(uint64_t base, const uint8_t* code, size_t length) {
  csh handle = static_cast<csh>(disassembler_);
  cs_insn* insn = cs_malloc(handle);
  const uint8_t* at = code;
  size_t left = length;
  uint64_t address = base;
  while (left > 0) {
    if (!cs_disasm_iter(handle, &at, &left, &address, insn)) {
      at++;  // not an instruction: go on from the next byte
      left--;
      address++;
      continue;
    }
    PortInstruction port = DecodePortInstruction(mode_, insn->bytes, insn->size);
    if (!port.is_port || !port.out) continue;
    const uint64_t site = insn->address;
    auto it = std::lower_bound(watched_.begin(), watched_.end(), site);
    if (it != watched_.end() && *it == site) continue;
    watched_.insert(it, site);
    // The code hook runs before the OUT executes, so out_site_ holds its address when
    // Callbacks::Out enters PortScope.
    OnCode(site, site, [this](uint64_t where) { out_site_ = where; });
  }
  cs_free(insn, 1);
}

uint64_t Cpu::PortResumeAddress() {
  const std::string what = std::string(port_.out ? "OUT to" : "IN from") + " port " +
                           HexText(port_.port);
  // A site of 0 means the access did not come from a watched OUT: an IN, or an OUT at an address
  // never watched.
  if (port_.site == 0) {
    throw EmulationFault("a call into guest code from an " + what +
                         " that is not a watched OUT instruction: where the interrupted code "
                         "goes on is unknown");
  }
  uint8_t bytes[15];
  size_t length = 0;
  while (length < sizeof(bytes) && Read(port_.site + length, &bytes[length], 1)) length++;
  csh handle = static_cast<csh>(disassembler_);
  cs_insn* insn = nullptr;
  const size_t count = cs_disasm(handle, bytes, length, port_.site, 1, &insn);
  const size_t size = count == 1 ? insn->size : 0;
  PortInstruction port =
      count == 1 ? DecodePortInstruction(mode_, insn->bytes, insn->size) : PortInstruction{};
  if (insn != nullptr) cs_free(insn, count);
  // The code may have changed since it was watched, so the site must still hold an OUT of the same
  // width and, in the immediate form, the same port. Example: E6 plus a port byte at 0x1000 is two
  // bytes long, so the run resumes at 0x1002.
  if (!port.is_port || !port.out || port.size != port_.size ||
      (port.immediate && port.port != port_.port)) {
    throw EmulationFault("the " + what + " does not match the instruction at " +
                         Locate(port_.site) + ": where the interrupted code goes on is unknown");
  }
  return port_.site + size;
}

void Cpu::GetXmm(int index, uint8_t (&bytes)[16]) {
  uc_reg_read(uc_, UC_X86_REG_XMM0 + index, bytes);
}

void Cpu::SetXmm(int index, const uint8_t (&bytes)[16]) {
  uc_reg_write(uc_, UC_X86_REG_XMM0 + index, bytes);
}

// Each call adds its own engine hook; `first` and `last` are inclusive addresses.
void Cpu::OnCode(uint64_t first, uint64_t last, std::function<void(uint64_t)> body) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->code = std::move(body);
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Callbacks::Code),
                    hook.get(), first, last),
        "code hook");
  hooks_.push_back(std::move(hook));
}

// Block rules are not engine hooks: the single block hook walks all of them (see
// Callbacks::Block).
void Cpu::OnBlock(uint64_t first, uint64_t last, std::function<void(uint64_t)> body) {
  block_rules_.push_back({first, last, std::move(body)});
}

// Covers IN instructions at any address.
void Cpu::OnPortIn(std::function<uint32_t(uint16_t, int)> body) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->in = std::move(body);
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_INSN, reinterpret_cast<void*>(&Callbacks::In),
                    hook.get(), 1, 0, UC_X86_INS_IN),
        "IN hook");
  hooks_.push_back(std::move(hook));
}

void Cpu::OnPortOut(std::function<void(uint16_t, int, uint32_t)> body) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->out = std::move(body);
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_INSN, reinterpret_cast<void*>(&Callbacks::Out),
                    hook.get(), 1, 0, UC_X86_INS_OUT),
        "OUT hook");
  hooks_.push_back(std::move(hook));
}

void Cpu::OnMemRead(uint64_t first, uint64_t last, std::function<void(uint64_t, int)> body) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->read = std::move(body);
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_MEM_READ,
                    reinterpret_cast<void*>(&Callbacks::Memory), hook.get(), first, last),
        "memory read hook");
  hooks_.push_back(std::move(hook));
}

void Cpu::OnMemWrite(uint64_t first, uint64_t last,
                     std::function<void(uint64_t, int, uint64_t)> body) {
  auto hook = std::make_unique<Hook>();
  hook->cpu = this;
  hook->write = std::move(body);
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(&Callbacks::Memory), hook.get(), first, last),
        "memory write hook");
  hooks_.push_back(std::move(hook));
}

// Consulted only from Callbacks::Invalid, for writes to read-only memory within [first, last].
void Cpu::DropReadOnlyWrites(uint64_t first, uint64_t last,
                             std::function<bool(uint64_t)> drop) {
  dropped_writes_.push_back(DropRule{first, last, std::move(drop)});
}

std::string Cpu::Locate(uint64_t address) const {
  std::string place = locator_ ? locator_(address) : "";
  return place.empty() ? HexText(address) : HexText(address) + " (" + place + ")";
}

std::string Cpu::Describe(uint64_t pc) {
  std::string text = "at " + Locate(pc);
  uint8_t bytes[15];
  size_t length = 0;
  while (length < sizeof(bytes) && Read(pc + length, &bytes[length], 1)) length++;
  // Nothing readable at pc: only the place is given.
  if (length == 0) return text;
  text += ", instruction bytes";
  for (size_t i = 0; i < length; i++) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), " %02X", bytes[i]);
    text += hex;
  }
  const std::string instruction = Disassemble(disassembler_, pc, bytes, length);
  return instruction.empty() ? text : text + " (" + instruction + ")";
}

uint64_t Cpu::CallBefore(uint64_t return_address, std::string* instruction) {
  // The call ends at the return address: the first of its possible lengths (2 to 7 bytes) that
  // decodes as a call ending exactly there.
  for (uint64_t length = 2; length <= 7 && length <= return_address; length++) {
    uint8_t bytes[7];
    if (!Read(return_address - length, bytes, length)) continue;
    size_t decoded = 0;
    std::string text = Disassemble(disassembler_, return_address - length, bytes, length, &decoded);
    // decoded == length means the single instruction uses every byte, so it ends exactly at the
    // return address. rfind(..., 0) == 0 is a prefix test.
    if (decoded == length && text.rfind("call", 0) == 0) {
      *instruction = std::move(text);
      return return_address - length;
    }
  }
  // 0 means no call was found; callers treat 0 as none.
  return 0;
}

std::string Cpu::DescribeCaller(uint64_t return_address, uint64_t caller_block) {
  std::string instruction;
  if (const uint64_t call = CallBefore(return_address, &instruction); call != 0) {
    return "from " + Locate(call) + " (" + instruction + ")";
  }
  // A tail call (or a forged return address): the block that jumped to the service made the call.
  std::string text = "from " + Locate(return_address) + " (the return address)";
  // A caller_block of 0 means no block is known.
  if (caller_block != 0) text += ", jumped to from " + DescribeEnd(caller_block);
  return text + ", in the call into " + Locate(entry_);
}

std::string Cpu::DescribeArrival() {
  // block_ stays 0 until the first block of this run has run.
  if (block_ == 0) return "entered by the core's call into " + Locate(entry_);
  return "reached from " + DescribeEnd(block_);
}

std::string Cpu::DescribeEnd(uint64_t block) {
  // Only sizes the budget cache or evicted set still holds are known; otherwise only the place is
  // named.
  const uint32_t size = BlockSize(block);
  std::vector<uint8_t> bytes(size);
  if (size == 0 || !Read(block, bytes.data(), size)) return Locate(block);
  // Its last instruction is what left it.
  csh handle = static_cast<csh>(disassembler_);
  cs_insn* insn = cs_malloc(handle);
  const uint8_t* code = bytes.data();
  size_t left = size;
  uint64_t pc = block;
  uint64_t last = block;
  std::string text;
  // Walks to the last instruction that decodes. If none decodes, `last` stays at the block and no
  // text is added.
  while (left != 0 && cs_disasm_iter(handle, &code, &left, &pc, insn)) {
    last = insn->address;
    text = std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str;
  }
  cs_free(insn, 1);
  return Locate(last) + (text.empty() ? "" : " (" + text + ")");
}

uint32_t Cpu::BlockSize(uint64_t block) const {
  // As the budget remembered it (a block that ran was counted).
  if (const BlockLength& entry = block_lengths_[BlockSlot(block)]; entry.address == block) {
    return entry.size;
  }
  auto known = evicted_lengths_.find(block);
  return known != evicted_lengths_.end() ? known->second.size : 0;
}

std::string Cpu::PlaceOf(uint64_t address) const {
  const std::string place = locator_ ? locator_(address) : "";
  return place.empty() ? HexText(address) : place;
}

Cpu::AccessSite Cpu::SiteOfAccess() {
  // No run is in progress: the site is empty.
  if (depth_ == 0) return {};
  // A service scope is open, so the core, not guest code, made the access.
  if (service_return_ != 0) {
    // The core works for the call: the site is the call instruction.
    std::string call;
    if (const uint64_t site = CallBefore(service_return_, &call); site != 0) {
      return {PlaceOf(site), call + ", into the core, which made the access"};
    }
    return {PlaceOf(service_return_),
            "the return address of a call into the core, which made "
            "the access"};
  }
  if (port_.active) return PortSite();
  const uint64_t pc = Get(Reg::kRip);
  return {PlaceOf(pc), InstructionAt(pc)};
}

std::string Cpu::InstructionAt(uint64_t pc) {
  uint8_t bytes[15];
  size_t length = 0;
  while (length < sizeof(bytes) && Read(pc + length, &bytes[length], 1)) length++;
  return Disassemble(disassembler_, pc, bytes, length);
}

Cpu::AccessSite Cpu::PortSite() {
  const std::string direction = port_.out ? "OUT" : "IN";
  // A watched OUT already knows its site.
  if (port_.out && port_.site != 0) return {PlaceOf(port_.site), InstructionAt(port_.site)};
  // The emulator's RIP is not synchronised for port instructions: the one that ran is the one of
  // the running block that fits the access (its direction, width and port, by its immediate byte
  // or by DX as it is now). RIP lies at or before it when it lies in the block (it is synchronised
  // at loads and stores).
  const uint32_t size = BlockSize(block_);
  std::vector<uint8_t> code(size);
  if (block_ == 0 || size == 0 || !Read(block_, code.data(), size)) {
    return {block_ != 0 ? PlaceOf(block_) : "", direction + " from the block at this place"};
  }
  const uint64_t rip = Get(Reg::kRip);
  // A RIP inside the block narrows the search to instructions at or after it.
  const uint64_t from = rip >= block_ && rip - block_ < size ? rip : block_;
  const uint16_t dx = static_cast<uint16_t>(Get(Reg::kRdx));
  std::vector<std::pair<uint64_t, std::string>> fits;
  csh handle = static_cast<csh>(disassembler_);
  cs_insn* insn = cs_malloc(handle);
  const uint8_t* at = code.data();
  size_t left = size;
  uint64_t pc = block_;
  while (left != 0 && cs_disasm_iter(handle, &at, &left, &pc, insn)) {
    const PortInstruction port = DecodePortInstruction(mode_, insn->bytes, insn->size);
    if (insn->address < from || !port.is_port || port.out != port_.out || port.size != port_.size ||
        (port.immediate ? port.port : dx) != port_.port) {
      continue;
    }
    fits.push_back(
        {insn->address, std::string(insn->mnemonic) + (insn->op_str[0] ? " " : "") + insn->op_str});
  }
  cs_free(insn, 1);
  // One fit names the instruction, none names only the block, and several name the first with
  // their count.
  if (fits.size() == 1) return {PlaceOf(fits[0].first), fits[0].second};
  if (fits.empty()) return {PlaceOf(block_), direction + " from the block at this place"};
  return {PlaceOf(fits[0].first), fits[0].second + " (the first of " + std::to_string(fits.size()) +
                                      " instructions of its block that fit the access)"};
}

// Records a service's return address and the block that jumped to it while the service runs, so
// accesses and faults name the guest call. The destructor restores the outer scope's values.
Cpu::ServiceScope::ServiceScope(Cpu& cpu, uint64_t return_address)
    : cpu_(cpu),
      saved_(cpu.service_return_),
      saved_block_(cpu.service_block_),
      exceptions_(std::uncaught_exceptions()) {
  cpu_.service_return_ = return_address;
  cpu_.service_block_ = cpu.previous_block_;  // the block that jumped to the service's entry
}

Cpu::ServiceScope::~ServiceScope() {
  // Left by an exception, the call stays recorded for Run() to name; the run ends with it.
  if (std::uncaught_exceptions() == exceptions_) {
    cpu_.service_return_ = saved_;
    cpu_.service_block_ = saved_block_;
  }
}

uint32_t Cpu::InstructionsIn(uint64_t address, uint32_t size) {
  BlockLength& entry = block_lengths_[BlockSlot(address)];
  // Two blocks that share a slot take turns in it: the one pushed out is kept aside, so each is
  // decoded once (the set aside is bounded: past its limit it starts afresh).
  if (entry.address != ~uint64_t{0}) {
    // Clearing the whole set bounds its memory, at the cost of decoding evicted blocks again.
    if (evicted_lengths_.size() >= kMaxEvictedLengths) evicted_lengths_.clear();
    evicted_lengths_[entry.address] = entry;
  }
  auto known = evicted_lengths_.find(address);
  // Sizes must match: the same address with another length (rewritten code) is decoded anew.
  if (known != evicted_lengths_.end() && known->second.size == size) {
    entry = known->second;
    return entry.instructions;
  }
  std::vector<uint8_t> bytes(size);
  uint32_t count = 0;
  // Unreadable bytes give a count of 0, which is raised to 1 below.
  if (size != 0 && Read(address, bytes.data(), size)) {
    cs_insn* insn = cs_malloc(disassembler_);
    const uint8_t* code = bytes.data();
    size_t left = size;
    uint64_t pc = address;
    while (left != 0 && cs_disasm_iter(disassembler_, &code, &left, &pc, insn)) count++;
    cs_free(insn, 1);
  }
  if (count == 0) count = 1;  // bytes the disassembler rejects: at least the one that faults
  // The slot now holds this block; its previous occupant was moved to evicted_lengths_ above.
  entry = BlockLength{address, size, count};
  return count;
}

// Host work done for a call counts against the same budget, but only within a run. Unlike the
// block hook, this throws; a throw inside a hook body is caught by Guard.
void Cpu::Charge(uint64_t instructions, const char* what) {
  if (depth_ == 0) return;
  executed_ += instructions;
  if (executed_ <= limit_) return;
  throw EmulationFault(OverBudgetText() + ", the host's work for it counted (" + what + ")");
}

std::string Cpu::OverBudgetText() {
  // executed_ above the call's own budget names the call. Otherwise the limit came from the boot
  // budget's remainder.
  if (executed_ > budget_) {
    return "the call into " + Locate(outermost_entry_) + " ran past its instruction budget of " +
           std::to_string(budget_) + (budget_ == 1 ? " instruction" : " instructions");
  }
  const BootBudget* boot = ActiveBootBudget();
  return "the boot's instruction budget of " + std::to_string(boot ? boot->limit : limit_) +
         " instructions (" + std::to_string(kBootBudgetCalls) +
         " calls' budgets) was spent, in the call into " + Locate(outermost_entry_);
}

void Cpu::OverBudget() {
  // Already stopping: the first reason is kept.
  if (pending_ || !fault_.empty()) return;  // already stopping
  Fault(OverBudgetText());
}

void Cpu::Fault(const std::string& what) {
  // Only the first fault's text is kept, but the engine is stopped on every call.
  if (fault_.empty()) fault_ = what;
  uc_emu_stop(uc_);
}

// Adds where the exception happened to its message, once. Located faults and exceptions not
// derived from std::exception pass unchanged; others become a located EmulationFault, placed at
// the service call when one was open and at RIP otherwise.
std::exception_ptr Cpu::Located(std::exception_ptr pending, uint64_t service_return,
                                uint64_t service_block) {
  std::string what;
  try {
    std::rethrow_exception(pending);
  } catch (const EmulationFault& fault) {
    if (fault.located()) return pending;
    what = fault.what();
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
    return pending;
  }
  const std::string place = service_return != 0
                                ? "in a service called " + DescribeCaller(service_return, service_block)
                                : Describe(Get(Reg::kRip));
  return std::make_exception_ptr(EmulationFault(what + "; " + place, true));
}

void Cpu::AttachDebugger(CpuDebugger* debugger) {
  // Only one debugger per Cpu; its hooks are never removed here.
  if (debugger_ != nullptr) throw std::logic_error("a debugger is attached already");
  debugger_ = debugger;
  auto hook = std::make_unique<Hook>();
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_CODE, reinterpret_cast<void*>(&Callbacks::DebugCode),
                    this, 1, 0),
        "debugger code hook");
  hooks_.push_back(std::move(hook));
  hook = std::make_unique<Hook>();
  Check(uc_hook_add(uc_, &hook->handle, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                    reinterpret_cast<void*>(&Callbacks::DebugAccess), this, 1, 0),
        "debugger memory hook");
  hooks_.push_back(std::move(hook));
}

void Cpu::SetReturnStubs(uint64_t first, uint64_t end) {
  // stubs_first_ == stubs_end_ means unset, so a Cpu takes one stub range.
  if (stubs_end_ != stubs_first_) throw std::logic_error("return stubs set twice");
  stubs_first_ = first;
  stubs_end_ = end;
  // Reaching the stub the running call returns to ends the call cleanly; reaching any other stub
  // is a fault.
  OnCode(first, end, [this](uint64_t address) {
    if (address == return_to_) {
      returned_ = true;
      uc_emu_stop(uc_);
    } else if (return_to_ == 0) {
      Fault("execution reached " + Locate(address) + ", which ends no call");
    } else {
      Fault("execution reached " + Locate(address) + ", which is not where the running call " +
            "returns (" + Locate(return_to_) + ")");
    }
  });
}

void Cpu::Run(uint64_t start, uint64_t until) {
  // Bounds the nesting of runs through services.
  if (depth_ >= kMaxDepth) {
    throw EmulationFault("calls into images nested deeper than " + std::to_string(kMaxDepth) +
                         " levels, entering " + Locate(start));
  }
  HostWorkMeter* const outer_meter = ActiveHostWorkMeter();
  // Only the outermost run takes a limit from, and charges, the boot budget; nested runs add to
  // the same executed_.
  BootBudget* const boot = depth_ == 0 ? ActiveBootBudget() : nullptr;
  if (depth_ == 0) {
    executed_ = 0;
    // Example: budget_ 1,000,000 with 300,000 left in the boot gives limit_ 300,000. Running past
    // it leaves executed_ within budget_, so OverBudgetText names the boot's budget.
    limit_ = boot ? std::min(budget_, boot->left()) : budget_;
    outermost_entry_ = start;
    // Host work during this run is charged to this Cpu through Charge.
    ActiveHostWorkMeter() = this;
  } else {
    Charge(kNestedCallCost, "a call into an image nested in another");
  }
  // The service this run may be called from belongs to the run outside it.
  const uint64_t outer_service = service_return_;
  const uint64_t outer_service_block = service_block_;
  const PortAccess outer_port = port_;
  port_ = {};
  const uint64_t outer_entry = entry_;
  const uint64_t outer_block = block_;
  const uint64_t outer_previous_block = previous_block_;
  // This run starts with none of the outer run's context, so its faults and sites name only its
  // own code.
  service_return_ = 0;
  service_block_ = 0;
  entry_ = start;
  block_ = 0;
  previous_block_ = 0;
  const uint64_t outer_return = return_to_;
  // For a return to a stub, the engine runs up to stubs_end_ and the stub's code hook stops it;
  // returned_ tells a proper return from other stops.
  const bool to_stub = until >= stubs_first_ && until < stubs_end_;
  return_to_ = to_stub ? until : 0;
  returned_ = false;
  depth_++;
  uc_err error;
  {
    ProfileScope profile(ProfilePart::kGuest);
    // Timeout 0 and count 0 put no limit on the run but the budget.
    error = uc_emu_start(uc_, start, to_stub ? stubs_end_ : until, 0, 0);
  }
  depth_--;
  ActiveHostWorkMeter() = outer_meter;
  // The boot budget is charged with everything this run executed, nested calls included.
  if (boot) boot->spent += executed_;
  block_ = outer_block;
  previous_block_ = outer_previous_block;
  // The engine stopped cleanly without the stub hook firing: it reached stubs_end_ or stopped
  // after a HLT.
  if (to_stub && !returned_ && error == UC_ERR_OK && fault_.empty() && !pending_) {
    // The emulator ends a run at HLT as if it returned; the processor would halt there for good.
    uint8_t before = 0;
    const uint64_t pc = Get(Reg::kRip);
    // 0xF4 is HLT. The engine stops past it, so the byte before RIP is checked.
    if (pc != stubs_end_ && pc > 0 && Read(pc - 1, &before, 1) && before == 0xF4) {
      fault_pc_ = pc - 1;
      fault_ = "hlt: the processor halts there and the call never returns";
    } else {
      fault_ = "execution reached " + Locate(stubs_end_) + ", which ends no call";
    }
  }
  return_to_ = outer_return;
  returned_ = false;
  // Taken before restoring, because Located must name the service that was open when this run
  // failed.
  const uint64_t service_return = service_return_;
  const uint64_t service_block = service_block_;
  service_return_ = outer_service;
  service_block_ = outer_service_block;
  port_ = outer_port;
  if (pending_) {
    // Named inside this run.
    std::exception_ptr pending = Located(pending_, service_return, service_block);
    entry_ = outer_entry;
    pending_ = nullptr;
    // The fault state is cleared so an outer run does not see this run's fault.
    fault_.clear();
    arrival_.clear();
    fault_pc_ = 0;
    std::rethrow_exception(pending);
  }
  entry_ = outer_entry;
  if (error != UC_ERR_OK || !fault_.empty()) {
    // fault_pc_ pins faults whose instruction RIP no longer shows (system calls, HLT); otherwise
    // RIP is used.
    const uint64_t pc = fault_pc_ != 0 ? fault_pc_ : Get(Reg::kRip);
    std::string what = fault_.empty() ? ErrorWords(error) : fault_;
    const std::string arrival = arrival_.empty() ? "" : "; " + arrival_;
    fault_.clear();
    fault_pc_ = 0;
    arrival_.clear();
    // Thrown as located, so Located in an outer run passes it on unchanged.
    throw EmulationFault(what + "; " + Describe(pc) + arrival, true);
  }
}

}  // namespace sim::emu
