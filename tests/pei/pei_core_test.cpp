// The simulated PEI core as a module sees it through the services table: PPI database and
// notifications in both orders, the HOB list, pool, the read-only variable PPI and the SMBus PPI.
#include <cstring>

#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

constexpr EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

// A global log is needed because RecordNotify is a plain function pointer that gets no per-test
// context.
struct NotifyLog {
  std::vector<std::pair<void*, std::string>> calls;  // PPI handed over, image that ran
};
// SetUp points this at the fixture's log and TearDown sets it back to null.
NotifyLog* g_notify_log = nullptr;

// Records the PPI the core hands over and the image current during the call, which shows in whose
// context the notification ran.
EFI_STATUS EFIAPI RecordNotify(CONST EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR*,
                               VOID* ppi) {
  Machine* machine = ActiveMachine();
  g_notify_log->calls.push_back({ppi, machine->trace().ImageName(machine->current_image())});
  return EFI_SUCCESS;
}

class PeiCoreTest : public BoardPeiTest {
 protected:
  void SetUp() override {
    BoardPeiTest::SetUp();
    g_notify_log = &log_;
  }
  void TearDown() override { g_notify_log = nullptr; }
  const EFI_PEI_SERVICES& table() { return **services(); }
  // Registers under the given image name so that later callbacks can be checked against the
  // registrant.
  EFI_STATUS RegisterNotify(const EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, const char* image) {
    Machine::Context context(machine_, image, false);
    return table().NotifyPpi(services(), descriptor);
  }
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR* descriptor) {
    // Installs under a different image name from the watcher, so a callback logged as "watcher"
    // was not run in the installer's context.
    Machine::Context context(machine_, "installer", false);
    return table().InstallPpi(services(), descriptor);
  }
  NotifyLog log_;
  int ppi_a_ = 1;
  int ppi_b_ = 2;
  // A single callback-type descriptor that also ends its list, watching kTestGuid.
  const EFI_PEI_NOTIFY_DESCRIPTOR notify_ = {0x80000020, &kTestGuid, RecordNotify};
};

TEST_F(PeiCoreTest, NotificationRunsAtInstallAndForPpisAlreadyInstalled) {
  EFI_PEI_PPI_DESCRIPTOR first = {0x80000010, &kTestGuid, &ppi_a_};
  EFI_PEI_PPI_DESCRIPTOR second = {0x80000010, &kTestGuid, &ppi_b_};
  ASSERT_EQ(Install(&first), EFI_SUCCESS);
  EXPECT_TRUE(log_.calls.empty());
  // Registered after the first install: runs for it at once, in the registrant's context.
  ASSERT_EQ(RegisterNotify(&notify_, "watcher"), EFI_SUCCESS);
  ASSERT_EQ(log_.calls.size(), 1u);
  EXPECT_EQ(log_.calls[0], std::make_pair(static_cast<void*>(&ppi_a_), std::string("watcher")));
  // A later install of the same GUID runs it again before InstallPpi returns.
  ASSERT_EQ(Install(&second), EFI_SUCCESS);
  ASSERT_EQ(log_.calls.size(), 2u);
  EXPECT_EQ(log_.calls[1], std::make_pair(static_cast<void*>(&ppi_b_), std::string("watcher")));

  void* found = nullptr;
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  // Instance 0 is the first install, so instance 1 finds the second; instance 2 does not exist.
  EXPECT_EQ(table().LocatePpi(services(), &kTestGuid, 1, &descriptor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &ppi_b_);
  EXPECT_EQ(descriptor, &second);
  // A null descriptor pointer is accepted when only the PPI is wanted.
  EXPECT_EQ(table().LocatePpi(services(), &kTestGuid, 2, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(PeiCoreTest, MalformedListsAreRefusedWhole) {
  // The first descriptor has no end flag, so the list continues into the second, whose flags lack
  // the PPI type bit; the whole list is rejected, including the valid first entry.
  EFI_PEI_PPI_DESCRIPTOR list[] = {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kTestGuid, &ppi_a_},
                                   {0x80000000, &kTestGuid, &ppi_b_}};  // no PPI flag
  EXPECT_EQ(Install(list), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_->FindPpi(kTestGuid), nullptr);
  // The PPI type bit where a notify type is required makes the registration invalid.
  EFI_PEI_NOTIFY_DESCRIPTOR bad = {0x80000010, &kTestGuid, RecordNotify};  // not a notify type
  EXPECT_EQ(RegisterNotify(&bad, "watcher"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core_->notification_count(), 0u);
}

TEST_F(PeiCoreTest, CreateHobRoundsUpAndFillsNewMemory) {
  // The HOBs pile up across iterations; each pass compares against its own before snapshot.
  for (uint8_t fill : {0x00, 0xA5, 0xFF}) {
    SCOPED_TRACE(fill);
    core_->set_new_memory_fill(fill);
    auto before = core_->HobListBytes();
    VOID* hob = nullptr;
    ASSERT_EQ(table().CreateHob(services(), EFI_HOB_TYPE_GUID_EXTENSION, 27, &hob), EFI_SUCCESS);
    auto after = core_->HobListBytes();
    // The new HOB replaced the end-of-list HOB, which moved behind it.
    ASSERT_EQ(after.size(), before.size() + 32);
    // The new HOB starts where the end-of-list HOB was. A length of 27 rounds up to 32: an 8-byte
    // header (type 4, length 32) and 24 fill bytes.
    size_t at = before.size() - 8;
    EXPECT_EQ(static_cast<uint8_t*>(hob), core_->hob_list() + at);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + at, after.begin() + at + 8),
              (std::vector<uint8_t>{4, 0, 32, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + at + 8, after.begin() + at + 32),
              std::vector<uint8_t>(24, fill));
    EXPECT_EQ(std::vector<uint8_t>(after.end() - 8, after.end()),
              (std::vector<uint8_t>{0xFF, 0xFF, 8, 0, 0, 0, 0, 0}));
  }
  // The handoff HOB opens the list and points at its end.
  auto bytes = core_->HobListBytes();
  EXPECT_EQ(bytes[0], EFI_HOB_TYPE_HANDOFF);
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  std::memcpy(&handoff, bytes.data(), sizeof(handoff));
  // EfiEndOfHobList points at the start of the 8-byte end HOB, not past it.
  EXPECT_EQ(handoff.EfiEndOfHobList,
            reinterpret_cast<uintptr_t>(core_->hob_list()) + bytes.size() - 8);
}

TEST_F(PeiCoreTest, PoolComesFromTheHobList) {
  VOID* buffer = nullptr;
  ASSERT_EQ(table().AllocatePool(services(), 12, &buffer), EFI_SUCCESS);
  const uint8_t* header = static_cast<uint8_t*>(buffer) - 8;
  EXPECT_EQ(header[0], EFI_HOB_TYPE_MEMORY_POOL);
  // With the 8-byte header, 12 bytes makes 20, which rounds up to 24.
  EXPECT_EQ(header[2], 24);  // 8-byte header and 12 bytes, rounded up
  // The injected status is given in 64-bit form and should come back from the next AllocatePool as
  // EFI_OUT_OF_RESOURCES.
  machine_.faults().FailNth("AllocatePool", 2, StatusTo64(EFI_OUT_OF_RESOURCES));
  EXPECT_EQ(table().AllocatePool(services(), 12, &buffer), EFI_OUT_OF_RESOURCES);
  // 0x10000 bytes cannot fit in the 64 KiB HOB list at all.
  EXPECT_EQ(table().AllocatePool(services(), 0x10000, &buffer), EFI_OUT_OF_RESOURCES);
}

TEST_F(PeiCoreTest, FullHobListRefusesCreateHob) {
  VOID* hob = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  int created = 0;
  while ((status = table().CreateHob(services(), 4, 0xFF00, &hob)) == EFI_SUCCESS) created++;
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(created, 1);  // a 64 KiB list holds one HOB of 0xFF00 bytes besides the handoff HOB
  // A length of 4 is shorter than the 8-byte HOB header. It is reported as invalid even though the
  // list is full, so the length check comes before the space check.
  EXPECT_EQ(table().CreateHob(services(), 4, 4, &hob), EFI_INVALID_PARAMETER);
}

TEST_F(PeiCoreTest, GetVariableSizes) {
  auto* variables =
      static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI*>(core_->FindPpi(gEfiPeiReadOnlyVariablePpiGuid));
  ASSERT_NE(variables, nullptr);
  uint8_t buffer[8];
  UINTN size = sizeof(buffer);
  // Setup is not yet set at this point, so the call returns not found.
  EXPECT_EQ(
      variables->GetVariable(services(), u"Setup", &gSetupVariableGuid, nullptr, &size, buffer),
      EFI_NOT_FOUND);

  SetSetup({1, 2, 3, 4, 5, 6, 7, 8, 9});
  std::memset(buffer, 0xEE, sizeof(buffer));
  EXPECT_EQ(
      variables->GetVariable(services(), u"Setup", &gSetupVariableGuid, nullptr, &size, buffer),
      EFI_BUFFER_TOO_SMALL);
  // The size is set to the 9 bytes needed even though nothing was copied.
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(buffer[0], 0xEE);  // nothing copied

  SetSetup({1, 2, 3});
  size = sizeof(buffer);
  UINT32 attributes = 0;
  EXPECT_EQ(
      variables->GetVariable(services(), u"Setup", &gSetupVariableGuid, &attributes, &size, buffer),
      EFI_SUCCESS);
  // On success the size shrinks from 8 to the 3 bytes copied, and the buffer beyond them is left
  // as it was.
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
            (std::vector<uint8_t>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

  // The index 4 matches this being the fourth GetVariable call in this test.
  machine_.faults().FailNth(kFaultGetVariable, 4, StatusTo64(EFI_DEVICE_ERROR));
  EXPECT_EQ(
      variables->GetVariable(services(), u"Setup", &gSetupVariableGuid, nullptr, &size, buffer),
      EFI_DEVICE_ERROR);
}

TEST_F(PeiCoreTest, SmbusPpiPassesTransactionsToTheBus) {
  core_->InstallSmbusPpi();
  auto* smbus = static_cast<EFI_PEI_SMBUS_PPI*>(core_->FindPpi(gEfiPeiSmbusPpiGuid));
  ASSERT_NE(smbus, nullptr);
  EFI_SMBUS_DEVICE_ADDRESS address = {};
  address.SmbusDeviceAddress = 0x28;
  uint8_t value = 0x5A;
  UINTN length = 1;
  EXPECT_EQ(
      smbus->Execute(services(), smbus, address, 0x40, EfiSmbusWriteByte, FALSE, &length, &value),
      EFI_SUCCESS);
  // A single write-byte transaction reaches the bus log with its address, command, operation and
  // data.
  ASSERT_EQ(smbus_.log.size(), 1u);
  EXPECT_EQ(smbus_.log[0], (SmbusRecord{0x28, 0x40, EfiSmbusWriteByte, {0x5A}}));

  smbus_.absent.insert(0x28);
  EXPECT_EQ(
      smbus->Execute(services(), smbus, address, 0x40, EfiSmbusWriteByte, FALSE, &length, &value),
      EFI_DEVICE_ERROR);
  // 33 bytes is over the 32-byte SMBus block limit.
  length = 33;
  uint8_t block[33] = {};
  EXPECT_EQ(
      smbus->Execute(services(), smbus, address, 0, EfiSmbusWriteBlock, FALSE, &length, block),
      EFI_INVALID_PARAMETER);
  // The absent-device write is still logged, but the oversized block is refused before it reaches
  // the bus.
  EXPECT_EQ(smbus_.log.size(), 2u);
}

}  // namespace
}  // namespace sim::testing
