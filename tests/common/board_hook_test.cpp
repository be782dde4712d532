// The board-hook dispatch, built in both widths.
#include "common/board_hook.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hw.h"

namespace {

// One recorded hook call. It holds which table slot ran (the template argument N) and the code,
// context and data it received, so tests can check both call order and argument passing.
struct Call {
  int hook;
  UINT32 code;
  VOID* context;
  VOID* data;
};
// Both of these live at namespace scope because the hooks are plain functions. g_calls grows in
// call order, and g_answers[N] is what hook N returns, so N must stay within 0..2.
std::vector<Call> g_calls;
EFI_STATUS g_answers[3];

template <int N>
EFI_STATUS RecordingHook(VOID* Context, UINT32 EventCode, VOID* EventData) {
  g_calls.push_back({N, EventCode, Context, EventData});
  return g_answers[N];
}

class BoardHookTest : public ::testing::Test {
 protected:
  // The globals outlive each test, so they are reset here. Every hook declines with
  // EFI_UNSUPPORTED unless a test sets its answer.
  void SetUp() override {
    g_calls.clear();
    g_answers[0] = g_answers[1] = g_answers[2] = EFI_UNSUPPORTED;
  }
};

// Hooks 1 and 2 both succeed, but selection stops at index 1. So only two calls are recorded and
// hook 2 is never asked. The nullptr entry ends the table.
TEST_F(BoardHookTest, FirstExactSuccessIsSelectedAndLaterHooksAreNotAsked) {
  const BoardHook table[] = {RecordingHook<0>, RecordingHook<1>, RecordingHook<2>, nullptr};
  g_answers[1] = EFI_SUCCESS;
  g_answers[2] = EFI_SUCCESS;
  int context = 0, data = 0;
  EXPECT_EQ(SelectBoardHook(table, &context, BOARD_EVENT_DXE_DETECT, &data), 1u);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].hook, 0);
  EXPECT_EQ(g_calls[1].hook, 1);
  for (const Call& call : g_calls) {
    EXPECT_EQ(call.code, BOARD_EVENT_DXE_DETECT);
    EXPECT_EQ(call.context, &context);
    EXPECT_EQ(call.data, &data);
  }
}

// Only EFI_SUCCESS selects a hook. A warning (nonzero, error bit clear) declines like an error, so
// all three hooks are asked and the result is BOARD_HOOK_NONE.
TEST_F(BoardHookTest, WarningsAndErrorsDecline) {
  const BoardHook table[] = {RecordingHook<0>, RecordingHook<1>, RecordingHook<2>, nullptr};
  g_answers[0] = EFI_WARN_UNKNOWN_GLYPH;  // nonzero with the error bit clear
  g_answers[1] = EFI_PROTOCOL_ERROR;
  g_answers[2] = EFI_WARN_BUFFER_TOO_SMALL;
  EXPECT_EQ(SelectBoardHook(table, nullptr, BOARD_EVENT_SMM_DETECT, nullptr), BOARD_HOOK_NONE);
  EXPECT_EQ(g_calls.size(), 3u);
}

TEST_F(BoardHookTest, EmptyTableCallsNothing) {
  const BoardHook table[] = {nullptr};
  EXPECT_EQ(SelectBoardHook(table, nullptr, BOARD_EVENT_PEI_DETECT, nullptr), BOARD_HOOK_NONE);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(BoardHookTest, ForwardingReachesOnlyTheSelectedHookWithNullContext) {
  const BoardHook table[] = {RecordingHook<0>, RecordingHook<1>, nullptr};
  g_answers[1] = EFI_WARN_DELETE_FAILURE;
  int data = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // Forwarding calls only entry 1, with a null context. Its warning is copied into status, and the
  // call still reports true.
  EXPECT_TRUE(ForwardBoardEvent(table, 1, BOARD_EVENT_DXE_CONFIG_ITEMS_READY, &data, &status));
  EXPECT_EQ(status, EFI_WARN_DELETE_FAILURE);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].hook, 1);
  EXPECT_EQ(g_calls[0].context, nullptr);
  EXPECT_EQ(g_calls[0].data, &data);

  g_calls.clear();
  // This sentinel shows that forwarding to BOARD_HOOK_NONE leaves status untouched.
  status = 0x1234;
  EXPECT_FALSE(ForwardBoardEvent(table, BOARD_HOOK_NONE, BOARD_EVENT_DXE_ARRIVAL_ONLY, nullptr, &status));
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(status, 0x1234u);
}

// The error bit is the top bit of UINTN, so constants differ between 32- and 64-bit builds.
TEST(StatusWidthTest, ErrorBitIsTheTopBitOfTheNativeWidth) {
  if (sizeof(UINTN) == 4) {
    EXPECT_EQ(EFI_UNSUPPORTED, 0x80000003u);
    EXPECT_EQ(EFI_PROTOCOL_ERROR, 0x80000018u);
  } else {
    EXPECT_EQ(static_cast<uint64_t>(EFI_UNSUPPORTED), 0x8000000000000003ull);
    EXPECT_EQ(static_cast<uint64_t>(EFI_INVALID_PARAMETER), 0x8000000000000002ull);
  }
  EXPECT_TRUE(EFI_ERROR(EFI_UNSUPPORTED));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_BUFFER_TOO_SMALL));
}

TEST(ShiftRight64Test, FollowsTheRuleOfEachWidth) {
  const UINT64 value = 0x8123456789ABCDEFull;
  EXPECT_EQ(ShiftRight64(value, 0), value);
  EXPECT_EQ(ShiftRight64(value, 4), 0x08123456789ABCDEull);
  EXPECT_EQ(ShiftRight64(value, 32), 0x81234567ull);
  // Shifting by 50 keeps the top 14 bits, 10000001001000, which is 0x2048.
  EXPECT_EQ(ShiftRight64(value, 50), 0x2048ull);
  EXPECT_EQ(ShiftRight64(value, 63), 1ull);
  // Platform id field of IA32_PLATFORM_ID: bits 52:50.
  EXPECT_EQ(ShiftRight64(1ull << 50, 50) & 7, 1ull);
  // Counts of 64 or more split by width. The 32-bit build gives zero, while the 64-bit build masks
  // the count to six bits, so 68 acts as 4.
  if (sizeof(UINTN) == 4) {
    EXPECT_EQ(ShiftRight64(value, 64), 0ull);
    EXPECT_EQ(ShiftRight64(value, 68), 0ull);
  } else {
    EXPECT_EQ(ShiftRight64(value, 64), value);  // count taken modulo 64
    EXPECT_EQ(ShiftRight64(value, 68), value >> 4);
  }
}

}  // namespace
