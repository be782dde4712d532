/*
 * Runs the IA32 PEI image under emulation and serves the PEI core's memory interface for it. The
 * constructor maps flash, a host-backed PEI memory region and one page of `ret` stubs into the
 * CPU, then calls Attach, which rebases the image into flash and binds the bus to a machine.
 * Detach unbinds the bus and zeroes memory, so the runner can be parked and attached again for a
 * later boot. A guest call to a stub lands in OnStub, which reads the caller's stack words and
 * routes them to PeiCore. Call goes the other way: it pushes arguments and a return stub, then
 * runs guest code.
 */
#include "sim/emu/pei_image_memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/emu/calling_convention.h"
#include "sim/emu/linker_map.h"
#include "sim/emu/reuse.h"
#include "sim/emu/sha256.h"
#include "sim/emu/touched_pages.h"
#include "sim/pei/pei_core.h"

namespace sim::emu {
namespace {

// Each service owns 4 bytes of the stub page, so service n's entry is kPeiStubBase + 4n. OnStub
// treats any other byte below the return stubs as a bad jump.
constexpr uint32_t kStubSpacing = 4;
// The stub page is split here: the lower 0x800 bytes are service entries watched by OnStub, and
// the upper 0x800 bytes are return addresses that Call pushes.
constexpr uint32_t kReturnStubs = kPeiStubBase + 0x800;  // one byte per nesting level
constexpr uint32_t kStackTop = kPeiRamBase + kPeiRamSize;
// The stack takes the top kPeiStackSize bytes of PEI memory, and Allocate refuses anything past
// kHeapLimit, so allocations never reach the stack.
constexpr uint32_t kHeapLimit = kStackTop - kPeiStackSize;

}  // namespace

PeiImageMemory::PeiImageMemory(Machine& machine, const std::string& path)
    : cpu_(Cpu::Mode::kIa32), bus_(cpu_, machine) {
  // A parked runner holds the same fixed guest addresses, so it is dropped before this one maps
  // them.
  Reused<PeiImageMemory>::Discard();
  // The mapping is private and anonymous, which is what ZeroTouchedPages requires when Detach
  // clears it.
  void* ram = mmap(nullptr, kPeiRamSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ram == MAP_FAILED) throw ReservationError(kPeiRamSize, "PEI's memory");
  ram_ = static_cast<uint8_t*>(ram);
  cpu_.Map(kPeiFlashBase, kPeiFlashSize, kRead | kExecute);
  cpu_.MapHost(kPeiRamBase, kPeiRamSize, ram_, kRead | kWrite);
  cpu_.Map(kPeiStubBase, 0x1000, kRead | kExecute);
  // Once OnStub has set EAX, the guest executes this `ret` byte, which pops the caller's return
  // address and hands it the service's result.
  std::vector<uint8_t> stubs(0x1000, 0xC3);  // ret
  cpu_.Write(kPeiStubBase, stubs.data(), stubs.size());
  // Every byte before the return stubs is watched: only a service's entry may be called.
  cpu_.OnCode(kPeiStubBase, kReturnStubs - 1, [this](uint64_t address) { OnStub(address); });
  cpu_.SetReturnStubs(kReturnStubs, kPeiStubBase + 0xFFF);
  cpu_.SetLocator([this](uint64_t address) { return Locate(address); });
  // The destructor does not run for an object whose constructor throws, so the RAM mapping is
  // released here before the exception goes on.
  try {
    Attach(machine, path);
  } catch (...) {
    munmap(ram_, kPeiRamSize);
    throw;
  }
}

PeiImageMemory::~PeiImageMemory() {
  // Skipped when the runner is already detached for parking, so the bus is not unbound twice.
  if (attached_) Detach();
  munmap(ram_, kPeiRamSize);
}

void PeiImageMemory::Attach(Machine& machine, const std::string& path) {
  std::string map = path;
  // The linker map is looked for beside the image, with .efi swapped for .map. A path that does
  // not end in .efi serves as its own map path.
  if (map.size() > 4 && map.compare(map.size() - 4, 4, ".efi") == 0)
    map.replace(map.size() - 4, 4, ".map");
  const FileIdentity file = IdentityOf(path);
  const FileIdentity map_file = IdentityOf(map);
  // Reading, rebasing and writing flash are skipped only when the image exists and the image file,
  // map file and path all match the last successful Attach.
  if (!(file.exists && file == flashed_ && map_file == flashed_map_ && path == flashed_path_)) {
    // Cleared first, so that if any step below throws, a later Attach cannot mistake partly
    // written flash for current.
    flashed_ = {};
    PeImage pe = PeImage::Read(path, PeMachine::kIa32);
    if (pe.file().size() > kPeiFlashSize) throw PeError(path + ": larger than its flash region");
    // The image is rebased to the flash base because it executes in place there, so the file
    // itself is the memory image.
    std::vector<uint8_t> flash = pe.RebaseFileAt(kPeiFlashBase);
    flash.resize(kPeiFlashSize, 0xFF);  // erased flash after the image
    // Writing flash drops its translated code, so only flash that changed is written.
    std::vector<uint8_t> before(kPeiFlashSize);
    // A flash read that fails counts as a difference, so flash is then rewritten.
    if (!cpu_.Read(kPeiFlashBase, before.data(), before.size()) || before != flash) {
      cpu_.Write(kPeiFlashBase, flash.data(), flash.size());
    }
    bus_.HookRdmsr(pe, flash, kPeiFlashBase);
    entry_ = kPeiFlashBase + pe.entry_rva();
    load_ = {"board_pei", path, Sha256Hex(pe.file()), kPeiFlashBase, pe.size_of_image(), false};
    // Symbols are read against the image's preferred base, while Locate looks them up by offset
    // from the flash base.
    symbols_ = ReadLinkerMap(map, pe.preferred_base(), pe.size_of_image());
    // The identities are recorded only after every step above has succeeded.
    flashed_ = file;
    flashed_map_ = map_file;
    flashed_path_ = path;
  }
  // Otherwise flash (read-only to the guest) holds what the last Attach wrote there.
  bus_.Attach(&machine);
  RegisterCodeRunner(this);
  attached_ = true;
}

void PeiImageMemory::Detach() {
  UnregisterCodeRunner(this);
  bus_.Attach(nullptr);
  // The next boot starts from zeroed PEI memory and the processor's first registers, as a fresh
  // runner would.
  ZeroTouchedPages(ram_, kPeiRamSize);
  cpu_.ResetRegisters();
  // Resetting next_ makes Allocate start again from the bottom of the freshly zeroed memory.
  next_ = kPeiRamBase;
  attached_ = false;
}

std::string PeiImageMemory::Locate(uint64_t address) const {
  // The image range ends at its size, not at the end of flash, so an address in the erased flash
  // after the image is described as an empty string.
  if (address >= kPeiFlashBase && address < kPeiFlashBase + load_.size) {
    return DescribeImageOffset("board_pei", static_cast<uint32_t>(address - kPeiFlashBase),
                               symbols_, " in flash");
  }
  // With kStackTop at 0x90200000 and kHeapLimit at 0x901C0000, address 0x901FFFF0 is on the stack
  // and 0x90100000 is in PEI memory.
  if (address >= kHeapLimit && address < kStackTop) return "the PEI stack";
  if (address >= kPeiRamBase && address < kHeapLimit) return "PEI memory";
  if (address >= kPeiStubBase && address < kPeiStubBase + 0x1000) return "the PEI core's stubs";
  return "";
}

void PeiImageMemory::CheckRange(PeiAddress address, size_t length, bool write) const {
  // The end is computed in 64 bits so a range near 4 GB cannot wrap. For example, 0x20 bytes at
  // 0xFFFFFFF0 end at 0x1_0000_0010, past flash's end at 0x1_0000_0000, and are refused.
  const uint64_t end = uint64_t{address} + length;
  // The stack counts as RAM here, but the stub page, which starts at kStackTop, does not.
  const bool ram = address >= kPeiRamBase && end <= kStackTop;
  const bool flash = address >= kPeiFlashBase && end <= uint64_t{kPeiFlashBase} + kPeiFlashSize;
  if (ram || (flash && !write)) return;
  throw EmulationFault(
      std::string(write ? "the PEI core was asked to write " : "the PEI core was asked to read ") +
      std::to_string(length) + " bytes at " + cpu_.Locate(address) +
      (flash ? ", inside the image executing in place" : ", outside PEI memory"));
}

void PeiImageMemory::Read(PeiAddress address, void* out, size_t length) {
  if (length == 0) return;
  CheckRange(address, length, false);
  // CheckRange has accepted the range, so one that starts in RAM lies wholly in RAM and is copied
  // from host memory. Anything else is in flash and is read through the CPU.
  if (address >= kPeiRamBase && address < kStackTop) {
    std::memcpy(out, Ram(address), length);
  } else {
    cpu_.Read(address, out, length);
  }
}

void PeiImageMemory::Write(PeiAddress address, const void* data, size_t length) {
  if (length == 0) return;
  CheckRange(address, length, true);
  // CheckRange has already refused every write outside RAM, so the host pointer is always in
  // range.
  std::memcpy(Ram(address), data, length);  // PEI memory holds no code
}

// Allocation is a bump pointer: alignments under 4 become 4, and nothing is freed until Detach.
// For example, next_ at 0x90000006 with align 16 gives 0x90000010, and next_ moves to 0x90000010 +
// size.
PeiAddress PeiImageMemory::Allocate(size_t size, size_t align) {
  if (align < 4) align = 4;
  const uint64_t address = (uint64_t{next_} + align - 1) / align * align;
  if (address + size > kHeapLimit) throw std::bad_alloc();
  next_ = static_cast<uint32_t>(address + size);
  return static_cast<PeiAddress>(address);
}

PeiAddress PeiImageMemory::ServiceAddress(PeiService service) {
  return kPeiStubBase + static_cast<uint32_t>(service) * kStubSpacing;
}

void PeiImageMemory::OnStub(uint64_t address) {
  // An offset that is not a multiple of 4, or an index at or past kPeiServiceCount, means the jump
  // landed inside the stubs rather than on a service entry.
  const uint32_t index = static_cast<uint32_t>(address - kPeiStubBase) / kStubSpacing;
  if (index >= kPeiServiceCount || address % kStubSpacing != 0) {
    // A call leaves its return address on the stack: it names the caller.
    uint32_t return_address = 0;
    // If the word at ESP cannot be read, the fault is reported without naming a caller.
    const std::string caller = StackWords(static_cast<uint32_t>(cpu_.Get(Reg::kRsp)),
                                          &return_address, 1)
                                   ? ", entered " + cpu_.DescribeCaller(return_address, cpu_.previous_block())
                                   : "";
    cpu_.Fault("jump into the PEI core's stubs at " + HexText(address) +
               ", which is not the entry of a service" + caller);
    return;
  }
  const auto service = static_cast<PeiService>(index);
  const uint32_t esp = static_cast<uint32_t>(cpu_.Get(Reg::kRsp));
  // The return address and the arguments, as the caller pushed them.
  uint32_t words[9] = {};
  const size_t count = PeiServiceInfoOf(service).arg_words;
  // The count comes from the service table rather than from the guest, so too large a count is a
  // logic_error and not a guest fault.
  if (count + 1 > std::size(words)) throw std::logic_error("PEI service with too many arguments");
  // words[0] is the return address the call pushed, and the arguments follow at ESP+4, ESP+8 and
  // so on, in cdecl order.
  if (!StackWords(esp, words, count + 1)) {
    cpu_.Fault("service " + std::string(PeiServiceInfoOf(service).name) +
               " called with its stack outside memory");
    return;
  }
  Cpu::ServiceScope scope(cpu_, words[0]);
  cpu_.Charge(kServiceCallCost, "a service call");
  const uint32_t result =
      PeiCore::Route(service, std::span<const uint32_t>(words + 1, count), this);
  // The volatile registers are clobbered before EAX is set, so the result survives while guest
  // code cannot rely on the other volatiles across a service.
  ClobberVolatiles(cpu_);
  cpu_.Set(Reg::kRax, result);
}

bool PeiImageMemory::StackWords(uint32_t address, uint32_t* words, size_t count) {
  // Words wholly in PEI memory are copied from host memory in one step. Otherwise each word is
  // read through the CPU, so any unmapped word makes the result false.
  const uint64_t end = uint64_t{address} + 4 * count;
  if (address >= kPeiRamBase && end <= kStackTop) {  // PEI memory: the host's own bytes
    std::memcpy(words, Ram(address), 4 * count);
    return true;
  }
  for (size_t i = 0; i < count; i++) {
    if (!cpu_.Read(address + 4 * i, &words[i], 4)) return false;
  }
  return true;
}

bool PeiImageMemory::OwnsCode(uint64_t address) const {
  return address >= kPeiFlashBase && address < kPeiFlashBase + load_.size;
}

uint64_t PeiImageMemory::CallCode(uint64_t address, const uint64_t* args, size_t count) {
  std::vector<uint32_t> words;
  // Guest code is 32-bit, so only the low word of each argument is passed.
  for (size_t i = 0; i < count; i++) words.push_back(static_cast<uint32_t>(args[i]));
  return Call(static_cast<PeiAddress>(address), words);
}

uint32_t PeiImageMemory::Call(PeiAddress function, std::span<const uint32_t> args) {
  // A depth above zero means guest code is already running, for instance a service calling back
  // into the image, so its registers must survive this call.
  const bool nested = cpu_.depth() > 0;
  constexpr Reg kSaved[] = {Reg::kRax, Reg::kRcx, Reg::kRdx, Reg::kRbx, Reg::kRsp,
                            Reg::kRbp, Reg::kRsi, Reg::kRdi, Reg::kRip};
  uint64_t saved[std::size(kSaved)] = {};
  if (nested) {
    for (size_t i = 0; i < std::size(kSaved); i++) saved[i] = cpu_.Get(kSaved[i]);
    saved[std::size(kSaved) - 1] = cpu_.ResumeAddress();  // RIP may lag in a port hook
  }
  // A nested frame starts 256 bytes below the interrupted guest's ESP, and an outermost one 64
  // bytes below the top. The pointer is then rounded down to 16 and lowered for the arguments. For
  // example, 0x90200000 gives 0x901FFFC0, two arguments go at 0x901FFFB8 and 0x901FFFBC, and the
  // return address at 0x901FFFB4.
  uint32_t esp = nested ? static_cast<uint32_t>(cpu_.Get(Reg::kRsp)) - 256 : kStackTop - 64;
  esp &= ~15u;
  esp -= static_cast<uint32_t>(4 * args.size());
  // A frame that would start within 1 KB of the heap limit is refused.
  if (esp < kHeapLimit + 1024)
    throw EmulationFault("PEI stack exhausted calling " + cpu_.Locate(function));
  for (size_t i = 0; i < args.size(); i++) cpu_.Write(esp + 4 * i, &args[i], 4);
  // Each depth returns to its own stub byte, so the return of an inner call is told apart from an
  // outer call's.
  const uint32_t return_to = kReturnStubs + static_cast<uint32_t>(cpu_.depth());
  esp -= 4;
  cpu_.Write(esp, &return_to, 4);
  cpu_.Set(Reg::kRsp, esp);
  auto restore = [&] {
    if (nested) {
      for (size_t i = 0; i < std::size(kSaved); i++) cpu_.Set(kSaved[i], saved[i]);
    }
  };
  const CalleeSaved kept = CalleeSaved::Take(cpu_, !nested);
  try {
    cpu_.Run(function, return_to);
    // The callee-saved registers are checked only when Run returned normally.
    kept.Check(cpu_, function);
  } catch (...) {
    // An emulator that a throw went through is not parked for another boot. The interrupted
    // guest's registers are still restored for the code that catches the exception.
    reusable_ = false;
    restore();
    throw;
  }
  // EAX is read before restore(), which would overwrite it with the interrupted guest's value.
  const uint32_t result = static_cast<uint32_t>(cpu_.Get(Reg::kRax));
  restore();
  return result;
}

}  // namespace sim::emu
