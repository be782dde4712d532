// The DXE core's side of the guest boundary, with host-built callers: every pointer a service gets
// goes through the checked accessor before anything reads or writes it (here, with no emulator, the
// accessor refuses the null page and ranges that wrap or exceed 4 GiB), a null pointer where UEFI
// defines EFI_INVALID_PARAMETER still gives that status, a refused pointer leaves the core and the
// caller's other outputs as they were, and handles, events and registration keys are looked up by
// value, never dereferenced. A notify function in SMRAM runs with SMRAM open until SMRAM is locked.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dxe_core/dxe_fixture.h"
#include "sim/core/guest_memory.h"

namespace sim {
namespace {

// Addresses the accessor refuses in every mode: in the null page, and ranges that wrap.
template <typename T = void>
T* NullPage(uintptr_t offset = 0x10) {
  return reinterpret_cast<T*>(offset);
}
constexpr uintptr_t kWrapping = ~uintptr_t{0} - 0xFF;  // 256 bytes below the top of the space

constexpr CHAR16 kName[] = u"Probe";
int interface_x;

struct Case {
  const char* what;
  std::function<EFI_STATUS()> call;
  // The status the call gives, or nullopt when the call must raise GuestFault.
  std::optional<EFI_STATUS> status = std::nullopt;
};

TEST_F(DxeCoreTest, BadPointersFaultOrGiveTheirStatusAndChangeNothing) {
  EFI_GUID guid = kTestGuidA;
  EFI_HANDLE handle = core_->InstallProtocol(kTestGuidB, &interface_x);
  Probe probe;
  EFI_EVENT event = MakeEvent(probe, "probe", TPL_CALLBACK);
  ASSERT_EQ(rt_->SetVariable(const_cast<CHAR16*>(kName), &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4,
                             const_cast<char*>("abcd")),
            EFI_SUCCESS);
  // Outputs the calls may not touch when they fault: a sentinel-filled buffer and two words.
  std::vector<uint8_t> buffer(64, 0x5A);
  const std::vector<uint8_t> untouched = buffer;
  constexpr UINTN kSentinel = 0xC0FFEE;
  UINTN size = kSentinel;
  UINT32 attributes = 0xC0FFEE;
  VOID* out = nullptr;
  uint8_t* data = buffer.data();

  const std::vector<Case> cases = {
      // GUIDs, variable names and device paths are read for the trace text first.
      {"LocateProtocol Protocol", [&] { return bs_->LocateProtocol(NullPage<EFI_GUID>(), nullptr, &out); }},
      {"LocateProtocol null Protocol",
       [&] { return bs_->LocateProtocol(nullptr, nullptr, &out); }, EFI_INVALID_PARAMETER},
      {"LocateProtocol Interface",
       [&] { return bs_->LocateProtocol(&guid, nullptr, NullPage<VOID*>()); }},
      {"InstallProtocolInterface Handle",
       [&] {
         return bs_->InstallProtocolInterface(NullPage<EFI_HANDLE>(), &guid, EFI_NATIVE_INTERFACE,
                                              &interface_x);
       }},
      {"InstallProtocolInterface Protocol",
       [&] {
         EFI_HANDLE fresh = nullptr;
         return bs_->InstallProtocolInterface(&fresh, NullPage<EFI_GUID>(), EFI_NATIVE_INTERFACE,
                                              &interface_x);
       }},
      {"InstallProtocolInterface null Handle",
       [&] {
         return bs_->InstallProtocolInterface(nullptr, &guid, EFI_NATIVE_INTERFACE, &interface_x);
       },
       EFI_INVALID_PARAMETER},
      {"HandleProtocol Interface",
       [&] { return bs_->HandleProtocol(handle, &kTestGuidB, NullPage<VOID*>()); }},
      {"OpenProtocol Interface",
       [&] { return bs_->OpenProtocol(handle, &kTestGuidB, NullPage<VOID*>(), nullptr, nullptr, 1); }},
      {"RegisterProtocolNotify Registration",
       [&] { return bs_->RegisterProtocolNotify(&guid, event, NullPage<VOID*>()); }},
      {"RegisterProtocolNotify Protocol",
       [&] { return bs_->RegisterProtocolNotify(NullPage<EFI_GUID>(), event, &out); }},
      {"CreateEvent Event",
       [&] { return bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &probe,
                                     NullPage<EFI_EVENT>()); }},
      {"CreateEventEx EventGroup",
       [&] {
         EFI_EVENT fresh = nullptr;
         return bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &probe,
                                   NullPage<EFI_GUID>(), &fresh);
       }},
      {"AllocatePool Buffer",
       [&] { return bs_->AllocatePool(EfiBootServicesData, 16, NullPage<VOID*>()); }},
      {"AllocatePool null Buffer",
       [&] { return bs_->AllocatePool(EfiBootServicesData, 16, nullptr); }, EFI_INVALID_PARAMETER},
      {"AllocatePages Memory",
       [&] { return bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1,
                                       NullPage<EFI_PHYSICAL_ADDRESS>()); }},
      {"LocateHandle BufferSize",
       [&] { return bs_->LocateHandle(AllHandles, nullptr, nullptr, NullPage<UINTN>(), nullptr); }},
      {"LocateHandle Buffer",
       [&] {
         size = 4096;
         const EFI_STATUS status = bs_->LocateHandle(AllHandles, nullptr, nullptr, &size,
                                                     NullPage<EFI_HANDLE>());
         return status;
       }},
      {"LocateHandleBuffer Buffer",
       [&] {
         return bs_->LocateHandleBuffer(AllHandles, nullptr, nullptr, &size,
                                        NullPage<EFI_HANDLE*>());
       }},
      {"LoadImage DevicePath",
       [&] {
         EFI_HANDLE image = nullptr;
         return bs_->LoadImage(FALSE, handle, NullPage<EFI_DEVICE_PATH_PROTOCOL>(), nullptr, 0,
                               &image);
       }},
      {"GetNextMonotonicCount Count", [&] { return bs_->GetNextMonotonicCount(NullPage<UINT64>()); }},
      {"CalculateCrc32 Data",
       [&] {
         UINT32 crc = 0;
         return bs_->CalculateCrc32(reinterpret_cast<VOID*>(kWrapping), 0x200, &crc);
       }},
      {"CalculateCrc32 Crc32", [&] { return bs_->CalculateCrc32(data, 8, NullPage<UINT32>()); }},
      // CopyMem and SetMem check both ranges whole before a byte moves.
      {"CopyMem wrapping Source",
       [&] {
         bs_->CopyMem(data, reinterpret_cast<VOID*>(kWrapping), 0x200);
         return EFI_SUCCESS;
       }},
      {"CopyMem null-page Source",
       [&] {
         bs_->CopyMem(data, NullPage(), 8);
         return EFI_SUCCESS;
       }},
      {"CopyMem wrapping Destination",
       [&] {
         bs_->CopyMem(reinterpret_cast<VOID*>(kWrapping), data, 0x200);
         return EFI_SUCCESS;
       }},
      {"SetMem over 4 GiB",
       [&] {
         bs_->SetMem(data, (UINTN{1} << 32) + 1, 0);
         return EFI_SUCCESS;
       }},
      {"SetMem wrapping",
       [&] {
         bs_->SetMem(reinterpret_cast<VOID*>(kWrapping), 0x200, 0);
         return EFI_SUCCESS;
       }},
      {"SetMem null page",
       [&] {
         bs_->SetMem(NullPage(), 8, 0);
         return EFI_SUCCESS;
       }},
      // Variables: the name, the GUID and the size behind DataSize are read first; the data buffer
      // is checked before DataSize or Attributes are written.
      {"GetVariable VariableName",
       [&] { return rt_->GetVariable(NullPage<CHAR16>(), &guid, nullptr, &size, data); }},
      {"GetVariable VendorGuid",
       [&] { return rt_->GetVariable(kName, NullPage<EFI_GUID>(), nullptr, &size, data); }},
      {"GetVariable DataSize",
       [&] { return rt_->GetVariable(kName, &guid, nullptr, NullPage<UINTN>(), data); }},
      {"GetVariable Data",
       [&] { return rt_->GetVariable(kName, &guid, &attributes, &size, NullPage()); }},
      {"GetVariable Attributes",
       [&] { return rt_->GetVariable(kName, &guid, NullPage<UINT32>(), &size, data); }},
      {"SetVariable Data",
       [&] {
         return rt_->SetVariable(const_cast<CHAR16*>(kName), &guid,
                                 EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, NullPage());
       }},
      {"SetVariable null VariableName",
       [&] { return rt_->SetVariable(nullptr, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, data); },
       EFI_INVALID_PARAMETER},
      {"GetNextHighMonotonicCount HighCount",
       [&] { return rt_->GetNextHighMonotonicCount(NullPage<UINT32>()); }},
  };

  const size_t live_events = core_->LiveEvents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size = kSentinel;
    const size_t traced = machine_.trace().count();
    if (c.status) {
      EXPECT_EQ(c.call(), *c.status);
    } else {
      EXPECT_THROW(c.call(), GuestFault);
      // The fault came before the call did anything it would trace.
      EXPECT_EQ(machine_.trace().count(), traced);
    }
    if (std::string(c.what) != "LocateHandle Buffer") {
      EXPECT_EQ(size, kSentinel);
    }
    EXPECT_EQ(attributes, 0xC0FFEEu);
    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(core_->OutstandingPoolBlocks(), 0u);
    EXPECT_EQ(core_->LiveEvents(), live_events);
    EXPECT_EQ(core_->FindProtocol(kTestGuidA), nullptr);
  }
  // Nothing was registered, no count was taken and the stored variable is as it was.
  core_->InstallProtocol(kTestGuidA, &interface_x);
  EXPECT_TRUE(log_.empty());
  UINT64 count = 99;
  ASSERT_EQ(bs_->GetNextMonotonicCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  char stored[8] = {};
  size = sizeof(stored);
  ASSERT_EQ(rt_->GetVariable(kName, &guid, nullptr, &size, stored), EFI_SUCCESS);
  EXPECT_EQ(std::string(stored, size), "abcd");
}

// A page no one may read: a handle, event or key pointing at it crashes the process if the core
// follows it.
class UnreadablePage {
 public:
  UnreadablePage()
      : page_(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
  ~UnreadablePage() { munmap(page_, 4096); }
  void* at(size_t offset) const { return static_cast<uint8_t*>(page_) + offset; }

 private:
  void* page_;
};

TEST_F(DxeCoreTest, ValuesThatAreNotTheCoresAreRefusedWithoutBeingFollowed) {
  UnreadablePage fake;
  ASSERT_NE(fake.at(0), MAP_FAILED);
  Probe probe;
  EFI_EVENT event = MakeEvent(probe, "probe", TPL_CALLBACK);
  EFI_HANDLE handle = core_->InstallProtocol(kTestGuidA, &interface_x);
  // A value next to a real one (the same kind, an id the core never gave) is as unknown as a forgery.
  auto* near_event = reinterpret_cast<EFI_EVENT>(reinterpret_cast<uintptr_t>(event) + 1000);
  auto* near_handle = reinterpret_cast<EFI_HANDLE>(reinterpret_cast<uintptr_t>(handle) + 1000);

  for (EFI_EVENT bad : {static_cast<EFI_EVENT>(fake.at(0)), near_event, handle}) {
    EXPECT_EQ(bs_->SignalEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->CheckEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->CloseEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->SetTimer(bad, TimerCancel, 0), EFI_INVALID_PARAMETER);
    VOID* key = nullptr;
    EXPECT_EQ(bs_->RegisterProtocolNotify(&kTestGuidA, bad, &key), EFI_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
  }
  for (EFI_HANDLE bad : {static_cast<EFI_HANDLE>(fake.at(0)), near_handle, event}) {
    VOID* found = nullptr;
    EXPECT_EQ(bs_->HandleProtocol(bad, &kTestGuidA, &found), EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->OpenProtocol(bad, &kTestGuidA, &found, nullptr, nullptr, 1),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->UninstallProtocolInterface(bad, &kTestGuidA, &interface_x),
              EFI_INVALID_PARAMETER);
    EFI_HANDLE target = bad;
    EXPECT_EQ(bs_->InstallProtocolInterface(&target, &kTestGuidB, EFI_NATIVE_INTERFACE,
                                            &interface_x),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(bs_->StartImage(bad, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(found, nullptr);
  }
  // A registration key that is not one: LocateProtocol finds nothing through it.
  for (VOID* bad : {fake.at(0), static_cast<VOID*>(event), static_cast<VOID*>(handle)}) {
    VOID* found = &probe;
    EXPECT_EQ(bs_->LocateProtocol(&kTestGuidA, bad, &found), EFI_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    UINTN size = 0;
    EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, nullptr, bad, &size, nullptr), EFI_NOT_FOUND);
  }
  // The trace names them as unknown, as before.
  const auto signals = machine_.trace().Services("SignalEvent");
  ASSERT_EQ(signals.size(), 3u);
  for (const TraceEntry& signal : signals) EXPECT_EQ(signal.args, "unknown-event");
  // The real ones still work.
  EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"probe@8"}));
}

// A notify function that records whether SMRAM was open while it ran.
Machine* smram_machine = nullptr;
std::vector<bool> smram_open_during_notify;
VOID EFIAPI SmramNotify(EFI_EVENT, VOID*) {
  smram_open_during_notify.push_back(smram_machine->smram_open());
}

TEST_F(DxeCoreTest, ANotifyFunctionInSmramRunsWithSmramOpenUntilItIsLocked) {
  smram_machine = &machine_;
  smram_open_during_notify.clear();
  // SMRAM, for this test, is where the notify function lies.
  machine_.AddSmram(reinterpret_cast<uintptr_t>(&SmramNotify), 1);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SmramNotify, nullptr, &event),
            EFI_SUCCESS);

  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);  // closed: opened around the call
  EXPECT_FALSE(machine_.smram_open());
  ASSERT_TRUE(machine_.OpenSmram());  // already open: stays open
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_TRUE(machine_.smram_open());
  machine_.LockSmram();  // locked: the call is made with SMRAM closed
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_FALSE(machine_.smram_open());
  EXPECT_EQ(smram_open_during_notify, (std::vector<bool>{true, true, false}));
}

TEST_F(DxeCoreTest, ANotifyFunctionOutsideSmramLeavesSmramClosed) {
  smram_machine = &machine_;
  smram_open_during_notify.clear();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SmramNotify, nullptr, &event),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(smram_open_during_notify, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace sim
