// Runtime variable services over the machine's variable store.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "common/setup_record.h"
#include "dxe_core/dxe_fixture.h"

namespace sim {
namespace {

constexpr UINT32 kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class VariablesTest : public DxeCoreTest {
 protected:
  VariablesTest() { store_ = machine_.Find<VariableStore>(VariableStore::kDeviceName); }
  VariableStore* store_;
};

TEST_F(VariablesTest, RoundTripThroughTheStore) {
  uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, kNvBsRt, sizeof(data), data),
            EFI_SUCCESS);
  auto stored = store_->Get(u"Setup", gSetupVariableGuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->attributes, kNvBsRt);
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{1, 2, 3, 4, 5}));

  // A larger buffer: the stored size comes back; the attribute pointer is optional.
  uint8_t buffer[309] = {};
  UINTN size = sizeof(buffer);
  EXPECT_EQ(rt_->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(buffer[4], 5);
  EXPECT_EQ(buffer[5], 0);
  UINT32 attributes = 0;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &gSetupVariableGuid, &attributes, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(attributes, kNvBsRt);

  auto calls = machine_.trace().Services("SetVariable");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, "\"Setup\" EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9 attributes=0x7 size=5");
}

TEST_F(VariablesTest, TooSmallBufferGetsTheSizeAndNoData) {
  store_->Set(u"Setup", gSetupVariableGuid, kNvBsRt, std::vector<uint8_t>(400, 0x5A));
  uint8_t buffer[309];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &gSetupVariableGuid, &attributes, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 400u);
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_TRUE(
      std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t b) { return b == 0xEE; }));
  // Asking for the size with no buffer at all.
  size = 0;
  EXPECT_EQ(rt_->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 400u);
}

TEST_F(VariablesTest, MissingVariablesAndDeletion) {
  uint8_t buffer[8];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(rt_->GetVariable(u"Setup", &gSetupVariableGuid, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(size, sizeof(buffer));

  uint8_t one = 1;
  ASSERT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, kNvBsRt, 1, &one), EFI_SUCCESS);
  // Same name, other GUID: another variable.
  EXPECT_EQ(rt_->GetVariable(u"Setup", &kTestGuidA, nullptr, &size, buffer), EFI_NOT_FOUND);
  // Size 0 deletes, and so do attributes 0; deleting what is not there is not found.
  EXPECT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(store_->Get(u"Setup", gSetupVariableGuid).has_value());
  EXPECT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, kNvBsRt, 0, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, kNvBsRt, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"Setup", &gSetupVariableGuid, 0, 1, &one), EFI_SUCCESS);
  EXPECT_EQ(store_->size(), 0u);
}

TEST_F(VariablesTest, InvalidRequestsLeaveTheStoreAlone) {
  store_->Set(u"Existing", gSetupVariableGuid, kNvBsRt, {7});
  uint8_t data[4] = {};
  std::vector<uint8_t> huge(VariableStore::kMaxVariableSize + 1);
  struct Case {
    const char* what;
    const CHAR16* name;
    const EFI_GUID* guid;
    UINT32 attributes;
    UINTN size;
    VOID* data;
    EFI_STATUS expected;
  } cases[] = {
      {"runtime access without boot-service access", u"V", &gSetupVariableGuid,
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 4, data, EFI_INVALID_PARAMETER},
      {"runtime access only", u"V", &gSetupVariableGuid, EFI_VARIABLE_RUNTIME_ACCESS, 4, data,
       EFI_INVALID_PARAMETER},
      {"non-volatile without any access", u"V", &gSetupVariableGuid, EFI_VARIABLE_NON_VOLATILE, 4,
       data, EFI_INVALID_PARAMETER},
      {"unknown attribute bit", u"V", &gSetupVariableGuid, kNvBsRt | 0x100, 4, data,
       EFI_INVALID_PARAMETER},
      {"authenticated write", u"V", &gSetupVariableGuid, kNvBsRt | 0x20, 4, data, EFI_UNSUPPORTED},
      {"null name", nullptr, &gSetupVariableGuid, kNvBsRt, 4, data, EFI_INVALID_PARAMETER},
      {"empty name", u"", &gSetupVariableGuid, kNvBsRt, 4, data, EFI_INVALID_PARAMETER},
      {"null GUID", u"V", nullptr, kNvBsRt, 4, data, EFI_INVALID_PARAMETER},
      {"size without data", u"V", &gSetupVariableGuid, kNvBsRt, 4, nullptr, EFI_INVALID_PARAMETER},
      {"other attributes than stored", u"Existing", &gSetupVariableGuid,
       EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, data, EFI_INVALID_PARAMETER},
      {"larger than the store takes", u"V", &gSetupVariableGuid, kNvBsRt, huge.size(), huge.data(),
       EFI_OUT_OF_RESOURCES},
      {"non-volatile name no file can carry", u"a/b", &gSetupVariableGuid, kNvBsRt, 4, data,
       EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt_->SetVariable(c.name, c.guid, c.attributes, c.size, c.data), c.expected) << c.what;
  }
  EXPECT_EQ(store_->size(), 1u);
  EXPECT_EQ(store_->Get(u"Existing", gSetupVariableGuid)->data, std::vector<uint8_t>{7});

  UINTN size = sizeof(data);
  EXPECT_EQ(rt_->GetVariable(nullptr, &gSetupVariableGuid, nullptr, &size, data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Existing", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Existing", &gSetupVariableGuid, nullptr, nullptr, data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->GetVariable(u"Existing", &gSetupVariableGuid, nullptr, &size, nullptr),
            EFI_INVALID_PARAMETER);
}

// Non-volatile variables are stored one to a file named "<name>-<guid>": the longest name whose file
// name fits NAME_MAX is taken, one character more is not; a volatile variable never needs a file.
TEST_F(VariablesTest, NonVolatileNamesFitAFileName) {
  uint8_t data[1] = {1};
  const std::u16string longest(NAME_MAX - 37, u'N');
  const std::u16string too_long = longest + u'N';
  const std::u16string wide(NAME_MAX / 3, u'\u20AC');  // 3 bytes each in the file name
  EXPECT_EQ(rt_->SetVariable(longest.c_str(), &gSetupVariableGuid, kNvBsRt, 1, data), EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(too_long.c_str(), &gSetupVariableGuid, kNvBsRt, 1, data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(wide.c_str(), &gSetupVariableGuid, kNvBsRt, 1, data),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt_->SetVariable(too_long.c_str(), &gSetupVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, data),
            EFI_SUCCESS);
  EXPECT_TRUE(store_->Get(longest, gSetupVariableGuid).has_value());
  EXPECT_FALSE(store_->Get(wide, gSetupVariableGuid).has_value());
  EXPECT_EQ(store_->Get(too_long, gSetupVariableGuid)->attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
}

TEST_F(VariablesTest, AppendWriteExtendsTheData) {
  uint8_t a[2] = {1, 2}, b[1] = {3};
  ASSERT_EQ(rt_->SetVariable(u"Log", &kTestGuidA, 0x47, sizeof(a), a), EFI_SUCCESS);
  ASSERT_EQ(rt_->SetVariable(u"Log", &kTestGuidA, 0x47, sizeof(b), b), EFI_SUCCESS);
  ASSERT_EQ(rt_->SetVariable(u"Log", &kTestGuidA, 0x47, 0, nullptr), EFI_SUCCESS);  // no change
  auto stored = store_->Get(u"Log", kTestGuidA);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->attributes, kNvBsRt);
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{1, 2, 3}));
}

// The store holds what a flash store of its size holds: filled to the last byte, the variable that
// takes the last bytes is stored and the next byte is refused, with nothing stored changed.
// Replacing or deleting a variable frees its room; volatile variables have room of their own.
TEST_F(VariablesTest, TheStoreHoldsItsCapacityAndNoMore) {
  constexpr size_t kChunk = 4000;
  std::vector<uint8_t> data(VariableStore::kMaxVariableSize, 0x5A);
  // Names of five characters: each variable takes 32 + 12 + its padded data.
  auto name = [](int i) {
    std::u16string text = u"V0000";
    for (int k = 4; k > 0; k--, i /= 10) text[k] = static_cast<char16_t>(u'0' + i % 10);
    return text;
  };
  int count = 0;
  while (VariableStore::kCapacity - store_->Used(true) >= VariableStore::Footprint(5, kChunk) * 2) {
    ASSERT_EQ(rt_->SetVariable(name(count++).c_str(), &kTestGuidA, kNvBsRt, kChunk, data.data()),
              EFI_SUCCESS);
  }
  // The last one fills the room exactly (its data is a multiple of 4 bytes, so no padding).
  const size_t last = VariableStore::kCapacity - store_->Used(true) - VariableStore::Footprint(5, 0);
  ASSERT_EQ(rt_->SetVariable(u"Last0", &kTestGuidA, kNvBsRt, last, data.data()), EFI_SUCCESS);
  EXPECT_EQ(store_->Used(true), VariableStore::kCapacity);
  const nlohmann::json full = store_->Save();

  uint8_t one[1] = {1};
  EXPECT_EQ(rt_->SetVariable(u"Next0", &kTestGuidA, kNvBsRt, 1, one), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rt_->SetVariable(u"Last0", &kTestGuidA, kNvBsRt, last + 1, data.data()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rt_->SetVariable(u"Last0", &kTestGuidA, kNvBsRt | 0x40, 1, one), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store_->Save(), full);
  const std::string traced = machine_.trace().Services("SetVariable").back().args;
  EXPECT_EQ(traced.substr(traced.size() - 11), " store full") << traced;

  // A volatile variable has room of its own; rewriting one in place, smaller, or deleting one
  // gives room back.
  EXPECT_EQ(rt_->SetVariable(u"Next0", &kTestGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, one),
            EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"Last0", &kTestGuidA, kNvBsRt, last, data.data()), EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"Last0", &kTestGuidA, kNvBsRt, last - 4, data.data()), EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"Next0", &kTestGuidA, kNvBsRt, 1, one), EFI_INVALID_PARAMETER)
      << "other attributes than stored";
  EXPECT_EQ(rt_->SetVariable(u"Other", &kTestGuidA, kNvBsRt, 1, one), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(rt_->SetVariable(name(0).c_str(), &kTestGuidA, kNvBsRt, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt_->SetVariable(u"Other", &kTestGuidA, kNvBsRt, 1, one), EFI_SUCCESS);
  EXPECT_EQ(store_->Used(true), VariableStore::kCapacity - VariableStore::Footprint(5, kChunk) - 4 +
                                    VariableStore::Footprint(5, 1));

  // Volatile variables fill their own room the same way.
  while (rt_->SetVariable(name(count++).c_str(), &kTestGuidB, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          VariableStore::kMaxVariableSize, data.data()) == EFI_SUCCESS) {
  }
  EXPECT_LE(store_->Used(false), VariableStore::kCapacity);
  EXPECT_GT(store_->Used(false) + VariableStore::Footprint(5, VariableStore::kMaxVariableSize),
            VariableStore::kCapacity);
}

}  // namespace
}  // namespace sim
