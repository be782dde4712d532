/*
 * Emulates the host controller's register window and its byte-data transaction. Port reads and
 * writes go through a RegisterBlock built from kRegisters. A write carrying the start bit runs the
 * transaction on the SmbusBus at once, but keeps its outcome in the pending fields until the
 * virtual clock reaches end_. Every port access and every status accessor first calls Update,
 * which publishes that outcome once its time has come. A kill written to host control ends a
 * running or hung transaction as failed, and fail_next_ replaces the outcome of the next started
 * transaction.
 */
#include "sim/devices/smbus_host_controller.h"

#include <cstdio>

namespace sim {
namespace {

using C = SmbusHostController;

// Offsets from 0xF040, in the order of the index constants of the class.
constexpr RegisterSpec kRegisters[] = {
    Register("HST_STS", 0x00, 1)
        .Bits(Access::kReadOnly, C::kHostBusy)
        .Bits(Access::kWriteOneToClear,
              C::kIntr | C::kDeviceError | C::kBusError | C::kFailed | C::kSmbAlert | C::kByteDone)
        // In use: a status read sets it when clear (and returns it clear); a 1 written clears it.
        .Bits(Access::kWriteOneToClear, C::kInUse),
    Register("HST_CNT", 0x02, 1)
        .Bits(Access::kReadWrite,
              0x01 | C::kKill | C::kCommandMask | 0x80)  // INTREN, KILL, CMD, PEC_EN
        .Bits(Access::kWriteOnly, 0x20 | C::kStart),     // LAST_BYTE, START
    Register("HST_CMD", 0x03, 1).Bits(Access::kReadWrite, 0xFF),
    Register("XMIT_SLVA", 0x04, 1).Bits(Access::kReadWrite, 0xFF),
    Register("HST_D0", 0x05, 1).Bits(Access::kReadWrite, 0xFF),
    Register("HST_D1", 0x06, 1).Bits(Access::kReadWrite, 0xFF),
};

}  // namespace

SmbusHostController::SmbusHostController(Machine& machine, SmbusBus& bus)
    : Device(kDeviceName), machine_(machine), bus_(bus), registers_(kBase, kRegisters) {}

// Does nothing while idle, while hung, or before end_. At completion it clears host busy and ORs
// in the pending status, leaving other status bits as they were. HST_D0 is replaced only when a
// read succeeded.
void SmbusHostController::Update() {
  if (!busy_ || hung_transaction_ || machine_.now() < end_) return;
  busy_ = false;
  uint32_t status = registers_.Get(kStatus);
  status = (status & ~kHostBusy) | pending_status_;
  registers_.Set(kStatus, status);
  if (pending_data_valid_) registers_.Set(kData0, pending_data_);
  pending_status_ = 0;
  pending_data_valid_ = false;
}

// Update runs first, so a transaction whose time has passed reads as complete. The value is taken
// before in-use is set. The first status read therefore returns in-use 0 and claims the flag, and
// later reads return 0x40 until software writes 1 to it.
uint32_t SmbusHostController::PortRead(uint16_t port, int width) {
  Update();
  uint32_t value = registers_.Read(port, width);
  if (registers_.Touches(kStatus, port, width)) {
    uint32_t status = registers_.Get(kStatus);
    if ((status & kInUse) == 0) registers_.Set(kStatus, status | kInUse);  // this read took it
  }
  return value;
}

// The write reaches the registers first, and only then are its host-control lanes examined.
// LanesOf yields a value only when the access covers HST_CNT. Kill is handled before start, so one
// write with both bits aborts the running transaction and then starts a new one.
void SmbusHostController::PortWrite(uint16_t port, int width, uint32_t value) {
  Update();
  registers_.Write(port, width, value);
  if (auto control = registers_.LanesOf(kControl, port, width, value)) {
    uint8_t written = static_cast<uint8_t>(control->value);
    if ((written & kKill) && busy_) {
      // Kill: the transaction in progress ends as failed.
      busy_ = false;
      hung_transaction_ = false;
      pending_status_ = 0;
      pending_data_valid_ = false;
      // Host busy is cleared and failed is set; the other status bits keep their values.
      registers_.Set(kStatus, (registers_.Get(kStatus) & ~kHostBusy) | kFailed);
      machine_.TraceEvent("SmbusHostKill");
    }
    if (written & kStart) Start(written);
  }
}

// A start while busy changes nothing but the trace.
void SmbusHostController::Start(uint8_t control) {
  if (busy_) {
    machine_.TraceEvent("SmbusHostStartWhileBusy");
    return;
  }
  uint8_t address_byte = static_cast<uint8_t>(registers_.Get(kAddress));
  uint8_t command = static_cast<uint8_t>(registers_.Get(kCommand));
  // Host control 0x48 gives 0x48 & 0x1C = 0x08, a byte-data command. Any other command sets failed
  // at once and never sets busy or touches the bus.
  if ((control & kCommandMask) != kCommandByteData) {
    char text[48];
    std::snprintf(text, sizeof(text), "control=0x%02X", control);
    machine_.TraceEvent("SmbusHostUnsupportedCommand", text);
    registers_.Set(kStatus, registers_.Get(kStatus) | kFailed);
    return;
  }
  busy_ = true;
  registers_.Set(kStatus, registers_.Get(kStatus) | kHostBusy);
  // A hung bus leaves host busy set with no completion. Update skips hung transactions, so only a
  // kill ends this one.
  if (bus_.hung()) {
    hung_transaction_ = true;  // busy forever, no status bit, nothing on the bus
    machine_.TraceEvent("SmbusHostHung");
    return;
  }
  // Bit 0 of XMIT_SLVA selects a read and the upper seven bits are the address. For example, 0x9D
  // gives a read from 0x4E.
  bool read = (address_byte & 1) != 0;
  uint8_t address7 = address_byte >> 1;
  // On a write, D0 is the byte sent. On a read, the bus fills data and Update copies it to D0
  // later.
  uint8_t data = static_cast<uint8_t>(registers_.Get(kData0));
  size_t length = 1;
  Time duration = 0;
  // The bus carries the transaction now; its outcome shows in the registers when its time is up.
  SmbusResult result = bus_.Transfer(address7, command, read ? kSmbusReadByte : kSmbusWriteByte,
                                     &length, &data, "host", /*advance_clock=*/false, &duration);
  end_ = machine_.now() + duration;
  pending_status_ = result == SmbusResult::kOk ? kIntr : kDeviceError;
  pending_data_valid_ = read && result == SmbusResult::kOk;
  pending_data_ = data;
  // The override replaces the status and drops any read data, but the bus transfer above has
  // already taken place.
  if (fail_next_ != 0) {
    pending_status_ = fail_next_;
    pending_data_valid_ = false;
    fail_next_ = 0;
  }
}

// Saves the pending fields and end_ with the registers, so a restored controller completes the
// same transaction at the same virtual time.
nlohmann::json SmbusHostController::Save() const {
  return {{"registers", registers_.Save()},        {"busy", busy_},
          {"hung_transaction", hung_transaction_}, {"end", end_},
          {"pending_status", pending_status_},     {"pending_data_valid", pending_data_valid_},
          {"pending_data", pending_data_},         {"fail_next", fail_next_}};
}

void SmbusHostController::Load(const nlohmann::json& state) {
  registers_.Load(state.at("registers"));
  busy_ = state.at("busy").get<bool>();
  hung_transaction_ = state.at("hung_transaction").get<bool>();
  end_ = state.at("end").get<Time>();
  pending_status_ = state.at("pending_status").get<uint8_t>();
  pending_data_valid_ = state.at("pending_data_valid").get<bool>();
  pending_data_ = state.at("pending_data").get<uint8_t>();
  fail_next_ = state.at("fail_next").get<uint8_t>();
}

}  // namespace sim
