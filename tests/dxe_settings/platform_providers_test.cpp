// The platform-protocol providers as board_dxe sees them: called through their interfaces exactly
// as the driver calls them (EFIAPI, the members at their byte offsets).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dxe_settings/board_dxe_protocols.h"
#include "sim/core/machine.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/platform_protocols.h"
#include "sim/platform/codec_verb_provider.h"
#include "sim/platform/config_item_provider.h"
#include "sim/platform/platform_providers.h"
#include "sim/platform/setup_action_provider.h"
#include "sim/vars/variable_store.h"

namespace sim {
namespace {

// An error status sets the top bit of the 64-bit EFI_STATUS, so kError64 | 7, | 14 and | 3 come
// back as EFI_DEVICE_ERROR, EFI_NOT_FOUND and EFI_UNSUPPORTED in the checks below.
constexpr uint64_t kError64 = uint64_t{1} << 63;

// Item 08010002 starts out holding 0x80 to 0x87. The write changes only byte 0, so the logged
// write carries the bytes read, with 0xD5 in front.
TEST(ConfigItemProviderTest, ReadCopiesTheRecordAndWriteReplacesItInOrder) {
  Machine machine;
  ConfigItemProvider provider(machine);
  auto* items = static_cast<CONFIG_ITEM_PROTOCOL*>(provider.interface());
  // The functions sit at the ninth and tenth 8-byte fields.
  auto* words = reinterpret_cast<void**>(items);
  // Checks the layout the driver depends on: eight pointer-sized fields come before ReadItem,
  // which puts it at byte 64 and WriteItem at byte 72.
  ASSERT_EQ(words[8], reinterpret_cast<void*>(items->ReadItem));
  ASSERT_EQ(words[9], reinterpret_cast<void*>(items->WriteItem));

  // The buffer is exactly the item's record size. The logged write below shows that size is 8
  // bytes.
  uint8_t record[CONFIG_ITEM_08010002_SIZE] = {};
  ASSERT_EQ(items->ReadItem(items, CONFIG_ITEM_08010002, record), EFI_SUCCESS);
  EXPECT_EQ(record[0], 0x80);
  EXPECT_EQ(record[7], 0x87);
  record[0] = 0xD5;
  ASSERT_EQ(items->WriteItem(items, CONFIG_ITEM_08010002, record), EFI_SUCCESS);
  // Record() is the provider's stored copy, so a successful write replaces it in place.
  EXPECT_EQ(provider.Record(CONFIG_ITEM_08010002)->at(0), 0xD5);

  uint8_t again[CONFIG_ITEM_08010002_SIZE] = {};
  ASSERT_EQ(items->ReadItem(items, CONFIG_ITEM_08010002, again), EFI_SUCCESS);
  EXPECT_EQ(again[0], 0xD5);

  // calls() keeps read, write and read in the order made, with a write flag and the bytes that
  // moved.
  ASSERT_EQ(provider.calls().size(), 3u);
  EXPECT_FALSE(provider.calls()[0].write);
  EXPECT_TRUE(provider.calls()[1].write);
  EXPECT_EQ(provider.calls()[1].bytes,
            std::vector<uint8_t>({0xD5, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87}));
  // The trace counts each interface function under its own service name, apart from calls().
  EXPECT_EQ(machine.trace().Services("ConfigItem.ReadItem").size(), 2u);
  EXPECT_EQ(machine.trace().Services("ConfigItem.WriteItem").size(), 1u);
}

TEST(ConfigItemProviderTest, WriteTakesExactlyTheItemsRecordSize) {
  Machine machine;
  ConfigItemProvider provider(machine);
  auto* items = static_cast<CONFIG_ITEM_PROTOCOL*>(provider.interface());
  // The buffer is longer than item 09010101's two-byte record, so the six 0xEE bytes after it show
  // that the excess is ignored.
  uint8_t buffer[8] = {3, 0x36, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  ASSERT_EQ(items->WriteItem(items, CONFIG_ITEM_09010101, buffer), EFI_SUCCESS);
  EXPECT_EQ(provider.Writes().at(0).bytes, std::vector<uint8_t>({3, 0x36}));
}

TEST(ConfigItemProviderTest, FailuresLeaveTheCallersBufferAlone) {
  Machine machine;
  ConfigItemProvider provider(machine);
  auto* items = static_cast<CONFIG_ITEM_PROTOCOL*>(provider.interface());
  // FailReads makes each read of one item return the given status. FailNth fails only the second
  // ReadItem on the machine, whatever item it asks for.
  provider.FailReads(CONFIG_ITEM_01010001, kError64 | 7);
  machine.faults().FailNth("ConfigItem.ReadItem", 2, kError64 | 14);

  uint8_t record[CONFIG_ITEM_01010001_SIZE];
  // 0xAB is a sentinel: any byte copied into the buffer would overwrite it.
  std::memset(record, 0xAB, sizeof(record));
  EXPECT_EQ(items->ReadItem(items, CONFIG_ITEM_01010001, record), EFI_DEVICE_ERROR);
  EXPECT_EQ(items->ReadItem(items, CONFIG_ITEM_08010002, record), EFI_NOT_FOUND);  // injected
  // An item the provider does not hold gives EFI_NOT_FOUND without any injected fault.
  EXPECT_EQ(items->ReadItem(items, 0x12345678, record), EFI_NOT_FOUND);            // unknown item
  for (uint8_t byte : record) EXPECT_EQ(byte, 0xAB);
  // Failed calls are still logged, but with no bytes.
  for (const ConfigItemCall& call : provider.calls()) EXPECT_TRUE(call.bytes.empty());
}

TEST(CodecVerbProviderTest, QueryAnswersFromTheScenarioAndKeepsTheBufferItWasHanded) {
  Machine machine;
  // With 0 and 0x58 here, the query answers EFI_SUCCESS with flags 0x58, as the checks below
  // trace.
  CodecVerbProvider provider(machine, 0, 0x58);
  auto* codec = static_cast<CODEC_VERB_PROTOCOL*>(provider.interface());
  uint8_t buffer[CODEC_QUERY_SIZE];
  std::memset(buffer, 0x11, sizeof(buffer));
  ASSERT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_QUERY, buffer), EFI_SUCCESS);
  uint32_t flags;
  // The flags are read as a 32-bit value from their offset. Bytes 7 and 12 still hold 0x11, so the
  // answer writes nothing there.
  std::memcpy(&flags, buffer + CODEC_QUERY_FLAGS_OFFSET, sizeof(flags));
  EXPECT_EQ(flags, 0x58u);
  EXPECT_EQ(buffer[7], 0x11);
  EXPECT_EQ(buffer[12], 0x11);
  ASSERT_EQ(provider.requests().size(), 1u);
  // The request log keeps the buffer as it was handed in, before the answer filled it.
  EXPECT_EQ(provider.requests()[0].query_buffer, std::vector<uint8_t>(CODEC_QUERY_SIZE, 0x11));

  // An error answer leaves the buffer as it was; a warning is returned as it is and fills it.
  provider.SetQuery(kError64 | 3, 0x78);
  std::memset(buffer, 0, sizeof(buffer));
  EXPECT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_QUERY, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(buffer[CODEC_QUERY_FLAGS_OFFSET], 0);
  // Status 4 has no error bit, so it is a warning, EFI_WARN_BUFFER_TOO_SMALL, and the flags are
  // still written.
  provider.SetQuery(4, 0x78);
  EXPECT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_QUERY, buffer), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer[CODEC_QUERY_FLAGS_OFFSET], 0x78);
}

TEST(CodecVerbProviderTest, SentTablesAreRecordedWithTheirVerbsDecoded) {
  Machine machine;
  CodecVerbProvider provider(machine, 0, 0);
  auto* codec = static_cast<CODEC_VERB_PROTOCOL*>(provider.interface());
  // Each verb decodes as codec in bits 28-31, node in 20-27, verb in 8-19 and payload in 0-7. For
  // example, 0x30172005 gives codec 3, node 0x01, verb 0x720 and payload 0x05.
  UINT32 verbs[8] = {0x30172005, 0x30172128, 0x30172286, 0x30172380,
                     0x30571C10, 0x30571D00, 0x30571E56, 0x30571F58};
  CodecVerbTable table{};
  table.Verbs = verbs;
  table.VendorDeviceId = 0x80862805;
  // The two row counts give the two rows recorded, which carry the eight verbs supplied.
  table.RowCountLow = 1;
  table.RowCountHigh = 1;
  // Field19 set to 0xFFFF appears at record bytes 19 and 20, so the record holds the table's raw
  // bytes.
  table.Field19 = 0xFFFF;
  ASSERT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_SEND_TABLE, &table), EFI_SUCCESS);

  ASSERT_EQ(provider.tables().size(), 1u);
  const CodecTableSent& sent = provider.tables()[0];
  EXPECT_EQ(sent.vendor_device_id, 0x80862805u);
  EXPECT_EQ(sent.rows, 2u);
  ASSERT_EQ(sent.verbs.size(), 8u);
  EXPECT_EQ(sent.verbs[0].codec, 3);
  EXPECT_EQ(sent.verbs[0].node, 0x01);
  EXPECT_EQ(sent.verbs[0].verb, 0x720);
  EXPECT_EQ(sent.verbs[0].payload, 0x05);
  EXPECT_EQ(sent.verbs[7].node, 0x05);
  EXPECT_EQ(sent.verbs[7].verb, 0x71F);
  EXPECT_EQ(sent.verbs[7].payload, 0x58);
  EXPECT_EQ(sent.record[19], 0xFF);
  EXPECT_EQ(sent.record[20], 0xFF);
}

TEST(CodecVerbProviderTest, RefusesTablesItCannotRead) {
  Machine machine;
  CodecVerbProvider provider(machine, 0, 0);
  auto* codec = static_cast<CODEC_VERB_PROTOCOL*>(provider.interface());
  CodecVerbTable table{};
  // A null Verbs pointer with a nonzero row count is refused before anything is read.
  table.RowCountLow = 1;  // rows but no verbs
  EXPECT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_SEND_TABLE, &table), EFI_INVALID_PARAMETER);
  UINT32 verb = 0;
  table.Verbs = &verb;
  // Counts of 0xFFFF ask for far more verbs than the single one supplied, so the table is refused.
  table.RowCountLow = 0xFFFF;
  table.RowCountHigh = 0xFFFF;
  EXPECT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_SEND_TABLE, &table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(codec->Request(codec, 0x80000001, &table), EFI_UNSUPPORTED);
  EXPECT_TRUE(provider.tables().empty());
  // All three refused requests are still logged, but no table is recorded.
  EXPECT_EQ(provider.requests().size(), 3u);
}

TEST(SetupActionProviderTest, FunctionAtByte42IsCalledWithItsArguments) {
  Machine machine;
  SetupActionProvider provider(machine);
  auto* bytes = static_cast<uint8_t*>(provider.interface());
  SETUP_ACTION_CALL call;
  // The function pointer sits at byte 42, which is not pointer-aligned, so it is copied out with
  // memcpy rather than read through a cast.
  std::memcpy(&call, bytes + 42, sizeof(call));
  auto* self = static_cast<SETUP_ACTION_PROTOCOL*>(provider.interface());
  EXPECT_EQ(call(self, 2, 0), EFI_SUCCESS);
  // set_status changes what the next calls return. kError64 | 7 arrives as EFI_DEVICE_ERROR.
  provider.set_status(kError64 | 7);
  EXPECT_EQ(call(self, 9, 0xFFFFFFFF00000000ull), EFI_DEVICE_ERROR);
  ASSERT_EQ(provider.calls().size(), 2u);
  EXPECT_TRUE(provider.calls()[0].this_is_interface);
  EXPECT_EQ(provider.calls()[0].value, 2);
  EXPECT_EQ(provider.calls()[0].argument, 0u);
  // The 64-bit argument is recorded whole, high half included.
  EXPECT_EQ(provider.calls()[1].argument, 0xFFFFFFFF00000000ull);
  EXPECT_EQ(machine.trace().Services("SetupAction.Call").size(), 2u);
}

TEST(PlatformProvidersTest, InstallsEachProtocolByNameOnANewHandle) {
  Machine machine;
  machine.Add<VariableStore>();
  DxeCore dxe(machine);
  Scenario scenario = DefaultScenario();
  // These flags come back in the codec query at the end of the test.
  scenario.codec.query_flags = 0x28;
  PlatformProviders providers(machine, dxe, scenario);

  for (const char* name : {kProtocolCodecVerb, kProtocolConfigItem, kProtocolSetupAction,
                           kProtocolSettingsTrigger, kProtocolArrivalOnly}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(PlatformProviders::Provides(name));
    const EFI_GUID guid = *PlatformProtocolGuid(name);
    // Nothing is installed before Install, so the lookup finds no interface.
    EXPECT_EQ(dxe.FindProtocol(guid), nullptr);
    EFI_HANDLE first = providers.Install(name);
    EFI_HANDLE second = providers.Install(name);
    // Each Install makes a new handle even for a name already installed. The lookup still finds
    // the single interface the provider owns.
    EXPECT_NE(first, second);
    EXPECT_NE(providers.Interface(name), nullptr);
    EXPECT_EQ(dxe.FindProtocol(guid), providers.Interface(name));
  }
  EXPECT_EQ(providers.Interface(kProtocolConfigItem), providers.config_item().interface());

  // Names of other providers are not served here.
  EXPECT_FALSE(PlatformProviders::Provides(kProtocolSmmBase));
  // Install throws std::invalid_argument both for a name that other providers serve and for a name
  // that is not known at all.
  EXPECT_THROW(providers.Install(kProtocolSmmBase), std::invalid_argument);
  EXPECT_THROW(providers.Install("no_such_protocol"), std::invalid_argument);

  // The codec query answers with the scenario's flags.
  auto* codec = static_cast<CODEC_VERB_PROTOCOL*>(providers.Interface(kProtocolCodecVerb));
  uint8_t buffer[CODEC_QUERY_SIZE] = {};
  EXPECT_EQ(codec->Request(codec, CODEC_VERB_REQUEST_QUERY, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[CODEC_QUERY_FLAGS_OFFSET], 0x28);
}

TEST(PlatformProvidersTest, ProtocolGuidsAgreeWithTheDriversDefinitions) {
  const std::pair<const char*, const EFI_GUID*> pairs[] = {
      {kProtocolCodecVerb, &gCodecVerbProtocolGuid},
      {kProtocolConfigItem, &gConfigItemProtocolGuid},
      {kProtocolSetupAction, &gSetupActionProtocolGuid},
      {kProtocolSettingsTrigger, &gSettingsTriggerProtocolGuid},
      {kProtocolArrivalOnly, &gArrivalOnlyProtocolGuid}};
  for (const auto& [name, guid] : pairs) {
    EFI_GUID mapped = *PlatformProtocolGuid(name);
    // The simulator's name-to-GUID map has to match the GUID globals the driver is built with, or
    // installs would never reach the driver.
    EXPECT_TRUE(CompareGuid(&mapped, guid)) << name;
  }
}

}  // namespace
}  // namespace sim
