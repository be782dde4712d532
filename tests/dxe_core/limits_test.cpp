// What images can make the DXE core keep is limited: the last record within each limit is made,
// the next call returns EFI_OUT_OF_RESOURCES and keeps nothing.
#include <gtest/gtest.h>

#include <vector>

#include "dxe_core/dxe_fixture.h"

namespace sim {
namespace {

VOID EFIAPI Quiet(EFI_EVENT, VOID*) {}

// Calls `make` until it fails (at most `limit` + 1 times); returns how many succeeded and the
// status of the call that failed.
template <typename Make>
std::pair<size_t, EFI_STATUS> UntilRefused(size_t limit, Make make) {
  for (size_t made = 0; made <= limit; made++) {
    const EFI_STATUS status = make();
    if (status != EFI_SUCCESS) return {made, status};
  }
  return {limit + 1, EFI_SUCCESS};
}

TEST_F(DxeCoreTest, EventsStopAtTheLimitClosedOnesIncluded) {
  const size_t before = core_->LiveEvents();
  EFI_EVENT event = nullptr;
  auto [made, status] = UntilRefused(DxeCore::kMaxEvents, [&] {
    EFI_STATUS created = bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Quiet, nullptr, &event);
    if (created == EFI_SUCCESS) {
      EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
    }
    return created;
  });
  EXPECT_EQ(made, DxeCore::kMaxEvents - before);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(core_->LiveEvents(), before);
}

TEST_F(DxeCoreTest, PoolBlocksStopAtTheLimitAndAFreedOneMakesRoom) {
  const size_t before = core_->OutstandingPoolBlocks() + core_->OutstandingPageRuns();
  std::vector<void*> blocks;
  auto [made, status] = UntilRefused(DxeCore::kMaxPoolBlocks, [&] {
    void* block = nullptr;
    EFI_STATUS allocated = bs_->AllocatePool(EfiBootServicesData, 1, &block);
    if (allocated == EFI_SUCCESS) blocks.push_back(block);
    return allocated;
  });
  EXPECT_EQ(made, DxeCore::kMaxPoolBlocks - before);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS pages = 0;
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages),
            EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(bs_->FreePool(blocks.back()), EFI_SUCCESS);
  blocks.pop_back();
  EXPECT_EQ(bs_->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  EXPECT_EQ(bs_->FreePages(pages, 1), EFI_SUCCESS);
  for (void* block : blocks) ASSERT_EQ(bs_->FreePool(block), EFI_SUCCESS);
}

TEST_F(DxeCoreTest, HandlesInterfacesAndRegistrationsStopAtTheirLimits) {
  static const EFI_GUID kGuids[] = {kTestGuidA, kTestGuidB};
  // New handles until the handle limit; interfaces on an existing handle are still taken.
  EFI_HANDLE first = nullptr;
  auto [handles, refused] = UntilRefused(DxeCore::kMaxHandles, [&] {
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs_->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&kGuids[0]),
                                                      EFI_NATIVE_INTERFACE, nullptr);
    if (first == nullptr) first = handle;
    return status;
  });
  EXPECT_GT(handles, DxeCore::kMaxHandles - 16);
  EXPECT_EQ(refused, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs_->InstallProtocolInterface(&first, const_cast<EFI_GUID*>(&kGuids[1]),
                                          EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);

  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Quiet, nullptr, &event), EFI_SUCCESS);
  auto [registrations, status] = UntilRefused(DxeCore::kMaxRegistrations, [&] {
    void* key = nullptr;
    return bs_->RegisterProtocolNotify(const_cast<EFI_GUID*>(&kGuids[0]), event, &key);
  });
  EXPECT_EQ(registrations, DxeCore::kMaxRegistrations);
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace sim
