// The SMM core and the platform providers at the guest boundary: a forged `This` (a copy of an
// interface elsewhere, or the real interface with its bytes scribbled over) finds no owner; every
// pointer an image hands over goes through the checked accessor, so a bad one is a GuestFault (or
// the status the interface defines) and the host objects behind the services are unharmed; and
// SMRAM opens, closes and locks as the chipset's control register does.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hwmon_fixture.h"
#include "sim/core/guest_memory.h"
#include "sim/dxe/device_path.h"
#include "sim/platform/platform_providers.h"
#include "sim/platform/smbus_hc_protocol.h"

namespace sim {
namespace {

// An address in the null page: every accessor refuses it, with or without an emulator.
template <typename T>
T* Wild() {
  return reinterpret_cast<T*>(uintptr_t{0x10});
}

// A guest memory map that is the host's except for one forbidden range (as SMRAM is to code
// outside SMM while it is closed): shows that a service reads and writes an image's memory only
// through the accessor, since a native access would succeed.
class ForbiddenRange : public GuestMemoryMap {
 public:
  ForbiddenRange(const void* base, size_t size)
      : base_(guest::Address(base)), size_(size) {
    RegisterGuestMemory(this);
  }
  ~ForbiddenRange() override { UnregisterGuestMemory(this); }
  uint8_t* Resolve(uint64_t address, uint64_t size, GuestAccess, const char** why) override {
    if (address < base_ + size_ && base_ < address + size) {
      *why = "forbidden";
      return nullptr;
    }
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
  }

 private:
  uint64_t base_;
  uint64_t size_;
};

// Public, so the case tables below can reach the fixture.
class GuestBoundaryTest : public HwmonSmmTest {
 public:
  using HwmonSmmTest::board_;
  using HwmonSmmTest::machine_;
  using HwmonSmmTest::registrar_a_;
  using HwmonSmmTest::smm_;

  GuestBoundaryTest() {
    Scenario scenario = DefaultScenario();
    providers_ = std::make_unique<PlatformProviders>(machine_, *dxe_, scenario);
    smbus_ = InstallSmbusHcProtocol(machine_, *dxe_);
  }

  // What the services keep in host memory, and the SMBus traffic: nothing a refused call may
  // change.
  struct HostState {
    // Counts of the SMM core's handler, callback, pool, image and registration lists, of each
    // provider's recorded calls and of the SMBus bus log, plus the stored config record; a refused
    // call must leave every one of them unchanged.
    size_t sw = 0, sx = 0, callbacks = 0, pool = 0, images = 0, registrations = 0, codec = 0,
           config = 0, setup = 0, bus = 0;
    std::vector<uint8_t> config_record;
    bool operator==(const HostState&) const = default;
  };
  HostState State() const {
    return {smm_->sw_handlers().size(),
            smm_->sx_handlers().size(),
            smm_->base_callbacks().size(),
            smm_->smram_pool().size(),
            smm_->smram_images().size(),
            registrar_a_->registrations().size(),
            providers_->codec_verb().requests().size(),
            providers_->config_item().calls().size(),
            providers_->setup_action().calls().size(),
            board_.bus->log().size(),
            *providers_->config_item().Record(CONFIG_ITEM_08010002)};
  }

  EFI_SMM_SYSTEM_TABLE& Smst() { return *smm_->smst(); }
  CODEC_VERB_PROTOCOL* Codec() {
    return static_cast<CODEC_VERB_PROTOCOL*>(providers_->codec_verb().interface());
  }
  CONFIG_ITEM_PROTOCOL* Config() {
    return static_cast<CONFIG_ITEM_PROTOCOL*>(providers_->config_item().interface());
  }
  SETUP_ACTION_PROTOCOL* SetupAction() {
    return static_cast<SETUP_ACTION_PROTOCOL*>(providers_->setup_action().interface());
  }

  std::unique_ptr<PlatformProviders> providers_;
  std::unique_ptr<SmbusHcProtocol> smbus_;
};

void EFIAPI NoSwHandler(EFI_HANDLE, EFI_SMM_SW_DISPATCH_CONTEXT*) {}
void EFIAPI NoSxHandler(EFI_HANDLE, EFI_SMM_SX_DISPATCH_CONTEXT*) {}
EFI_STATUS EFIAPI NoRegistrarCallback() { return EFI_SUCCESS; }

// --- A forged This -------------------------------------------------------------------------------

struct ForgedCase {
  const char* service;
  // The interface the call goes to, and the call with `self` as This.
  std::function<void*(GuestBoundaryTest&)> interface;
  size_t size;
  std::function<EFI_STATUS(GuestBoundaryTest&, void* fn_source, void* self)> call;
};

// Calls the function a service slot of `source` holds, with `self` as This (so a forged interface
// still reaches the real service).
template <typename Protocol, typename Slot, typename... Args>
EFI_STATUS CallSlot(void* source, Slot Protocol::*slot, void* self, Args... args) {
  Slot fn = static_cast<Protocol*>(source)->*slot;
  return fn(static_cast<Protocol*>(self), args...);
}

std::vector<ForgedCase> ForgedCases() {
  using T = GuestBoundaryTest;
  return {
      {"SmmBase.InSmm", [](T& t) -> void* { return t.smm_->base_protocol(); },
       sizeof(EFI_SMM_BASE_PROTOCOL),
       [](T&, void* source, void* self) {
         BOOLEAN in_smm = 7;
         return CallSlot(source, &EFI_SMM_BASE_PROTOCOL::InSmm, self, &in_smm);
       }},
      {"SmmBase.Register", [](T& t) -> void* { return t.smm_->base_protocol(); },
       sizeof(EFI_SMM_BASE_PROTOCOL),
       [](T&, void* source, void* self) {
         std::vector<uint8_t> path = ModuleFilePath("no_such_module");
         EFI_HANDLE handle = nullptr;
         return CallSlot(source, &EFI_SMM_BASE_PROTOCOL::Register, self,
                         reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                         static_cast<VOID*>(nullptr), UINTN{0}, &handle, BOOLEAN{FALSE});
       }},
      {"Smst.AllocatePool", [](T& t) -> void* { return t.smm_->base_protocol(); },
       sizeof(EFI_SMM_BASE_PROTOCOL),
       [](T&, void* source, void* self) {
         VOID* block = nullptr;
         return CallSlot(source, &EFI_SMM_BASE_PROTOCOL::SmmAllocatePool, self,
                         EfiRuntimeServicesData, UINTN{16}, &block);
       }},
      {"SmmSwDispatch.Register", [](T& t) -> void* { return t.smm_->sw_dispatch(); },
       sizeof(EFI_SMM_SW_DISPATCH_PROTOCOL),
       [](T& t, void* source, void* self) {
         Machine::Context smm(t.machine_, "test", true);
         EFI_SMM_SW_DISPATCH_CONTEXT context{0x55};
         EFI_HANDLE handle = nullptr;
         return CallSlot(source, &EFI_SMM_SW_DISPATCH_PROTOCOL::Register, self,
                         EFI_SMM_SW_DISPATCH{NoSwHandler}, &context, &handle);
       }},
      {"SmmSxDispatch.Register", [](T& t) -> void* { return t.smm_->sx_dispatch(); },
       sizeof(EFI_SMM_SX_DISPATCH_PROTOCOL),
       [](T& t, void* source, void* self) {
         Machine::Context smm(t.machine_, "test", true);
         EFI_SMM_SX_DISPATCH_CONTEXT context{SxS3, SxEntry};
         EFI_HANDLE handle = nullptr;
         return CallSlot(source, &EFI_SMM_SX_DISPATCH_PROTOCOL::Register, self,
                         EFI_SMM_SX_DISPATCH{NoSxHandler}, &context, &handle);
       }},
      {"SmmAccess.Open", [](T& t) -> void* { return t.smm_->access(); },
       sizeof(EFI_SMM_ACCESS_PROTOCOL),
       [](T&, void* source, void* self) {
         return CallSlot(source, &EFI_SMM_ACCESS_PROTOCOL::Open, self, UINTN{0});
       }},
      {"RegistrarA.Register", [](T& t) -> void* { return t.registrar_a_->interface(); },
       sizeof(REGISTRAR_PROTOCOL),
       [](T&, void* source, void* self) {
         EFI_HANDLE handle = nullptr;
         return CallSlot(source, &REGISTRAR_PROTOCOL::Register, self,
                         REGISTRAR_CALLBACK{NoRegistrarCallback}, &handle);
       }},
      {"CodecVerb.Request", [](T& t) -> void* { return t.Codec(); }, sizeof(CODEC_VERB_PROTOCOL),
       [](T&, void* source, void* self) {
         uint8_t query[CODEC_QUERY_SIZE] = {};
         return CallSlot(source, &CODEC_VERB_PROTOCOL::Request, self,
                         UINT32{CODEC_VERB_REQUEST_QUERY}, static_cast<VOID*>(query));
       }},
      {"ConfigItem.WriteItem", [](T& t) -> void* { return t.Config(); },
       sizeof(CONFIG_ITEM_PROTOCOL),
       [](T&, void* source, void* self) {
         uint8_t record[CONFIG_ITEM_08010002_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
         return CallSlot(source, &CONFIG_ITEM_PROTOCOL::WriteItem, self,
                         UINT32{CONFIG_ITEM_08010002}, static_cast<VOID*>(record));
       }},
      {"SetupAction.Call", [](T& t) -> void* { return t.SetupAction(); }, sizeof(SETUP_ACTION_PROTOCOL),
       [](T&, void* source, void* self) {
         SETUP_ACTION_CALL call;
         std::memcpy(&call, static_cast<uint8_t*>(source) + 42, sizeof(call));
         return call(static_cast<SETUP_ACTION_PROTOCOL*>(self), 1, 2);
       }},
      {"SmbusHcExecute", [](T& t) -> void* { return t.smbus_->interface(); },
       sizeof(EFI_SMBUS_HC_PROTOCOL),
       [](T&, void* source, void* self) {
         EFI_SMBUS_DEVICE_ADDRESS address{};
         address.SmbusDeviceAddress = 0x4E;
         UINTN length = 1;
         uint8_t byte = 0;
         return CallSlot(source, &EFI_SMBUS_HC_PROTOCOL::Execute, self, address,
                         EFI_SMBUS_DEVICE_COMMAND{0x10}, EfiSmbusReadByte, BOOLEAN{FALSE},
                         &length, static_cast<VOID*>(&byte));
       }},
  };
}

TEST_F(GuestBoundaryTest, AForgedThisFindsNoOwnerAndTheRealOneNeedsNoGuestBytes) {
  for (const ForgedCase& c : ForgedCases()) {
    SCOPED_TRACE(c.service);
    void* real = c.interface(*this);
    // A copy of the interface at another address, function slots and all.
    std::vector<uint8_t> copy(static_cast<uint8_t*>(real),
                              static_cast<uint8_t*>(real) + c.size);
    const HostState before = State();
    const size_t trace_before = machine_.trace().size();
    EXPECT_EQ(c.call(*this, real, copy.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(machine_.trace().Services(c.service).size(), 0u);
    EXPECT_TRUE(State() == before);
    EXPECT_EQ(machine_.trace().size(), trace_before);

    // The real interface with every byte scribbled over: the owner is found by address alone, so
    // the call goes through as on the untouched interface.
    std::memset(real, 0x41, c.size);
    const EFI_STATUS status = c.call(*this, copy.data(), real);
    std::memcpy(real, copy.data(), c.size);
    EXPECT_NE(status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(machine_.trace().Services(c.service).size(), 1u);
  }
}

// --- Bad pointers --------------------------------------------------------------------------------

struct BadPointerCase {
  const char* name;
  bool in_smm;
  std::function<EFI_STATUS(GuestBoundaryTest&)> call;
  const char* fault = "at 0x10, the null page";  // what the fault names
};

std::vector<BadPointerCase> BadPointerCases() {
  using T = GuestBoundaryTest;
  return {
      {"Register FilePath", false,
       [](T& t) {
         EFI_HANDLE handle = nullptr;
         return t.smm_->base_protocol()->Register(t.smm_->base_protocol(),
                                                  Wild<EFI_DEVICE_PATH_PROTOCOL>(), nullptr, 0,
                                                  &handle, FALSE);
       }},
      {"Register ImageHandle", false,
       [](T& t) {
         std::vector<uint8_t> path = ModuleFilePath("hwmon_smm");
         return t.smm_->base_protocol()->Register(
             t.smm_->base_protocol(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
             nullptr, 0, Wild<EFI_HANDLE>(), FALSE);
       }},
      {"InSmm out", false,
       [](T& t) { return t.smm_->base_protocol()->InSmm(t.smm_->base_protocol(), Wild<BOOLEAN>()); }},
      {"GetSmstLocation out", true,
       [](T& t) {
         return t.smm_->base_protocol()->GetSmstLocation(t.smm_->base_protocol(),
                                                         Wild<EFI_SMM_SYSTEM_TABLE*>());
       }},
      {"SwRegister context", true,
       [](T& t) {
         EFI_HANDLE handle = nullptr;
         return t.smm_->sw_dispatch()->Register(t.smm_->sw_dispatch(), NoSwHandler,
                                                Wild<EFI_SMM_SW_DISPATCH_CONTEXT>(), &handle);
       }},
      {"SwRegister handle", true,
       [](T& t) {
         EFI_SMM_SW_DISPATCH_CONTEXT context{0x55};
         return t.smm_->sw_dispatch()->Register(t.smm_->sw_dispatch(), NoSwHandler, &context,
                                                Wild<EFI_HANDLE>());
       }},
      {"SxRegister context", true,
       [](T& t) {
         EFI_HANDLE handle = nullptr;
         return t.smm_->sx_dispatch()->Register(t.smm_->sx_dispatch(), NoSxHandler,
                                                Wild<EFI_SMM_SX_DISPATCH_CONTEXT>(), &handle);
       }},
      {"GetCapabilities size", true,
       [](T& t) {
         return t.smm_->access()->GetCapabilities(t.smm_->access(), Wild<UINTN>(), nullptr);
       }},
      {"GetCapabilities map", true,
       [](T& t) {
         UINTN size = 4096;
         return t.smm_->access()->GetCapabilities(t.smm_->access(), &size,
                                                  Wild<EFI_SMRAM_DESCRIPTOR>());
       }},
      {"Smst.AllocatePool out", true,
       [](T& t) { return t.Smst().SmmAllocatePool(EfiRuntimeServicesData, 16, Wild<VOID*>()); }},
      {"Smst.InstallConfigurationTable guid", true,
       [](T& t) {
         return t.Smst().SmmInstallConfigurationTable(&t.Smst(), Wild<EFI_GUID>(), nullptr, 0);
       }},
      {"Smst.SmmIo.Mem.Read buffer", true,
       [](T& t) {
         return t.Smst().SmmIo.Mem.Read(&t.Smst().SmmIo, SMM_IO_UINT32, kSmramBase, 4,
                                        Wild<VOID>());
       }},
      {"Smst.SmmIo.Io.Write count past 4 GiB", true,
       [](T& t) {
         uint8_t byte = 0;
         return t.Smst().SmmIo.Io.Write(&t.Smst().SmmIo, SMM_IO_UINT32, 0x80,
                                        ~UINTN{0} / 2, &byte);
       },
       "is too many"},
      {"RegistrarA.Register handle", true,
       [](T& t) {
         return t.registrar_a_->interface()->Register(t.registrar_a_->interface(),
                                                      NoRegistrarCallback, Wild<EFI_HANDLE>());
       }},
      {"CodecVerb query buffer", false,
       [](T& t) { return t.Codec()->Request(t.Codec(), CODEC_VERB_REQUEST_QUERY, Wild<VOID>()); }},
      {"CodecVerb verbs", false,
       [](T& t) {
         CodecVerbTable table{};
         table.Verbs = Wild<UINT32>();
         table.RowCountLow = 1;
         return t.Codec()->Request(t.Codec(), CODEC_VERB_REQUEST_SEND_TABLE, &table);
       }},
      {"ConfigItem.WriteItem record", false,
       [](T& t) { return t.Config()->WriteItem(t.Config(), CONFIG_ITEM_08010002, Wild<VOID>()); }},
      {"ConfigItem.ReadItem record", false,
       [](T& t) { return t.Config()->ReadItem(t.Config(), CONFIG_ITEM_08010002, Wild<VOID>()); }},
      {"SmbusHc length", false,
       [](T& t) {
         EFI_SMBUS_DEVICE_ADDRESS address{};
         address.SmbusDeviceAddress = 0x4E;
         uint8_t byte = 0;
         return t.smbus_->interface()->Execute(t.smbus_->interface(), address, 0x10,
                                               EfiSmbusReadByte, FALSE, Wild<UINTN>(), &byte);
       }},
      {"SmbusHc write buffer", false,
       [](T& t) {
         EFI_SMBUS_DEVICE_ADDRESS address{};
         address.SmbusDeviceAddress = 0x4E;
         UINTN length = 1;
         return t.smbus_->interface()->Execute(t.smbus_->interface(), address, 0x10,
                                               EfiSmbusWriteByte, FALSE, &length, Wild<VOID>());
       }},
  };
}

TEST_F(GuestBoundaryTest, BadPointersAreNamedFaultsThatLeaveTheHostObjectsWhole) {
  for (const BadPointerCase& c : BadPointerCases()) {
    SCOPED_TRACE(c.name);
    const HostState before = State();
    const size_t trace_before = machine_.trace().size();
    {
      Machine::Context context(machine_, "test", c.in_smm);
      try {
        c.call(*this);
        ADD_FAILURE() << "no fault";
      } catch (const GuestFault& fault) {
        EXPECT_NE(std::string(fault.what()).find(c.fault), std::string::npos) << fault.what();
      }
    }
    EXPECT_TRUE(State() == before);
    // Nothing reached the bus: the pointers are checked before any device access.
    for (size_t i = trace_before; i < machine_.trace().size(); i++) {
      const TraceEntry& e = machine_.trace().entries()[i];
      EXPECT_TRUE(e.kind == TraceKind::kService || e.kind == TraceKind::kEvent) << e.name;
    }
  }
  // The services still work afterwards.
  BOOLEAN in_smm = 7;
  EXPECT_EQ(smm_->base_protocol()->InSmm(smm_->base_protocol(), &in_smm), EFI_SUCCESS);
  EXPECT_EQ(in_smm, FALSE);
}

// With a guest memory map installed, the services reach an image's memory only through it: a
// buffer the map refuses is a fault even though the host could read it, and it stays untouched.
TEST_F(GuestBoundaryTest, ImageMemoryIsReachedOnlyThroughTheGuestMap) {
  alignas(16) uint8_t forbidden[64];
  std::memset(forbidden, 0x5A, sizeof(forbidden));
  const std::vector<uint8_t> pattern(forbidden, forbidden + sizeof(forbidden));
  ForbiddenRange map(forbidden, sizeof(forbidden));
  const HostState before = State();

  EFI_SMBUS_DEVICE_ADDRESS address{};
  address.SmbusDeviceAddress = 0x4E;
  UINTN length = 1;
  EXPECT_THROW(smbus_->interface()->Execute(smbus_->interface(), address, 0x10, EfiSmbusReadByte,
                                            FALSE, &length, forbidden),
               GuestFault);
  EXPECT_THROW(Config()->ReadItem(Config(), CONFIG_ITEM_08010002, forbidden), GuestFault);
  EXPECT_THROW(Config()->WriteItem(Config(), CONFIG_ITEM_08010002, forbidden), GuestFault);
  EXPECT_THROW(Codec()->Request(Codec(), CODEC_VERB_REQUEST_QUERY, forbidden), GuestFault);
  {
    Machine::Context smm(machine_, "test", true);
    EXPECT_THROW(Smst().SmmIo.Io.Read(&Smst().SmmIo, SMM_IO_UINT8, 0x80, 4, forbidden + 60 + 1),
                 GuestFault);
    EFI_HANDLE handle = nullptr;
    EXPECT_THROW(smm_->sw_dispatch()->Register(
                     smm_->sw_dispatch(), NoSwHandler,
                     reinterpret_cast<EFI_SMM_SW_DISPATCH_CONTEXT*>(forbidden), &handle),
                 GuestFault);
    EFI_SMM_SW_DISPATCH_CONTEXT context{0x55};
    EXPECT_THROW(smm_->sw_dispatch()->Register(smm_->sw_dispatch(), NoSwHandler, &context,
                                               reinterpret_cast<EFI_HANDLE*>(forbidden + 8)),
                 GuestFault);
  }
  EXPECT_EQ(std::vector<uint8_t>(forbidden, forbidden + sizeof(forbidden)), pattern);
  EXPECT_TRUE(State() == before);
}

// --- SMRAM as the chipset decodes it -------------------------------------------------------------

TEST_F(GuestBoundaryTest, OpenCloseAndLockDecideWhatCodeOutsideSmmReaches) {
  EFI_SMM_ACCESS_PROTOCOL* access = smm_->access();
  const size_t trace_from = machine_.trace().size();
  const uint64_t at = kSmramBase + 0x100;
  machine_.PokeMem(at, 4, 0x12345678);
  auto read = [&] {
    Machine::Context dxe(machine_, "test", false);
    return machine_.MemRead(at, 4);
  };
  auto region_state = [&] {
    UINTN size = sizeof(EFI_SMRAM_DESCRIPTOR);
    EFI_SMRAM_DESCRIPTOR map{};
    EXPECT_EQ(access->GetCapabilities(access, &size, &map), EFI_SUCCESS);
    return map.RegionState & (EFI_SMRAM_OPEN | EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED);
  };

  // Closed from reset: reads all ones.
  EXPECT_EQ(read(), 0xFFFFFFFFu);
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(region_state(), EFI_SMRAM_CLOSED);

  EXPECT_EQ(access->Open(access, 0), EFI_SUCCESS);
  EXPECT_TRUE(machine_.smram_open());
  EXPECT_TRUE(access->OpenState);
  EXPECT_EQ(region_state(), EFI_SMRAM_OPEN);
  EXPECT_EQ(read(), 0x12345678u);
  EXPECT_EQ(access->Open(access, 1), EFI_INVALID_PARAMETER);  // one SMRAM range

  EXPECT_EQ(access->Close(access, 0), EFI_SUCCESS);
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(read(), 0xFFFFFFFFu);
  // The interface's state fields are the core's report, never its input.
  access->OpenState = TRUE;
  EXPECT_EQ(read(), 0xFFFFFFFFu);

  EXPECT_EQ(access->Open(access, 0), EFI_SUCCESS);
  EXPECT_EQ(access->Lock(access, 0), EFI_SUCCESS);
  EXPECT_TRUE(access->LockState);
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(region_state(), EFI_SMRAM_CLOSED | EFI_SMRAM_LOCKED);
  EXPECT_EQ(access->Open(access, 0), EFI_DEVICE_ERROR);
  EXPECT_FALSE(machine_.smram_open());
  EXPECT_EQ(read(), 0xFFFFFFFFu);
  {
    Machine::Context smm(machine_, "test", true);
    EXPECT_EQ(machine_.MemRead(at, 4), 0x12345678u);  // SMM code still reaches it
    // The lock holds for SMM code too: an Open from SMM does not leave SMRAM open behind it.
    EXPECT_EQ(access->Open(access, 0), EFI_DEVICE_ERROR);
    EXPECT_FALSE(machine_.smram_open());
  }
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(read(), 0xFFFFFFFFu);
  auto opens = machine_.trace().Services("SmmAccess.Open");
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_EQ(opens.back().args, "index=0");
  EXPECT_EQ(opens.back().status, StatusTo64(EFI_DEVICE_ERROR));
  // The blocked accesses are traced as such.
  size_t blocked = 0;
  for (size_t i = trace_from; i < machine_.trace().size(); i++) {
    blocked += machine_.trace().entries()[i].blocked ? 1 : 0;
  }
  EXPECT_EQ(blocked, 5u);
}

TEST_F(GuestBoundaryTest, EndOfDxeClosesAndLocksSmram) {
  EFI_SMM_ACCESS_PROTOCOL* access = smm_->access();
  ASSERT_EQ(access->Open(access, 0), EFI_SUCCESS);
  smm_->EndOfDxe();
  EXPECT_FALSE(machine_.smram_open());
  EXPECT_TRUE(machine_.smram_locked());
  EXPECT_TRUE(access->LockState);
  EXPECT_FALSE(access->OpenState);
  EXPECT_EQ(access->Open(access, 0), EFI_DEVICE_ERROR);
  ASSERT_FALSE(machine_.trace().entries().empty());
  bool traced = false;
  for (const TraceEntry& e : machine_.trace().entries()) {
    traced |= e.kind == TraceKind::kEvent && e.name == "EndOfDxe";
  }
  EXPECT_TRUE(traced);
}

}  // namespace
}  // namespace sim
