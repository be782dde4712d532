/*
 * Provides the PEI core's memory interface for a build with 32-bit pointers, where a PEI address
 * is a host pointer and PEIM code is called natively. Reads and writes go straight to the
 * addressed bytes, and Allocate keeps its blocks for the object's lifetime. Each service's address
 * is a generated EFIAPI function that packs its arguments into 32-bit stack words and routes them
 * to PeiCore, the same word form the emulated stubs hand over. Call goes the other way, invoking
 * PEIM code with a word count fixed at compile time. Nothing here compiles when pointers are
 * wider.
 */
#include "sim/pei/native_pei.h"

#if UINTPTR_MAX == 0xFFFFFFFFu

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/efi/efi_smbus.h"

namespace sim {
namespace {

// The layouts the core writes are the ones this build's modules compile against.
static_assert(sizeof(EFI_PEI_SERVICES) == 120);
// Each member before this offset adds 4 bytes, so InstallPeiMemory, the twelfth function pointer,
// sits at 68 and ResetSystem at 92.
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24);
static_assert(offsetof(EFI_PEI_SERVICES, InstallPeiMemory) == 24 + 11 * 4);
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 24 + 17 * 4);
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12 && sizeof(EFI_PEI_NOTIFY_DESCRIPTOR) == 12);

// The 32-bit stack words an argument of type T takes.
template <typename T>
constexpr size_t kWordsOf = sizeof(T) > 4 ? 2 : 1;

// Holds a service's arguments in the same stack-word form OnStub reads from the emulated stack, so
// PeiCore::Route sees one format from both paths.
struct Words {
  uint32_t word[8];
  size_t count = 0;
  template <typename T>
  void Add(T value) {
    if constexpr (std::is_pointer_v<T>) {
      // A pointer becomes its 32-bit address.
      word[count++] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_same_v<T, EFI_SMBUS_DEVICE_ADDRESS>) {
      uint32_t bits = 0;
      // The SMBus device address is copied bit for bit into one word.
      std::memcpy(&bits, &value, sizeof(value));
      word[count++] = bits;
    } else if constexpr (sizeof(T) > 4) {
      // A wider value takes two words, low half first, as IA32 pushes it. For example,
      // 0x1122334455667788 gives 0x55667788 and then 0x11223344.
      word[count++] = static_cast<uint32_t>(value);
      word[count++] = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
    } else {
      word[count++] = static_cast<uint32_t>(value);
    }
  }
};

// The EFIAPI function a PEIM calls for service S, with the signature of the member it fills.
template <PeiService S, typename Fn>
struct Entry;

template <PeiService S, typename R, typename... A>
struct Entry<S, R (*)(A...)> {
  // The build fails if the words counted from the signature, 2 for each argument wider than 4
  // bytes, differ from the service table's count.
  static_assert((kWordsOf<A> + ... + 0) == PeiServiceInfoOf(S).arg_words,
                "the service's stack words differ from its signature");
  static R EFIAPI Function(A... args) {
    Words words;
    (words.Add(args), ...);
    // Route reads and writes through this object, which on this build means host memory directly.
    NativePeiMemory direct;  // CopyMem and SetMem without a core
    uint32_t result =
        PeiCore::Route(S, std::span<const uint32_t>(words.word, words.count), &direct);
    // A void service discards the routed result.
    if constexpr (!std::is_void_v<R>) return static_cast<R>(result);
  }
};

template <PeiService S, typename Fn>
PeiAddress EntryAddress() {
  // The generated function's host address serves as the service's entry, and the cast loses
  // nothing because pointers are 32 bits here.
  return static_cast<PeiAddress>(reinterpret_cast<uintptr_t>(&Entry<S, Fn>::Function));
}

template <size_t... I>
uint32_t CallWith(PeiAddress function, [[maybe_unused]] std::span<const uint32_t> args,
                  std::index_sequence<I...>) {
  // IA32 cdecl passes every 32-bit argument as one stack word and returns in EAX, so PEIM code of
  // any such signature is called as a function of that many words.
  using Function = uint32_t(EFIAPI*)(decltype(I, uint32_t{})...);
  return reinterpret_cast<Function>(static_cast<uintptr_t>(function))(args[I]...);
}

}  // namespace

void NativePeiMemory::Read(PeiAddress address, void* out, size_t length) {
  if (length) std::memmove(out, reinterpret_cast<const void*>(uintptr_t{address}), length);
}

void NativePeiMemory::Write(PeiAddress address, const void* data, size_t length) {
  if (length) std::memmove(reinterpret_cast<void*>(uintptr_t{address}), data, length);
}

PeiAddress NativePeiMemory::Allocate(size_t size, size_t align) {
  // A zero alignment, or one that is not a power of two, would break the mask rounding below, so
  // it is refused.
  if (align == 0 || (align & (align - 1)) != 0) {
    throw std::invalid_argument("alignment is not a power of two");
  }
  // The extra align bytes let the rounded-up start still hold size bytes. For example, a block at
  // 0x1003 with align 16 starts at 0x1010. The block stays in blocks_, so the address remains
  // valid for the object's lifetime.
  auto block = std::make_unique<uint8_t[]>(size + align);
  uintptr_t at = (reinterpret_cast<uintptr_t>(block.get()) + align - 1) & ~(uintptr_t{align} - 1);
  blocks_.push_back(std::move(block));
  return static_cast<PeiAddress>(at);
}

PeiAddress NativePeiMemory::ServiceAddress(PeiService service) {
  using S = PeiService;
  switch (service) {
    case S::kInstallPpi:
      return EntryAddress<S::kInstallPpi, EFI_PEI_INSTALL_PPI>();
    case S::kReInstallPpi:
      return EntryAddress<S::kReInstallPpi, EFI_PEI_REINSTALL_PPI>();
    case S::kLocatePpi:
      return EntryAddress<S::kLocatePpi, EFI_PEI_LOCATE_PPI>();
    case S::kNotifyPpi:
      return EntryAddress<S::kNotifyPpi, EFI_PEI_NOTIFY_PPI>();
    case S::kGetBootMode:
      return EntryAddress<S::kGetBootMode, EFI_PEI_GET_BOOT_MODE>();
    case S::kSetBootMode:
      return EntryAddress<S::kSetBootMode, EFI_PEI_SET_BOOT_MODE>();
    case S::kGetHobList:
      return EntryAddress<S::kGetHobList, EFI_PEI_GET_HOB_LIST>();
    case S::kCreateHob:
      return EntryAddress<S::kCreateHob, EFI_PEI_CREATE_HOB>();
    case S::kInstallPeiMemory:
      return EntryAddress<S::kInstallPeiMemory, EFI_PEI_INSTALL_PEI_MEMORY>();
    case S::kAllocatePages:
      return EntryAddress<S::kAllocatePages, EFI_PEI_ALLOCATE_PAGES>();
    case S::kAllocatePool:
      return EntryAddress<S::kAllocatePool, EFI_PEI_ALLOCATE_POOL>();
    case S::kCopyMem:
      return EntryAddress<S::kCopyMem, EFI_PEI_COPY_MEM>();
    case S::kSetMem:
      return EntryAddress<S::kSetMem, EFI_PEI_SET_MEM>();
    case S::kResetSystem:
      return EntryAddress<S::kResetSystem, EFI_PEI_RESET_SYSTEM>();
    case S::kGetVariable:
      return EntryAddress<S::kGetVariable, EFI_PEI_GET_VARIABLE>();
    case S::kGetNextVariableName:
      return EntryAddress<S::kGetNextVariableName, EFI_PEI_GET_NEXT_VARIABLE_NAME>();
    case S::kSmbusExecute:
      return EntryAddress<S::kSmbusExecute, EFI_PEI_SMBUS_PPI_EXECUTE_OPERATION>();
    case S::kSmbusArpDevice:
      return EntryAddress<S::kSmbusArpDevice, EFI_PEI_SMBUS_PPI_ARP_DEVICE>();
    case S::kSmbusGetArpMap:
      return EntryAddress<S::kSmbusGetArpMap, EFI_PEI_SMBUS_PPI_GET_ARP_MAP>();
    case S::kSmbusNotify:
      return EntryAddress<S::kSmbusNotify, EFI_PEI_SMBUS_PPI_NOTIFY>();
  }
  // Every enumerator returns above, so only a value outside the enum reaches this throw.
  throw std::invalid_argument("unknown PEI service");
}

uint32_t NativePeiMemory::Call(PeiAddress function, std::span<const uint32_t> args) {
  // The call's signature must be fixed at compile time, so the runtime count picks one of nine
  // instantiations, and more than 8 arguments throws.
  switch (args.size()) {
    case 0:
      return CallWith(function, args, std::make_index_sequence<0>());
    case 1:
      return CallWith(function, args, std::make_index_sequence<1>());
    case 2:
      return CallWith(function, args, std::make_index_sequence<2>());
    case 3:
      return CallWith(function, args, std::make_index_sequence<3>());
    case 4:
      return CallWith(function, args, std::make_index_sequence<4>());
    case 5:
      return CallWith(function, args, std::make_index_sequence<5>());
    case 6:
      return CallWith(function, args, std::make_index_sequence<6>());
    case 7:
      return CallWith(function, args, std::make_index_sequence<7>());
    case 8:
      return CallWith(function, args, std::make_index_sequence<8>());
  }
  throw std::invalid_argument("a call into PEIM code takes at most 8 arguments");
}

std::vector<NativePeiCore::NativePpi> NativePeiCore::ppis() const {
  std::vector<NativePpi> out;
  for (const auto& ppi : PeiCore::ppis()) {
    // The core records 32-bit addresses, and on this build they convert to host pointers
    // unchanged.
    out.push_back({ppi.guid,
                   reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR*>(uintptr_t{ppi.descriptor}),
                   reinterpret_cast<void*>(uintptr_t{ppi.ppi}), ppi.image});
  }
  return out;
}

}  // namespace sim

#endif  // UINTPTR_MAX == 0xFFFFFFFFu
