// Events of the DXE core: notify functions queued by TPL (highest first, FIFO within a TPL), never
// interrupted by a lower TPL, closable from inside themselves; the boot-event groups; the image a
// notify function runs as.
#include <gtest/gtest.h>

#include <limits>

#include "dxe_core/dxe_fixture.h"
#include "sim/core/image_fault.h"

namespace sim {
namespace {

int x_interface;

TEST_F(DxeCoreTest, NotifyTplRunsFirstThenFifoWithinTheTpl) {
  Probe callback1, notify, callback2;
  EFI_EVENT c1 = MakeEvent(callback1, "callback1", TPL_CALLBACK);
  EFI_EVENT n = MakeEvent(notify, "notify", TPL_NOTIFY);
  EFI_EVENT c2 = MakeEvent(callback2, "callback2", TPL_CALLBACK);

  EXPECT_EQ(bs_->RaiseTPL(TPL_HIGH_LEVEL), static_cast<EFI_TPL>(TPL_APPLICATION));
  for (EFI_EVENT event : {c1, n, c2}) ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs_->SignalEvent(c1), EFI_SUCCESS);  // already queued: still one run
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(core_->PendingNotifications(), 3u);

  // Lowering to TPL_CALLBACK lets only the TPL_NOTIFY function run.
  bs_->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16"}));
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16", "callback1@8", "callback2@8"}));
  EXPECT_EQ(core_->current_tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(DxeCoreTest, ArrivalNotificationsRunByTplNotByRegistrationOrder) {
  Probe callback, notify;
  Watch(callback, "callback", kTestGuidA, TPL_CALLBACK);
  Watch(notify, "notify", kTestGuidA, TPL_NOTIFY);
  core_->InstallProtocol(kTestGuidA, &x_interface);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify@16", "callback@8"}));
}

TEST_F(DxeCoreTest, NothingOfLowerOrEqualTplNestsInsideANotifyFunction) {
  Probe outer, inner_notify, callback;
  EFI_EVENT c = MakeEvent(callback, "callback", TPL_CALLBACK);
  EFI_EVENT n2 = MakeEvent(inner_notify, "notify2", TPL_NOTIFY);
  EFI_EVENT n1 = MakeEvent(outer, "notify1", TPL_NOTIFY);
  outer.action = [&](EFI_EVENT) {
    EXPECT_EQ(bs_->SignalEvent(c), EFI_SUCCESS);
    EXPECT_EQ(bs_->SignalEvent(n2), EFI_SUCCESS);
    // Installing a protocol from here queues its TPL_CALLBACK watcher too.
    core_->InstallProtocol(kTestGuidA, &x_interface);
    log_.push_back("notify1 returns");
  };
  Probe watcher;
  Watch(watcher, "watcher", kTestGuidA, TPL_CALLBACK);
  ASSERT_EQ(bs_->SignalEvent(n1), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"notify1@16", "notify1 returns", "notify2@16",
                                            "callback@8", "watcher@8"}));
}

TEST_F(DxeCoreTest, ANotifyFunctionInterruptsACallbackFunction) {
  Probe callback, notify;
  EFI_EVENT n = MakeEvent(notify, "notify", TPL_NOTIFY);
  EFI_EVENT c = MakeEvent(callback, "callback", TPL_CALLBACK);
  callback.action = [&](EFI_EVENT) {
    EXPECT_EQ(bs_->SignalEvent(n), EFI_SUCCESS);
    log_.push_back("callback returns");
  };
  ASSERT_EQ(bs_->SignalEvent(c), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"callback@8", "notify@16", "callback returns"}));
}

TEST_F(DxeCoreTest, AnEventClosedInItsOwnNotifyFunctionNeverRunsAgain) {
  Probe probe;
  EFI_EVENT event = nullptr;
  Watch(probe, "self_closing", kTestGuidA, TPL_CALLBACK, &event);
  probe.action = [&](EFI_EVENT self) {
    EXPECT_EQ(self, event);
    EXPECT_EQ(bs_->CloseEvent(self), EFI_SUCCESS);
  };
  const size_t live = core_->LiveEvents();
  core_->InstallProtocol(kTestGuidA, &x_interface);
  core_->InstallProtocol(kTestGuidA, &x_interface);
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(core_->LiveEvents(), live - 1);
  // The closed handle is refused, not mistaken for a newer event.
  EXPECT_EQ(bs_->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CloseEvent(event), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, AnEventClosedWhileQueuedDoesNotRun) {
  Probe first, second, third;
  EFI_EVENT e2 = MakeEvent(second, "second", TPL_CALLBACK);
  EFI_EVENT e1 = MakeEvent(first, "first", TPL_CALLBACK);
  EFI_EVENT e3 = MakeEvent(third, "third", TPL_CALLBACK);
  first.action = [&](EFI_EVENT) { EXPECT_EQ(bs_->CloseEvent(e2), EFI_SUCCESS); };
  bs_->RaiseTPL(TPL_NOTIFY);
  for (EFI_EVENT event : {e1, e2, e3}) ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(bs_->CloseEvent(e3), EFI_SUCCESS);
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(log_, (std::vector<std::string>{"first@8"}));
  EXPECT_EQ(core_->PendingNotifications(), 0u);
}

TEST_F(DxeCoreTest, ReadyToBootAndLegacyBootEachRunTheirOwnEvents) {
  Probe ready_closing, ready_staying, legacy, plain;
  MakeEvent(ready_closing, "ready_closing", TPL_CALLBACK, EFI_EVENT_SIGNAL_READY_TO_BOOT);
  MakeEvent(ready_staying, "ready_staying", TPL_CALLBACK, EFI_EVENT_SIGNAL_READY_TO_BOOT);
  MakeEvent(legacy, "legacy", TPL_CALLBACK, EFI_EVENT_SIGNAL_LEGACY_BOOT);
  MakeEvent(plain, "plain", TPL_CALLBACK);
  // Like the board's boot-event handler: close the event that ran.
  ready_closing.action = legacy.action = [&](EFI_EVENT self) { bs_->CloseEvent(self); };

  core_->SignalReadyToBoot();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready_closing@8", "ready_staying@8"}));
  core_->SignalReadyToBoot();
  core_->SignalLegacyBoot();
  core_->SignalLegacyBoot();
  EXPECT_EQ(log_, (std::vector<std::string>{"ready_closing@8", "ready_staying@8", "ready_staying@8",
                                            "legacy@8"}));
  auto ready = machine_.trace().Select(
      [](const TraceEntry& e) { return e.kind == TraceKind::kEvent && e.name == "ReadyToBoot"; });
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].args, "event#1 event#2");
  EXPECT_EQ(ready[1].args, "event#2");
}

TEST_F(DxeCoreTest, EventGroupsBySignalOrConfigurationTable) {
  Probe one, two, other;
  EFI_EVENT e1 = nullptr, e2 = nullptr, e3 = nullptr;
  one = {&log_, "one", core_.get(), nullptr};
  two = {&log_, "two", core_.get(), nullptr};
  other = {&log_, "other", core_.get(), nullptr};
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &one, &kTestGuidA, &e1),
            EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, &two, &kTestGuidA, &e2),
            EFI_SUCCESS);
  ASSERT_EQ(
      bs_->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &other, &kTestGuidB, &e3),
      EFI_SUCCESS);
  // Signalling one member signals the group.
  ASSERT_EQ(bs_->SignalEvent(e1), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"two@16", "one@8"}));
  // Installing a configuration table signals the group of its GUID.
  log_.clear();
  ASSERT_EQ(bs_->InstallConfigurationTable(&kTestGuidB, &x_interface), EFI_SUCCESS);
  EXPECT_EQ(log_, (std::vector<std::string>{"other@8"}));
  EFI_SYSTEM_TABLE* st = core_->system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &x_interface);
  ASSERT_EQ(bs_->InstallConfigurationTable(&kTestGuidB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 0u);
  EXPECT_EQ(bs_->InstallConfigurationTable(&kTestGuidB, nullptr), EFI_NOT_FOUND);
  // The legacy boot-event types take no group GUID.
  EFI_EVENT e4 = nullptr;
  EXPECT_EQ(bs_->CreateEventEx(EFI_EVENT_SIGNAL_READY_TO_BOOT, TPL_CALLBACK, LogNotify, &one,
                               &kTestGuidA, &e4),
            EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, CreateEventChecksTypeAndTpl) {
  Probe probe;
  probe.log = &log_;
  probe.core = core_.get();
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    bool with_function;
    EFI_STATUS expected;
  } cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_SUCCESS},
      {EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, EFI_SUCCESS},
      {EFI_EVENT_SIGNAL_READY_TO_BOOT, TPL_CALLBACK, true, EFI_SUCCESS},
      {EFI_EVENT_SIGNAL_LEGACY_BOOT, TPL_NOTIFY, true, EFI_SUCCESS},
      {0, 0, false, EFI_SUCCESS},  // no notify function: the TPL is not looked at
      {EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, 9, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
      {EFI_EVENT_SIGNAL_READY_TO_BOOT, 0, true, EFI_INVALID_PARAMETER},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x205, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {0x12345678, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(
        bs_->CreateEvent(c.type, c.tpl, c.with_function ? LogNotify : nullptr, &probe, &event),
        c.expected)
        << "type " << std::hex << c.type << " tpl " << c.tpl;
    EXPECT_EQ(event != nullptr, c.expected == EFI_SUCCESS);
  }
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &probe, nullptr),
            EFI_INVALID_PARAMETER);
}

// RaiseTPL to a lower TPL, RestoreTPL to a higher one and levels outside the four are faults of the
// calling image: the call is traced as refused, the level stays, and the fault names the image.
TEST_F(DxeCoreTest, TplServicesFaultTheCallerThatBreaksTheirRules) {
  Machine::Context driver(machine_, "some_driver", false);
  EXPECT_EQ(bs_->RaiseTPL(TPL_NOTIFY), static_cast<EFI_TPL>(TPL_APPLICATION));
  const std::vector<std::pair<const char*, std::function<void()>>> broken = {
      {"RaiseTPL to TPL_CALLBACK, below the current TPL_NOTIFY",
       [&] { bs_->RaiseTPL(TPL_CALLBACK); }},
      {"RaiseTPL to TPL 32, above TPL_HIGH_LEVEL", [&] { bs_->RaiseTPL(TPL_HIGH_LEVEL + 1); }},
      {"RestoreTPL to TPL_HIGH_LEVEL, above the current TPL_NOTIFY",
       [&] { bs_->RestoreTPL(TPL_HIGH_LEVEL); }},
      {"RestoreTPL to TPL 3, below TPL_APPLICATION", [&] { bs_->RestoreTPL(TPL_APPLICATION - 1); }},
  };
  for (const auto& [message, call] : broken) {
    SCOPED_TRACE(message);
    try {
      call();
      ADD_FAILURE() << "no fault";
    } catch (const ImageFault& fault) {
      EXPECT_EQ(fault.image(), "some_driver");
      EXPECT_NE(std::string(fault.what()).find(message), std::string::npos) << fault.what();
    }
    EXPECT_EQ(core_->current_tpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  }
  bs_->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(core_->current_tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  auto raises = machine_.trace().Services("RaiseTPL");
  ASSERT_EQ(raises.size(), 3u);
  EXPECT_EQ(raises[1].status, StatusTo64(EFI_INVALID_PARAMETER));
  EXPECT_EQ(machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "ImageFault";
  }).size(), 4u);
}

// Stall moves the virtual clock by exactly its microseconds; one that would run the clock past the
// end of its 64 bits of nanoseconds is a fault of the caller, and the clock never goes back.
TEST_F(DxeCoreTest, StallAdvancesTheClockExactlyOrFaultsPastItsEnd) {
  Machine::Context driver(machine_, "some_driver", false);
  // A service call costs its own modelled time; Stall adds exactly its microseconds to it.
  Time start = machine_.now();
  EXPECT_EQ(bs_->Stall(0), EFI_SUCCESS);
  const Time call = machine_.now() - start;
  start = machine_.now();
  EXPECT_EQ(bs_->Stall(1), EFI_SUCCESS);
  EXPECT_EQ(machine_.now() - start, call + 1000);
  constexpr Time kEnd = std::numeric_limits<Time>::max();
  for (const UINTN us : {UINTN{1} << 63, ~UINTN{0}, static_cast<UINTN>(kEnd / 1000 + 1),
                         static_cast<UINTN>((kEnd - machine_.now()) / 1000 + 1)}) {
    SCOPED_TRACE(us);
    const Time before = machine_.now();
    EXPECT_THROW(bs_->Stall(us), ImageFault);
    EXPECT_EQ(machine_.now(), before);
  }
  // The longest stall that fits takes the clock to its end, where it stays.
  const UINTN longest = static_cast<UINTN>((kEnd - machine_.now()) / 1000);
  EXPECT_EQ(bs_->Stall(longest), EFI_SUCCESS);
  EXPECT_GT(machine_.now(), kEnd - 1000);
  const Time end = machine_.now();
  EXPECT_THROW(bs_->Stall(1), ImageFault);
  EXPECT_GE(machine_.now(), end);
}

// Each boot service has a highest TPL it may be called at: memory and protocol services up to
// TPL_NOTIFY, LoadImage and StartImage below TPL_CALLBACK, UnloadImage and Exit up to TPL_CALLBACK,
// WaitForEvent and ExitBootServices at TPL_APPLICATION only. At its ceiling a call goes through;
// one level above, it is a fault of the caller.
TEST_F(DxeCoreTest, BootServicesAboveTheirTplCeilingAreFaults) {
  struct CeilingCase {
    const char* service;
    EFI_TPL allowed;   // highest level tried that the service accepts
    EFI_TPL refused;   // lowest level tried that is a fault
    std::function<void()> call;
  };
  VOID* interface = nullptr;
  VOID* block = nullptr;
  EFI_HANDLE handle = nullptr;
  UINTN index = 0;
  const CeilingCase cases[] = {
      {"LocateProtocol", TPL_NOTIFY, TPL_HIGH_LEVEL,
       [&] { bs_->LocateProtocol(&kTestGuidA, nullptr, &interface); }},
      {"HandleProtocol", TPL_NOTIFY, TPL_HIGH_LEVEL,
       [&] { bs_->HandleProtocol(core_->firmware_volume_handle(), &kTestGuidA, &interface); }},
      {"InstallProtocolInterface", TPL_NOTIFY, TPL_HIGH_LEVEL,
       [&] {
         handle = nullptr;
         bs_->InstallProtocolInterface(&handle, &kTestGuidB, EFI_NATIVE_INTERFACE, &x_interface);
       }},
      {"AllocatePool", TPL_NOTIFY, TPL_HIGH_LEVEL,
       [&] {
         if (bs_->AllocatePool(EfiBootServicesData, 8, &block) == EFI_SUCCESS) bs_->FreePool(block);
       }},
      {"StartImage", TPL_APPLICATION, TPL_CALLBACK,
       [&] { bs_->StartImage(core_->firmware_volume_handle(), nullptr, nullptr); }},
      {"UnloadImage", TPL_CALLBACK, TPL_NOTIFY,
       [&] { bs_->UnloadImage(core_->firmware_volume_handle()); }},
      {"WaitForEvent", TPL_APPLICATION, TPL_CALLBACK,
       [&] { bs_->WaitForEvent(0, nullptr, &index); }},
  };
  Machine::Context driver(machine_, "some_driver", false);
  for (const CeilingCase& c : cases) {
    SCOPED_TRACE(c.service);
    bs_->RaiseTPL(c.allowed);
    EXPECT_NO_THROW(c.call());
    bs_->RestoreTPL(TPL_APPLICATION);
    bs_->RaiseTPL(c.refused);
    try {
      c.call();
      ADD_FAILURE() << "no fault";
    } catch (const ImageFault& fault) {
      EXPECT_EQ(fault.image(), "some_driver");
      EXPECT_NE(std::string(fault.what()).find(std::string(c.service) + " called at "),
                std::string::npos)
          << fault.what();
    }
    bs_->RestoreTPL(TPL_APPLICATION);
  }
}

TEST_F(DxeCoreTest, NotifyFunctionsRunAsTheImageThatCreatedTheEvent) {
  Probe probe;
  probe.action = [&](EFI_EVENT) {
    VOID* interface = nullptr;
    bs_->LocateProtocol(&kTestGuidA, nullptr, &interface);
  };
  {
    Machine::Context driver(machine_, "some_driver", false);
    Watch(probe, "watch", kTestGuidA, TPL_NOTIFY);
  }
  core_->InstallProtocol(kTestGuidA, &x_interface);  // by the platform
  ASSERT_EQ(log_.size(), 1u);
  const Trace& trace = machine_.trace();
  auto install = trace.Services("InstallProtocolInterface");
  auto locate = trace.Services("LocateProtocol");
  auto notify = trace.Select([](const TraceEntry& e) { return e.name == "EventNotify"; });
  ASSERT_EQ(install.size(), 1u);
  ASSERT_EQ(locate.size(), 1u);
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(trace.ImageName(install[0].image), trace.ImageName(0));
  EXPECT_EQ(trace.ImageName(notify[0].image), "some_driver");
  EXPECT_EQ(trace.ImageName(locate[0].image), "some_driver");
  EXPECT_LT(install[0].time, locate[0].time);  // the install is recorded before its notification
  EXPECT_EQ(machine_.current_image(), 0);
}

}  // namespace
}  // namespace sim
