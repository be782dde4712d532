// JoinDevicePaths: the full path of the image file from the device's path and the file path, for
// whole paths, missing ones, legacy end nodes and paths whose walk stops before an end node.
#include <gtest/gtest.h>

#include <optional>

#include "common/efi/efi.h"
#include "sim/core/image.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "sim/vars/variable_store.h"
#include "smm/hwmon_smm.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kNodeA = {0x01, 0x01, 0x06, 0x00, 0xAA, 0xAB};      // hardware node, 6 bytes
const Bytes kNodeB = {0x04, 0x04, 0x08, 0x00, 'b', 0, 'c', 0};  // file-path node, 8 bytes
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};
const Bytes kLegacyEnd = {0xFF, 0xFF, 0x04, 0x00};
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};
const Bytes kTypeZero = {0x00, 0x01, 0x04, 0x00};
const Bytes kLengthZero = {0x01, 0x01, 0x00, 0x00};
const Bytes kLengthTwo = {0x01, 0x01, 0x02, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct JoinCase {
  const char* name;
  std::optional<Bytes> first;
  std::optional<Bytes> second;
  Bytes joined;
};

void PrintTo(const JoinCase& c, std::ostream* out) { *out << c.name; }

const JoinCase kCases[] = {
    {"BothWhole", Cat({kNodeA, kEnd}), Cat({kNodeB, kEnd}), Cat({kNodeA, kNodeB, kEnd})},
    {"LegacyEndOfTheFirstIsAnEndNode", Cat({kNodeA, kLegacyEnd}), Cat({kNodeB, kEnd}),
     Cat({kNodeA, kNodeB, kEnd})},
    {"SecondKeepsItsLegacyEnd", Cat({kNodeA, kEnd}), Cat({kNodeB, kLegacyEnd}),
     Cat({kNodeA, kNodeB, kLegacyEnd})},
    {"EndOfInstanceIsAnOrdinaryNode", Cat({kNodeA, kEndInstance, kNodeA, kEnd}), Cat({kEnd}),
     Cat({kNodeA, kEndInstance, kNodeA, kEnd})},
    {"BothMissing", std::nullopt, std::nullopt, kEnd},
    {"FirstMissing", std::nullopt, Cat({kNodeB, kEnd}), Cat({kNodeB, kEnd})},
    {"SecondMissing", Cat({kNodeA, kLegacyEnd}), std::nullopt, Cat({kNodeA, kLegacyEnd})},
    // A first path whose walk stops before an end node gives all the nodes it walked.
    {"FirstStopsAtATypeZeroNode", Cat({kNodeA, kTypeZero, kNodeA}), Cat({kNodeB, kEnd}),
     Cat({kNodeA, kNodeB, kEnd})},
    {"FirstOfSizeZero", Cat({kTypeZero, kNodeA}), Cat({kNodeB, kEnd}), Cat({kNodeB, kEnd})},
    {"FirstStartsWithLengthZero", Cat({kLengthZero, kNodeA}), Cat({kNodeB, kEnd}),
     Cat({kNodeB, kEnd})},
    {"NodeShorterThanItsHeaderEndsTheWalk", Cat({kNodeA, kLengthTwo, kEnd}), Cat({kNodeB, kEnd}),
     Cat({kNodeA, kNodeB, kEnd})},
    // A second path without an end node is terminated by the join.
    {"SecondWithoutAnEndNode", Cat({kNodeA, kEnd}), Cat({kNodeB, kTypeZero}),
     Cat({kNodeA, kNodeB, kEnd})},
    {"BothOfSizeZero", Cat({kTypeZero}), Cat({kTypeZero}), kEnd},
};

class JoinDevicePathsTest : public ::testing::TestWithParam<JoinCase> {
 protected:
  JoinDevicePathsTest() {
    machine_.Add<VariableStore>();
    dxe_ = std::make_unique<DxeCore>(machine_);
    image_ = Image::Load("hwmon_smm");
    *static_cast<EFI_BOOT_SERVICES**>(image_->Symbol("gBS")) = dxe_->boot_services();
    join_ = image_->Function<decltype(&JoinDevicePaths)>("JoinDevicePaths");
  }

  Machine machine_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<Image> image_;
  ImageCode<decltype(&JoinDevicePaths)> join_;
};

TEST_P(JoinDevicePathsTest, JoinedPathInBootServicesPool) {
  const JoinCase& c = GetParam();
  // Each path in its own exact-size buffer, so a read past it is seen by the address sanitizer.
  auto buffer = [](const std::optional<Bytes>& path) {
    std::unique_ptr<uint8_t[]> copy;
    if (path) {
      copy.reset(new uint8_t[path->size()]);
      std::copy(path->begin(), path->end(), copy.get());
    }
    return copy;
  };
  std::unique_ptr<uint8_t[]> first = buffer(c.first);
  std::unique_ptr<uint8_t[]> second = buffer(c.second);
  auto* joined = join_(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(first.get()),
                       reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(second.get()));
  ASSERT_NE(joined, nullptr);
  auto allocations = machine_.trace().Services("AllocatePool");
  ASSERT_EQ(allocations.size(), 1u);
  EXPECT_EQ(allocations[0].args, "type=4 size=" + std::to_string(c.joined.size()));
  const auto* bytes = reinterpret_cast<const uint8_t*>(joined);
  EXPECT_EQ(Bytes(bytes, bytes + c.joined.size()), c.joined);
  EXPECT_EQ(dxe_->boot_services()->FreePool(joined), EFI_SUCCESS);
  EXPECT_EQ(dxe_->OutstandingPoolBlocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, JoinDevicePathsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JoinDevicePathsFailureTest, FailedAllocationGivesNoPath) {
  Machine machine;
  machine.Add<VariableStore>();
  DxeCore dxe(machine);
  auto image = Image::Load("hwmon_smm");
  *static_cast<EFI_BOOT_SERVICES**>(image->Symbol("gBS")) = dxe.boot_services();
  machine.faults().FailNth("AllocatePool", 1, (uint64_t{1} << 63) | 9);
  Bytes path = Cat({kNodeA, kEnd});
  auto join = image->Function<decltype(&JoinDevicePaths)>("JoinDevicePaths");
  EXPECT_EQ(join(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                 reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data())),
            nullptr);
  EXPECT_EQ(dxe.OutstandingPoolBlocks(), 0u);
}

}  // namespace
}  // namespace sim
