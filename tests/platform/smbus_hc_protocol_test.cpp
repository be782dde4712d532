// The simulated SMBus host-controller protocol: what a DXE module gets when it locates it and calls
// Execute, including the refusals and failures, and that a failure never touches the caller's
// buffer.
#include "sim/platform/smbus_hc_protocol.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/devices/board.h"

namespace sim {
namespace {

constexpr uint8_t kSettings = 0x4E;

class SmbusHcProtocolTest : public ::testing::Test {
 protected:
  SmbusHcProtocolTest() : active_(machine_) {
    Scenario scenario = DefaultScenario();
    scenario.devices.settings_registers[0x10] = 0xC5;
    board_ = InstallBoard(machine_, scenario);
    dxe_ = std::make_unique<DxeCore>(machine_);
    provider_ = InstallSmbusHcProtocol(machine_, *dxe_);
    void* found = nullptr;
    EXPECT_EQ(dxe_->boot_services()->LocateProtocol(&gEfiSmbusHcProtocolGuid, nullptr, &found),
              EFI_SUCCESS);
    protocol_ = static_cast<EFI_SMBUS_HC_PROTOCOL*>(found);
  }

  EFI_STATUS Execute(uint8_t address, UINTN command, EFI_SMBUS_OPERATION operation, BOOLEAN pec,
                     UINTN* length, void* buffer) {
    EFI_SMBUS_DEVICE_ADDRESS slave = {};
    slave.SmbusDeviceAddress = address;
    return protocol_->Execute(protocol_, slave, command, operation, pec, length, buffer);
  }

  Machine machine_;
  ScopedActiveMachine active_;
  BoardDevices board_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<SmbusHcProtocol> provider_;
  EFI_SMBUS_HC_PROTOCOL* protocol_ = nullptr;
};

TEST_F(SmbusHcProtocolTest, ByteReadAndWriteReachTheDevice) {
  ASSERT_EQ(protocol_, provider_->interface());
  uint8_t byte = 0;
  UINTN length = 1;
  EXPECT_EQ(Execute(kSettings, 0x10, EfiSmbusReadByte, FALSE, &length, &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 0xC5);
  EXPECT_EQ(length, 1u);
  byte = 0x3A;
  EXPECT_EQ(Execute(kSettings, 0x11, EfiSmbusWriteByte, FALSE, &length, &byte), EFI_SUCCESS);
  EXPECT_EQ(board_.settings->Get(0x11), 0x3A);

  ASSERT_EQ(board_.bus->log().size(), 2u);
  EXPECT_EQ(board_.bus->log()[0].via, "protocol");
  auto calls = machine_.trace().Services(kFaultSmbusHcExecute);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].args.find("read=C5"), std::string::npos) << calls[0].args;
  EXPECT_NE(calls[1].args.find("data=3A"), std::string::npos) << calls[1].args;
  EXPECT_EQ(provider_->execute_calls(), 2u);
}

// No device on the board supports packet error checking. Asked for it, a device answers as such a
// device does: a write lands but its PEC byte is not acknowledged, a read's checksum does not
// match. Either way the request is recorded with the transaction and in the trace.
TEST_F(SmbusHcProtocolTest, PecRequestIsRecordedAndFailsLikeADeviceWithoutPec) {
  board_.settings->Set(0x11, 0x00);
  uint8_t byte = 0x3A;
  UINTN length = 1;
  EXPECT_EQ(Execute(kSettings, 0x11, EfiSmbusWriteByte, TRUE, &length, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(board_.settings->Get(0x11), 0x3A);
  byte = 0x42;
  EXPECT_EQ(Execute(kSettings, 0x10, EfiSmbusReadByte, TRUE, &length, &byte), EFI_CRC_ERROR);
  EXPECT_EQ(byte, 0x42);
  EXPECT_EQ(Execute(kSettings, 0x10, EfiSmbusReadByte, FALSE, &length, &byte), EFI_SUCCESS);

  const auto& log = board_.bus->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].pec);
  EXPECT_TRUE(log[1].pec);
  EXPECT_FALSE(log[2].pec);
  // One byte more on the wire: 29 + 9 and 39 + 9 bit times at 100 kHz.
  EXPECT_EQ(log[0].duration, 380'000u);
  EXPECT_EQ(log[1].duration, 480'000u);
  EXPECT_EQ(log[2].duration, 390'000u);
  auto calls = machine_.trace().Services(kFaultSmbusHcExecute);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_NE(calls[0].args.find("pec=1"), std::string::npos) << calls[0].args;
  EXPECT_NE(calls[1].args.find("pec=1"), std::string::npos) << calls[1].args;
  EXPECT_NE(calls[2].args.find("pec=0"), std::string::npos) << calls[2].args;
}

TEST_F(SmbusHcProtocolTest, RefusalsAndFailuresLeaveTheBuffer) {
  struct Case {
    const char* name;
    uint8_t address;
    UINTN command;
    int operation;
    BOOLEAN pec;
    UINTN length;
    bool null_length;
    EFI_STATUS expect;
    bool reaches_bus;
  };
  const Case cases[] = {
      {"no device answers", 0x30, 0x10, EfiSmbusReadByte, FALSE, 1, false, EFI_DEVICE_ERROR, true},
      {"checksum asked of a device without one", kSettings, 0x10, EfiSmbusReadByte, TRUE, 1, false,
       EFI_CRC_ERROR, true},
      {"length 0", kSettings, 0x10, EfiSmbusReadByte, FALSE, 0, false, EFI_BUFFER_TOO_SMALL, false},
      {"no length", kSettings, 0x10, EfiSmbusReadByte, FALSE, 1, true, EFI_INVALID_PARAMETER,
       false},
      {"unknown operation", kSettings, 0x10, 12, FALSE, 1, false, EFI_INVALID_PARAMETER, false},
      {"command wider than a byte", kSettings, 0x110, EfiSmbusReadByte, FALSE, 1, false,
       EFI_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_.bus->ClearLog();
    uint8_t buffer = 0x42;
    UINTN length = c.length;
    EXPECT_EQ(Execute(c.address, c.command, static_cast<EFI_SMBUS_OPERATION>(c.operation), c.pec,
                      c.null_length ? nullptr : &length, &buffer),
              c.expect);
    EXPECT_EQ(buffer, 0x42);
    EXPECT_EQ(board_.bus->log().size(), c.reaches_bus ? 1u : 0u);
  }

  // An injected failure is returned as given, before anything reaches the bus.
  board_.bus->ClearLog();
  machine_.faults().FailNth(kFaultSmbusHcExecute, machine_.faults().Calls(kFaultSmbusHcExecute) + 1,
                            0x8000000000000012ull);
  uint8_t buffer = 0x42;
  UINTN length = 1;
  EXPECT_EQ(Execute(kSettings, 0x10, EfiSmbusReadByte, FALSE, &length, &buffer), EFI_TIMEOUT);
  EXPECT_EQ(buffer, 0x42);
  EXPECT_TRUE(board_.bus->log().empty());

  EFI_SMBUS_DEVICE_ADDRESS slave = {};
  EXPECT_EQ(protocol_->ArpDevice(protocol_, TRUE, nullptr, &slave), EFI_UNSUPPORTED);
  EXPECT_EQ(protocol_->GetArpMap(protocol_, &length, nullptr), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace sim
