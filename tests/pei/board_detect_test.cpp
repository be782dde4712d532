// board_pei's entry point: the detect rule, the installed board-info record, the notification for
// the SMBus PPI and the failure paths around them.
#include <cstdio>
#include <cstring>

#include "tests/pei/pei_test_board.h"

namespace sim::testing {
namespace {

using HookFn = EFI_STATUS (*)(VOID*, UINT32, VOID*);
using NotifyFn = EFI_STATUS(EFIAPI*)(CONST EFI_PEI_SERVICES**, EFI_PEI_NOTIFY_DESCRIPTOR*, VOID*);

std::vector<uint8_t> RecordBytes(const void* ppi) {
  const auto* bytes = static_cast<const uint8_t*>(ppi);
  return std::vector<uint8_t>(bytes, bytes + 12);
}

struct DetectCase {
  uint64_t platform_id;
  uint16_t device_id;
  bool accepted;
  size_t device_id_reads;
};

class DetectRuleTest : public BoardPeiTest, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(DetectRuleTest, PlatformIdAndDeviceIdLowByteDecide) {
  const DetectCase& c = GetParam();
  SetPlatformId(c.platform_id);
  pci_.host_bridge_device_id = c.device_id;
  SetSetup(SetupRecord(0));
  machine_.trace().Clear();

  EFI_STATUS status = AsBoardPei(
      [&] { return Function<decltype(&DetectBoard)>("DetectBoard")(services(), nullptr); });

  EXPECT_EQ(status, c.accepted ? EFI_SUCCESS : EFI_UNSUPPORTED);
  EXPECT_EQ(Reads(kHostBridgeDeviceId).size(), c.device_id_reads);
  // A refusal happens before the Setup read and before any HOB.
  EXPECT_EQ(machine_.trace().Services("GetVariable").size(), c.accepted ? 1u : 0u);
  EXPECT_EQ(machine_.trace().Services("CreateHob").size(), c.accepted ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, DetectRuleTest,
    ::testing::Values(DetectCase{1, 0x0100, true, 1}, DetectCase{1, 0x0000, true, 1},
                      DetectCase{1, 0x0108, true, 2}, DetectCase{1, 0x2000, true, 1},
                      DetectCase{1, 0x0104, false, 2}, DetectCase{1, 0x0150, false, 2},
                      DetectCase{1, 0xFFFF, false, 2}, DetectCase{0, 0x0100, false, 0},
                      DetectCase{2, 0x0100, false, 0}, DetectCase{3, 0x0100, false, 0},
                      DetectCase{5, 0x0100, false, 0}, DetectCase{7, 0x0108, false, 0},
                      // Only bits 52:50 of the MSR count.
                      DetectCase{1 | 8, 0x0100, true, 1}),
    [](const auto& info) {
      char name[48];
      std::snprintf(name, sizeof(name), "Msr%llxDevice%04X",
                    static_cast<unsigned long long>(info.param.platform_id), info.param.device_id);
      return std::string(name);
    });

// A device id whose low byte changes between the two reads: the second read decides.
class ChangingDeviceId : public TestPci {
 public:
  uint64_t MemRead(uint64_t address, int width) override {
    if (address == kHostBridgeDeviceId) return reads_++ == 0 ? 0x0104 : 0x0108;
    return TestPci::MemRead(address, width);
  }

 private:
  int reads_ = 0;
};

TEST_F(BoardPeiTest, SecondDeviceIdReadDecides) {
  auto& changing = machine_.Add<ChangingDeviceId>();
  machine_.MapMemory(0xE0000000, 0x1000, &changing);
  EXPECT_EQ(AsBoardPei([&] {
              return Function<decltype(&DetectBoard)>("DetectBoard")(services(), nullptr);
            }),
            EFI_SUCCESS);
}

TEST_F(BoardPeiTest, RefusedBoardLeavesTheRecordUntouched) {
  SetPlatformId(0);
  BoardInfoPpi record;
  std::memset(&record, 0x5A, sizeof(record));
  AsBoardPei([&] { return Function<decltype(&DetectBoard)>("DetectBoard")(services(), &record); });
  EXPECT_EQ(RecordBytes(&record), std::vector<uint8_t>(12, 0x5A));
}

TEST_F(BoardPeiTest, RecordWithoutSetupHasOnlyTheSmbusFlag) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  void* ppi = core_->FindPpi(gBoardInfoPpiGuid);
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(RecordBytes(ppi), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  // Installed with its descriptor, and the notification registered afterwards.
  const auto& ppis = core_->ppis();
  ASSERT_EQ(ppis.size(), 2u);  // the variable PPI, then the record
  EXPECT_EQ(ppis[1].descriptor->Flags, 0x80000010u);
  EXPECT_EQ(ppis[1].image, "board_pei");
  EXPECT_EQ(core_->notification_count(), 1u);
  auto services_called = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kService && (e.name == "InstallPpi" || e.name == "NotifyPpi");
  });
  ASSERT_EQ(services_called.size(), 3u);
  EXPECT_EQ(services_called[1].name, "InstallPpi");
  EXPECT_EQ(services_called[2].name, "NotifyPpi");
}

TEST_F(BoardPeiTest, RecordWithSetupCarriesBytes209And210) {
  SetSetup(SetupRecord(0xEE, {{209, 0x01}, {210, 0x07}}));
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  void* ppi = core_->FindPpi(gBoardInfoPpiGuid);
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(RecordBytes(ppi), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x07, 0, 0}));
}

TEST_F(BoardPeiTest, SetupLargerThanTheRecordIsNotRead) {
  SetSetup(std::vector<uint8_t>(SETUP_RECORD_SIZE + 1, 0x33));
  RunEntry();
  auto calls = machine_.trace().Services("GetVariable");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, StatusTo64(EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(RecordBytes(core_->FindPpi(gBoardInfoPpiGuid))[8], 0);
  // Defaults: the chipset header's "Setup applied" bit stays clear.
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid)[2], 0x01);
}

// Leaves a pattern in the stack below the caller, where the module's buffers will lie.
__attribute__((noinline)) void PaintStack(uint8_t value) {
  volatile uint8_t area[32 * 1024];
  for (size_t i = 0; i < sizeof(area); i++) area[i] = value;
}

TEST_F(BoardPeiTest, ShortSetupLeavesZeroSettingsBehindItsEnd) {
  // 200 bytes of 0xFF: bytes 209 and 210 lie past the end and must not pick up stack content.
  SetSetup(std::vector<uint8_t>(200, 0xFF));
  PaintStack(0xFF);
  RunEntry();
  auto record = RecordBytes(core_->FindPpi(gBoardInfoPpiGuid));
  EXPECT_EQ(record[8], 0);
  EXPECT_EQ(record[9], 0);
  auto chipset = HobData(gChipsetPolicyHobGuid);
  EXPECT_EQ(chipset[2], 0x03);   // Setup was read
  EXPECT_EQ(chipset[15], 0xFF);  // byte 163 came from the variable
  EXPECT_EQ(chipset[9], 0xC0);   // bits 12 and 10 from bytes 221, 222: past the end, zero
  auto tagged = HobData(gTaggedPolicyHobGuid);
  EXPECT_EQ(tagged[4], 0x05);  // bytes 198, 199 read as 0xFF; byte 202 past the end reads 0
}

TEST_F(BoardPeiTest, MissingVariablePpiMeansDefaults) {
  machine_.faults().FailAlways("LocatePpi", StatusTo64(EFI_NOT_FOUND));
  SetSetup(SetupRecord(0xFF));
  EXPECT_EQ(AsBoardPei([&] {
              return Function<decltype(&DetectBoard)>("DetectBoard")(services(), nullptr);
            }),
            EFI_SUCCESS);
  EXPECT_TRUE(machine_.trace().Services("GetVariable").empty());
  EXPECT_EQ(HobData(gPlatformPolicyHobGuid)[10], 0x10);
}

TEST_F(BoardPeiTest, UnmatchedBoardLeavesOnlyTheNotification) {
  SetPlatformId(2);
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(core_->FindPpi(gBoardInfoPpiGuid), nullptr);
  EXPECT_EQ(core_->notification_count(), 1u);
  EXPECT_TRUE(core_->FindGuidHobs(gPlatformPolicyHobGuid).empty());
  EXPECT_TRUE(core_->FindGuidHobs(gChipsetPolicyHobGuid).empty());
  EXPECT_TRUE(core_->FindGuidHobs(gTaggedPolicyHobGuid).empty());

  core_->InstallSmbusPpi();
  EXPECT_TRUE(smbus_.log.empty());
  auto returned = machine_.trace().Select([](const TraceEntry& e) {
    return e.kind == TraceKind::kEvent && e.name == "PpiNotifyReturned";
  });
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].args, "EFI_PROTOCOL_ERROR");
}

TEST_F(BoardPeiTest, PoolFailureInstallsNothingButStillRegisters) {
  for (uint32_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    StartCore(0);
    machine_.faults().Clear();
    machine_.faults().FailNth("AllocatePool", nth, StatusTo64(EFI_OUT_OF_RESOURCES));
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    EXPECT_EQ(core_->FindPpi(gBoardInfoPpiGuid), nullptr);
    EXPECT_EQ(core_->notification_count(), 1u);
    EXPECT_EQ(core_->FindGuidHobs(gChipsetPolicyHobGuid).size(), 1u);
  }
}

TEST_F(BoardPeiTest, SmbusArrivalForwardsEvent17ToTheHook) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  core_->InstallSmbusPpi();
  // Clock generator block, 86 monitor writes, 5 aux writes.
  EXPECT_EQ(smbus_.log.size(), 92u);
  for (const auto& record : smbus_.log) EXPECT_EQ(record.image, "board_pei");
}

TEST_F(BoardPeiTest, SmbusPpiInstalledBeforeTheEntryStillNotifies) {
  core_->InstallSmbusPpi();
  EXPECT_TRUE(smbus_.log.empty());
  RunEntry();
  EXPECT_EQ(smbus_.log.size(), 92u);
}

// SmbusArrivalNotify on records that the entry point did not install.
struct NotifyCase {
  const char* name;
  uint32_t hook_index;
  uint32_t flags;
  EFI_STATUS status;
  size_t transactions;
};

class ArrivalTest : public BoardPeiTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(ArrivalTest, RecordDecidesWhatIsForwarded) {
  const NotifyCase& c = GetParam();
  core_->InstallSmbusPpi();
  BoardInfoPpi record{};
  record.HookIndex = c.hook_index;
  record.Flags = c.flags;
  EFI_PEI_PPI_DESCRIPTOR descriptor = {0x80000010, &gBoardInfoPpiGuid, &record};
  core_->InstallPpi(&descriptor);
  EFI_STATUS status = AsBoardPei(
      [&] { return Function<NotifyFn>("SmbusArrivalNotify")(services(), nullptr, nullptr); });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(smbus_.log.size(), c.transactions);
}

INSTANTIATE_TEST_SUITE_P(
    Records, ArrivalTest,
    ::testing::Values(NotifyCase{"Requested", 0, 0x100, EFI_SUCCESS, 92},
                      NotifyCase{"NotRequested", 0, 0x000, EFI_SUCCESS, 0},
                      NotifyCase{"OtherBitsOnly", 0, 0xFFFFFEFF, EFI_SUCCESS, 0},
                      NotifyCase{"RequestedAmongOtherBits", 0, 0xFFFFFFFF, EFI_SUCCESS, 92},
                      NotifyCase{"IndexPastTable", 1, 0x100, EFI_PROTOCOL_ERROR, 0},
                      NotifyCase{"IndexNone", 0xFFFFFFFF, 0x100, EFI_PROTOCOL_ERROR, 0},
                      NotifyCase{"IndexPastTableNotRequested", 7, 0x000, EFI_SUCCESS, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoardPeiTest, NotifyWithoutRecordIsAProtocolError) {
  EXPECT_EQ(AsBoardPei([&] {
              return Function<NotifyFn>("SmbusArrivalNotify")(services(), nullptr, nullptr);
            }),
            0x80000018u);
}

TEST_F(BoardPeiTest, HookRefusesOtherEventsAndNullData) {
  auto hook = Function<HookFn>("BoardPeiHook");
  machine_.trace().Clear();
  for (uint32_t code : {0x30001u, 0x0u, 0x2u, 0x10u, 0x12u, 0x80000011u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(AsBoardPei([&] { return hook((VOID*)services(), code, nullptr); }), 0x80000003u);
  }
  EXPECT_EQ(AsBoardPei([&] { return hook((VOID*)services(), 17, nullptr); }), 0x80000002u);
  EXPECT_EQ(machine_.trace().size(), 0u);  // no access, no service
}

// Service stand-ins that wrap the core's own: the services table and the variable PPI are patched
// for one test and restored afterwards.
EFI_PEI_LOCATE_PPI g_core_locate_ppi = nullptr;
EFI_PEI_GET_VARIABLE g_core_get_variable = nullptr;
EFI_PEI_NOTIFY_PPI g_core_notify_ppi = nullptr;
std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR*> g_notify_lists;

// Does the work, then reports a warning: a warning is no error.
EFI_STATUS EFIAPI LocatePpiWithWarning(CONST EFI_PEI_SERVICES** services, CONST EFI_GUID* guid,
                                       UINTN instance, EFI_PEI_PPI_DESCRIPTOR** descriptor,
                                       VOID** ppi) {
  EFI_STATUS status = g_core_locate_ppi(services, guid, instance, descriptor, ppi);
  return status == EFI_SUCCESS ? EFI_WARN_WRITE_FAILURE : status;
}
EFI_STATUS EFIAPI GetVariableWithWarning(CONST EFI_PEI_SERVICES** services, CONST CHAR16* name,
                                         CONST EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                         VOID* data) {
  EFI_STATUS status = g_core_get_variable(services, name, guid, attributes, size, data);
  return status == EFI_SUCCESS ? EFI_WARN_BUFFER_TOO_SMALL : status;
}
EFI_STATUS EFIAPI RecordingNotifyPpi(CONST EFI_PEI_SERVICES** services,
                                     CONST EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  g_notify_lists.push_back(list);
  return g_core_notify_ppi(services, list);
}

class PatchedServicesTest : public BoardPeiTest {
 protected:
  void SetUp() override {
    BoardPeiTest::SetUp();
    table_ = const_cast<EFI_PEI_SERVICES*>(*services());
    variables_ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI*>(
        core_->FindPpi(gEfiPeiReadOnlyVariablePpiGuid));
    ASSERT_NE(variables_ppi_, nullptr);
    saved_table_ = *table_;
    saved_variables_ = *variables_ppi_;
    g_core_locate_ppi = table_->LocatePpi;
    g_core_get_variable = variables_ppi_->GetVariable;
    g_core_notify_ppi = table_->NotifyPpi;
    g_notify_lists.clear();
  }
  void TearDown() override {
    *table_ = saved_table_;
    *variables_ppi_ = saved_variables_;
  }
  EFI_PEI_SERVICES* table_ = nullptr;
  EFI_PEI_READ_ONLY_VARIABLE_PPI* variables_ppi_ = nullptr;
  EFI_PEI_SERVICES saved_table_{};
  EFI_PEI_READ_ONLY_VARIABLE_PPI saved_variables_{};
};

// Warning statuses of LocatePpi and GetVariable count as success: "Setup" is used, the record is
// found on the SMBus PPI's arrival, and the devices are programmed.
class WarningTest : public PatchedServicesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WarningTest, CountsAsSuccess) {
  if (GetParam()) {
    table_->LocatePpi = LocatePpiWithWarning;
  } else {
    variables_ppi_->GetVariable = GetVariableWithWarning;
  }
  SetSetup(SetupRecord(0xEE, {{209, 0x01}, {210, 0x07}}));
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  void* ppi = core_->FindPpi(gBoardInfoPpiGuid);
  ASSERT_NE(ppi, nullptr);
  EXPECT_EQ(RecordBytes(ppi), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x07, 0, 0}));
  EXPECT_EQ(HobData(gChipsetPolicyHobGuid)[2], 0x03);  // "Setup" applied
  core_->InstallSmbusPpi();
  EXPECT_EQ(smbus_.log.size(), 92u);
}

INSTANTIATE_TEST_SUITE_P(Services, WarningTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "LocatePpi" : "GetVariable");
});

TEST_F(PatchedServicesTest, NotifyDescriptorIsTheModulesConstant) {
  table_->NotifyPpi = RecordingNotifyPpi;
  RunEntry();
  const auto* descriptor =
      static_cast<const EFI_PEI_NOTIFY_DESCRIPTOR*>(image_->Symbol("SmbusNotifyDescriptor"));
  ASSERT_EQ(g_notify_lists.size(), 1u);
  EXPECT_EQ(g_notify_lists[0], descriptor);
  EXPECT_EQ(descriptor->Flags, 0x80000020u);
  EXPECT_TRUE(CompareGuid(descriptor->Guid, &gEfiPeiSmbusPpiGuid));
  EXPECT_EQ(reinterpret_cast<void*>(descriptor->Notify), image_->Symbol("SmbusArrivalNotify"));
}

}  // namespace
}  // namespace sim::testing
