// The PEI core over a memory that is a plain byte array at made-up 32-bit addresses, built in both
// widths: PEIMs are host lambdas registered at fake code addresses, services are called by reading
// the IA32 services table (and the PPIs) out of the array, and every argument is a 32-bit stack
// word. In the 64-bit build nothing here has a native IA32 layout, so what passes shows the core
// keeps PEIM structures in their IA32 form on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/efi/efi_pei.h"
#include "sim/core/machine.h"
#include "sim/pei/pei_core.h"
#include "sim/pei/pei_memory.h"
#include "sim/pei/pei_phase.h"
#include "sim/vars/variable_store.h"

namespace sim::testing {
namespace {

using PeimFunction = std::function<uint32_t(std::span<const uint32_t>)>;

class ArrayPeiMemory : public PeiMemory {
 public:
  static constexpr PeiAddress kBase = 0x00200000;  // the array
  static constexpr PeiAddress kSize = 0x40000;
  static constexpr PeiAddress kStubs = 0xFFE00000;  // service n at kStubs + 16 n
  static constexpr PeiAddress kCode = 0x00C00000;   // PEIM functions

  void Read(PeiAddress address, void* out, size_t length) override {
    std::memcpy(out, At(address, length), length);
  }
  void Write(PeiAddress address, const void* data, size_t length) override {
    std::memcpy(At(address, length), data, length);
  }
  PeiAddress Allocate(size_t size, size_t align) override {
    PeiAddress at =
        (next_ + static_cast<PeiAddress>(align) - 1) & ~(static_cast<PeiAddress>(align) - 1);
    At(at, size);  // throws when the array is full
    next_ = at + static_cast<PeiAddress>(size);
    return at;
  }
  PeiAddress ServiceAddress(PeiService service) override {
    return kStubs + 16 * static_cast<PeiAddress>(service);
  }
  // A stub address reaches the core as a trap would; anything else must be a registered function.
  uint32_t Call(PeiAddress function, std::span<const uint32_t> args) override {
    if (function >= kStubs && (function - kStubs) % 16 == 0 &&
        (function - kStubs) / 16 < kPeiServiceCount) {
      auto service = static_cast<PeiService>((function - kStubs) / 16);
      if (args.size() != PeiServiceInfoOf(service).arg_words) {
        throw std::invalid_argument("wrong number of stack words");
      }
      return PeiCore::Route(service, args);
    }
    return functions_.at(function)(args);
  }

  PeiAddress AddFunction(PeimFunction function) {
    PeiAddress at = kCode + 16 * static_cast<PeiAddress>(functions_.size());
    functions_[at] = std::move(function);
    return at;
  }
  PeiAddress Place(const void* data, size_t length) {
    PeiAddress at = Allocate(length, 8);
    Write(at, data, length);
    return at;
  }
  PeiAddress PlaceWords(std::initializer_list<uint32_t> words) {
    return Place(std::data(words), words.size() * 4);
  }
  uint32_t Word(PeiAddress address) {
    uint32_t value;
    Read(address, &value, 4);
    return value;
  }
  std::vector<uint8_t> Bytes(PeiAddress address, size_t length) {
    std::vector<uint8_t> out(length);
    Read(address, out.data(), length);
    return out;
  }

 private:
  uint8_t* At(PeiAddress address, size_t length) {
    if (address < kBase || length > kSize || address - kBase > kSize - length) {
      throw std::out_of_range("outside PEIM memory");
    }
    return bytes_.data() + (address - kBase);
  }
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kSize, 0xCC);
  PeiAddress next_ = kBase;
  std::map<PeiAddress, PeimFunction> functions_;
};

// IA32 offsets of services-table members.
constexpr PeiAddress kInstallPpi = 24, kLocatePpi = 32, kNotifyPpi = 36, kGetHobList = 48,
                     kCreateHob = 52, kAllocatePool = 76;

constexpr EFI_GUID kGuidA = {0xA0A0A0A0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr EFI_GUID kGuidB = {0xB0B0B0B0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class PeiCoreMemoryTest : public ::testing::Test {
 protected:
  PeiCoreMemoryTest() : variables_(machine_.Add<VariableStore>()), core_(machine_, memory_) {
    core_.InstallReadOnlyVariablePpi();
  }

  // Calls the services-table member at `offset` as a PEIM would, the services pointer first.
  uint32_t Service(PeiAddress offset, std::vector<uint32_t> args) {
    PeiAddress table = memory_.Word(core_.services_address());
    args.insert(args.begin(), core_.services_address());
    Machine::Context context(machine_, "peim", false);
    return memory_.Call(memory_.Word(table + offset), args);
  }
  PeiAddress Cell() { return memory_.PlaceWords({0xDEADBEEF}); }
  const TraceEntry& LastService() {
    const TraceEntry* last = nullptr;
    for (const auto& e : machine_.trace().entries()) {
      if (e.kind == TraceKind::kService) last = &e;
    }
    return *last;
  }

  Machine machine_;
  VariableStore& variables_;
  ArrayPeiMemory memory_;
  PeiCore core_;
};

TEST_F(PeiCoreMemoryTest, PpiListInstallsLocatesAndNotifies) {
  PeiAddress guid_a = memory_.Place(&kGuidA, 16), guid_b = memory_.Place(&kGuidB, 16);
  PeiAddress ppi_a = memory_.PlaceWords({1}), ppi_b = memory_.PlaceWords({2});
  std::vector<std::vector<uint32_t>> notified;
  PeiAddress notify = memory_.AddFunction([&](std::span<const uint32_t> args) {
    notified.emplace_back(args.begin(), args.end());
    return 0u;
  });
  PeiAddress notify_list = memory_.PlaceWords({0x80000020, guid_b, notify});
  ASSERT_EQ(Service(kNotifyPpi, {notify_list}), 0u);
  EXPECT_TRUE(notified.empty());

  // Two 12-byte descriptors; the callback for the second runs before InstallPpi returns.
  PeiAddress list = memory_.PlaceWords({0x10, guid_a, ppi_a, 0x80000010, guid_b, ppi_b});
  ASSERT_EQ(Service(kInstallPpi, {list}), 0u);
  EXPECT_EQ(LastService().args, "guid=" + GuidName(kGuidA) + "," + GuidName(kGuidB));
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0], (std::vector<uint32_t>{core_.services_address(), notify_list, ppi_b}));

  PeiAddress descriptor = Cell(), ppi = Cell();
  EXPECT_EQ(Service(kLocatePpi, {guid_b, 0, descriptor, ppi}), 0u);
  EXPECT_EQ(memory_.Word(descriptor), list + 12);
  EXPECT_EQ(memory_.Word(ppi), ppi_b);
  EXPECT_EQ(Service(kLocatePpi, {guid_a, 1, 0, ppi}), 0x8000000Eu);  // EFI_NOT_FOUND, 32-bit
  EXPECT_EQ(core_.FindPpi(kGuidA), ppi_a);
  EXPECT_EQ(core_.ppis().back().image, "peim");

  // A list whose second entry lacks the PPI flag is refused whole.
  PeiAddress bad = memory_.PlaceWords({0x10, guid_a, ppi_a, 0x80000000, guid_b, ppi_b});
  EXPECT_EQ(Service(kInstallPpi, {bad}), 0x80000002u);  // EFI_INVALID_PARAMETER
  EXPECT_EQ(core_.ppis().size(), 3u);                   // the variable PPI and the two above
}

TEST_F(PeiCoreMemoryTest, HobsAndPoolLiveInTheArray) {
  PeiAddress list = Cell();
  ASSERT_EQ(Service(kGetHobList, {list}), 0u);
  EXPECT_EQ(memory_.Word(list), core_.hob_list_address());

  PeiAddress hob = Cell();
  ASSERT_EQ(Service(kCreateHob, {EFI_HOB_TYPE_GUID_EXTENSION, 27, hob}), 0u);
  PeiAddress created = memory_.Word(hob);
  EXPECT_EQ(memory_.Bytes(created, 8), (std::vector<uint8_t>{4, 0, 32, 0, 0, 0, 0, 0}));
  memory_.Write(created + 8, &kGuidA, 16);  // the PEIM names its GUID HOB

  PeiAddress buffer = Cell();
  ASSERT_EQ(Service(kAllocatePool, {12, buffer}), 0u);
  PeiAddress pool = memory_.Word(buffer);
  EXPECT_EQ(pool, created + 32 + 8);  // after the GUID HOB and the pool HOB's header
  EXPECT_EQ(memory_.Bytes(pool - 8, 4), (std::vector<uint8_t>{7, 0, 24, 0}));

  // The list as the core reports it is the array's content, and ends where the handoff HOB says.
  auto bytes = core_.HobListBytes();
  EXPECT_EQ(bytes, memory_.Bytes(core_.hob_list_address(), bytes.size()));
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, bytes.data(), sizeof(handoff));
  EXPECT_EQ(handoff.EfiEndOfHobList, core_.hob_list_address() + bytes.size() - 8);
  EXPECT_EQ(handoff.EfiEndOfHobList, pool + 16);
  auto found = core_.FindGuidHobs(kGuidA);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, created);
  EXPECT_EQ(found[0].data_length, 8u);
}

TEST_F(PeiCoreMemoryTest, GetVariableThroughThePpi) {
  PeiAddress ppi = Cell();
  ASSERT_EQ(Service(kLocatePpi, {memory_.Place(&gEfiPeiReadOnlyVariablePpiGuid, 16), 0, 0, ppi}),
            0u);
  PeiAddress get_variable = memory_.Word(memory_.Word(ppi));  // first member of the PPI
  variables_.Set(u"Setup", kGuidA, 7, {1, 2, 3});
  PeiAddress name = memory_.Place(u"Setup", 12);
  PeiAddress other = memory_.Place(u"Other", 12);
  PeiAddress guid = memory_.Place(&kGuidA, 16);

  struct Case {
    PeiAddress name;
    uint32_t size;
    uint32_t status;
    uint32_t size_after;
    std::vector<uint8_t> data_after;
  };
  const std::vector<uint8_t> untouched(4, 0xEE);
  const Case cases[] = {
      {other, 4, 0x8000000E, 4, untouched},  // not found
      {name, 2, 0x80000005, 3, untouched},   // too small: the size needed, nothing copied
      {name, 4, 0, 3, {1, 2, 3, 0xEE}},      // copied, size set
      {0, 4, 0x80000002, 4, untouched},      // no name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PeiAddress attributes = Cell(), size = memory_.PlaceWords({c.size});
    PeiAddress data = memory_.PlaceWords({0xEEEEEEEE});
    Machine::Context context(machine_, "peim", false);
    const uint32_t args[] = {core_.services_address(), c.name, guid, attributes, size, data};
    EXPECT_EQ(memory_.Call(get_variable, args), c.status);
    EXPECT_EQ(memory_.Word(size), c.size_after);
    EXPECT_EQ(memory_.Bytes(data, 4), c.data_after);
    EXPECT_EQ(memory_.Word(attributes), c.status == 0 ? 7u : 0xDEADBEEFu);
  }
}

TEST_F(PeiCoreMemoryTest, ChipsetModuleCallsTheCallbackInThePolicyHob) {
  std::vector<uint32_t> called;
  PeiAddress callback = memory_.AddFunction([&](std::span<const uint32_t> args) {
    called.assign(args.begin(), args.end());
    return 0x80000003u;  // EFI_UNSUPPORTED as IA32 code returns it
  });
  PeiAddress hob = Cell();
  ASSERT_EQ(Service(kCreateHob, {EFI_HOB_TYPE_GUID_EXTENSION, 24 + 122, hob}), 0u);
  PeiAddress created = memory_.Word(hob);
  memory_.Write(created + 8, &kChipsetPolicyHobGuid, 16);
  memory_.Write(created + 24 + kChipsetPolicyGpioCallbackOffset, &callback, 4);

  auto status = RunChipsetModule(core_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, EFI_UNSUPPORTED);  // in this build's width
  EXPECT_EQ(called, (std::vector<uint32_t>{core_.services_address(), kGpioPolicyRequestProgram}));
}

}  // namespace
}  // namespace sim::testing
