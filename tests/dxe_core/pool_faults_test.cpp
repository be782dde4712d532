// Pool with leak accounting, and failures injected at the service seam.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/setup_record.h"
#include "dxe_core/dxe_fixture.h"

namespace sim {
namespace {

// The 64-bit status the fault plan injects and the trace records; the services under test hand it
// back to the caller as EFI_DEVICE_ERROR.
constexpr uint64_t kDeviceError64 = 0x8000000000000007ull;
// Only its address matters: it is installed as an interface and compared against the pointer that
// LocateProtocol hands back.
int x_interface;

TEST_F(DxeCoreTest, PoolBlocksAreCountedUntilFreed) {
  VOID* blocks[3] = {};
  for (UINTN i = 0; i < 3; i++) {
    // The sizes are 16, 17 and 18, so the byte count below is 51. That shows each block is counted
    // at the size asked for.
    ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 16 + i, &blocks[i]), EFI_SUCCESS);
  }
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 3u);
  EXPECT_EQ(core_->OutstandingPoolBytes(), 16u + 17u + 18u);
  // Fresh pool is not zeroed.
  EXPECT_EQ(static_cast<uint8_t*>(blocks[0])[0], 0xAF);
  // Freeing the first and last blocks but not the middle one checks that blocks are tracked one by
  // one, whatever the order they are freed in.
  EXPECT_EQ(bs_->FreePool(blocks[0]), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePool(blocks[2]), EFI_SUCCESS);
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 1u);

  // Double free and a pointer the pool never gave out are refused and traced.
  uint8_t on_stack[4];
  // blocks[0] was freed above, so this is a double free. It is refused without changing the count.
  EXPECT_EQ(bs_->FreePool(blocks[0]), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePool(on_stack), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 1u);
  // There have been five FreePool calls so far: two successes and three refusals. Index 3 is the
  // on-stack pointer, traced as an unknown block with the refusal status in its 64-bit form.
  auto frees = machine_.trace().Services("FreePool");
  ASSERT_EQ(frees.size(), 5u);
  EXPECT_EQ(frees[3].args, "unknown block");
  EXPECT_EQ(frees[3].status, StatusTo64(EFI_INVALID_PARAMETER));

  VOID* block = nullptr;
  // EfiMaxMemoryType lies past the valid types and EfiConventionalMemory is refused as a pool
  // type. A null out pointer is refused as well. None of these calls writes block, which stays
  // null.
  EXPECT_EQ(bs_->AllocatePool(EfiMaxMemoryType, 8, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiConventionalMemory, 8, &block), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(block, nullptr);
  // Still only the middle block: refused calls leave the accounting as it was.
  EXPECT_EQ(core_->OutstandingPoolBlocks(), 1u);
  // The block still outstanding is what a module would have leaked; the core releases it when it
  // goes, so only the count above tells.
}

TEST_F(DxeCoreTest, PagesAreAlignedAndFreedByTheirCount) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &address), EFI_SUCCESS);
  // Page allocations come back on 4096-byte boundaries, and both pages can be written in full.
  EXPECT_EQ(address % 4096, 0u);
  std::memset(reinterpret_cast<void*>(address), 0, 2 * 4096);  // all of it is usable
  // AllocateAddress is not modelled. The frees below reuse address, so this refused call must
  // leave it unchanged.
  EXPECT_EQ(bs_->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_UNSUPPORTED);
  // Pages are freed only by the count they were allocated with. Freeing 1 of 2 is refused and
  // leaves the range allocated, so freeing 2 then succeeds, and a second free of the range is not
  // found.
  EXPECT_EQ(bs_->FreePages(address, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->FreePages(address, 2), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(address, 2), EFI_NOT_FOUND);
}

TEST_F(DxeCoreTest, FaultOnTheNthCallOnly) {
  // FailNth counts calls of the service from one, so only the second LocateProtocol fails; the
  // first and third run normally.
  machine_.faults().FailNth("LocateProtocol", 2, kDeviceError64);
  core_->InstallProtocol(kTestGuidA, &x_interface);
  VOID* results[3];
  EFI_STATUS statuses[3];
  for (int i = 0; i < 3; i++) {
    results[i] = &results;  // sentinel: a failed call must not touch it
    statuses[i] = bs_->LocateProtocol(&kTestGuidA, nullptr, &results[i]);
  }
  EXPECT_EQ(statuses[0], EFI_SUCCESS);
  EXPECT_EQ(statuses[1], EFI_DEVICE_ERROR);
  EXPECT_EQ(statuses[2], EFI_SUCCESS);
  EXPECT_EQ(results[0], &x_interface);
  EXPECT_EQ(results[1], &results);
  EXPECT_EQ(results[2], &x_interface);
  auto calls = machine_.trace().Services("LocateProtocol");
  ASSERT_EQ(calls.size(), 3u);
  // The trace keeps the injected 64-bit value for the failed call, while the caller saw
  // EFI_DEVICE_ERROR.
  EXPECT_EQ(calls[1].status, kDeviceError64);
}

// Every service a module uses consults the fault plan first: with the service failing always, the
// call returns the injected status, is traced with it and has no effect.
TEST_F(DxeCoreTest, EveryServiceCanBeFailedWithNoEffect) {
  // The SignalEvent case takes an empty log_ as proof that this probe's event did not run.
  Probe probe;
  probe.log = &log_;
  probe.core = core_.get();
  EFI_EVENT event = MakeEvent(probe, "event", TPL_CALLBACK);
  EFI_HANDLE handle = core_->InstallProtocol(kTestGuidA, &x_interface);
  VOID* pool = nullptr;
  // One pool block exists before the cases. The AllocatePool and FreePool cases check that the
  // count stays at one.
  ASSERT_EQ(bs_->AllocatePool(EfiBootServicesData, 8, &pool), EFI_SUCCESS);
  uint8_t setup = 3;
  // A one-byte "Setup" gives the GetVariable case something to read and the SetVariable delete
  // case something to remove.
  ASSERT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, 7, 1, &setup), EFI_SUCCESS);
  // Taken after MakeEvent, so the CreateEvent and CloseEvent cases compare against a count that
  // includes event.
  const size_t live_events = core_->LiveEvents();

  // out points at itself. Each case that could write through out checks that it still does.
  VOID* out = &out;
  EFI_HANDLE new_handle = nullptr;
  uint8_t buffer[4] = {};
  // The GetVariable case counts as untouched only if size is still 4 and buffer[0] is still 0.
  UINTN size = sizeof(buffer);
  struct Case {
    const char* service;
    std::function<EFI_STATUS()> call;
    std::function<bool()> untouched;
  } cases[] = {
      {"LocateProtocol", [&] { return bs_->LocateProtocol(&kTestGuidA, nullptr, &out); },
       [&] { return out == &out; }},
      {"HandleProtocol", [&] { return bs_->HandleProtocol(handle, &kTestGuidA, &out); },
       [&] { return out == &out; }},
      {"InstallProtocolInterface",
       [&] {
         // Nothing installs kTestGuidB before this, so a null FindProtocol result shows the failed
         // install added nothing.
         return bs_->InstallProtocolInterface(&new_handle, &kTestGuidB, EFI_NATIVE_INTERFACE,
                                              &x_interface);
       },
       [&] { return new_handle == nullptr && core_->FindProtocol(kTestGuidB) == nullptr; }},
      {"RegisterProtocolNotify",
       [&] { return bs_->RegisterProtocolNotify(&kTestGuidB, event, &out); },
       [&] { return out == &out; }},
      {"CreateEvent",
       [&] {
         // out doubles as the event out pointer, so the same self-pointer check applies.
         return bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogNotify, &probe,
                                 reinterpret_cast<EFI_EVENT*>(&out));
       },
       [&] { return out == &out && core_->LiveEvents() == live_events; }},
      {"SignalEvent", [&] { return bs_->SignalEvent(event); }, [&] { return log_.empty(); }},
      {"CloseEvent", [&] { return bs_->CloseEvent(event); },
       [&] { return core_->LiveEvents() == live_events; }},
      {"AllocatePool", [&] { return bs_->AllocatePool(EfiBootServicesData, 8, &out); },
       [&] { return out == &out && core_->OutstandingPoolBlocks() == 1; }},
      {"FreePool", [&] { return bs_->FreePool(pool); },
       [&] { return core_->OutstandingPoolBlocks() == 1; }},
      {"GetVariable",
       [&] { return rt_->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &size, buffer); },
       [&] { return buffer[0] == 0 && size == sizeof(buffer); }},
      {"SetVariable",
       [&] { return rt_->SetVariable(u"Setup", &gSetupVariableGuid, 7, 0, nullptr); },
       [&] { return core_->variables().Get(u"Setup", gSetupVariableGuid).has_value(); }},
  };
  for (const auto& c : cases) {
    // Clearing first means each case runs with exactly one rule: its own service always failing.
    machine_.faults().Clear();
    machine_.faults().FailAlways(c.service, kDeviceError64);
    // Two calls show that FailAlways keeps failing after the first hit, unlike FailNth.
    for (int call = 0; call < 2; call++) {
      EXPECT_EQ(c.call(), EFI_DEVICE_ERROR) << c.service;
    }
    EXPECT_TRUE(c.untouched()) << c.service;
    // The last trace entry must be this service's second call, recorded with the injected value,
    // with no traced call after it.
    const auto& last = machine_.trace().entries().back();
    EXPECT_EQ(last.name, c.service);
    EXPECT_EQ(last.status, kDeviceError64) << c.service;
  }
  // With the plan cleared, the block allocated before the cases can be freed, and none is left
  // outstanding.
  machine_.faults().Clear();
  EXPECT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
}

}  // namespace
}  // namespace sim
