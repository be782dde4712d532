/*
 * Routes each transaction through Transfer. It rejects unsupported operations and bad lengths,
 * stops on a hung controller, and works out the bus time from BitTimes and the clock rate. It then
 * advances the virtual clock, hands the bytes to the device at the address and logs the
 * transaction. Whether an address answers depends on Attach and SetAbsent together. Execute is the
 * clock-advancing shortcut that reduces the result to success or failure. Save and Load cover the
 * clock rate, the hang flag, the absent set and the log, but not the attached devices.
 */
#include "sim/devices/smbus_bus.h"

#include <cstdio>
#include <stdexcept>

#include "sim/devices/hex.h"

namespace sim {
namespace {

// Bit counts of the framing pieces that BitTimes adds up.
constexpr uint32_t kStartBits = 1;
constexpr uint32_t kStopBits = 1;
constexpr uint32_t kRepeatedStartBits = 1;
constexpr uint32_t kByteBits = 9;  // eight data bits and the acknowledge bit

std::string Describe(uint8_t address7, uint8_t command, int operation, const std::string& via) {
  // Text longer than 95 characters is cut by snprintf, so a long via string may be truncated.
  char text[96];
  std::snprintf(text, sizeof(text), "address=0x%02X command=0x%02X operation=%d via=%s", address7,
                command, operation, via.c_str());
  return text;
}

}  // namespace

void SmbusDevice::WriteBlock(uint8_t command, const std::vector<uint8_t>& data) {
  for (size_t i = 0; i < data.size(); i++) {
    // Bytes go to consecutive command codes, wrapping in 8 bits: command 0xFE with three bytes
    // writes 0xFE, 0xFF and 0x00.
    WriteByte(static_cast<uint8_t>(command + i), data[i]);
  }
}

const char* SmbusResultName(SmbusResult result) {
  switch (result) {
    case SmbusResult::kOk:
      return "ok";
    case SmbusResult::kNoAnswer:
      return "no answer";
    case SmbusResult::kUnsupported:
      return "unsupported operation";
    case SmbusResult::kBadLength:
      return "bad length";
    case SmbusResult::kTimeout:
      return "timeout";
    case SmbusResult::kPecNotAcknowledged:
      return "PEC byte not acknowledged";
    case SmbusResult::kPecMismatch:
      return "PEC mismatch";
  }
  return "?";
}

SmbusBus::SmbusBus(Machine& machine, uint32_t clock_hz) : Device(kDeviceName), machine_(machine) {
  set_clock_hz(clock_hz);
}

void SmbusBus::set_clock_hz(uint32_t hz) {
  // Zero is rejected because BusTime divides by the clock rate.
  if (hz == 0) throw std::invalid_argument("devices.smbus_hz: the SMBus clock must not be 0");
  clock_hz_ = hz;
}

void SmbusBus::Attach(uint8_t address7, SmbusDevice* device) {
  if (address7 > 0x7F) throw std::invalid_argument("SMBus address above 0x7F");
  devices_[address7] = device;
}

SmbusDevice* SmbusBus::Find(uint8_t address7) {
  auto it = devices_.find(address7);
  return it == devices_.end() ? nullptr : it->second;
}

void SmbusBus::SetAbsent(uint8_t address7, bool absent) {
  if (absent) {
    absent_.insert(address7);
  } else {
    absent_.erase(address7);
  }
}

// A device marked absent stays attached and can still be found through Find, but it does not
// answer.
bool SmbusBus::Answers(uint8_t address7) const {
  return devices_.count(address7) != 0 && absent_.count(address7) == 0;
}

// Covers five of the twelve operation codes; Transfer rejects the rest before touching the bus.
bool SmbusBus::Supports(int operation) {
  switch (operation) {
    case kSmbusQuickRead:
    case kSmbusQuickWrite:
    case kSmbusReadByte:
    case kSmbusWriteByte:
    case kSmbusWriteBlock:
      return true;
    default:
      return false;
  }
}

uint32_t SmbusBus::BitTimes(int operation, size_t length, bool answered, bool pec) {
  // Only the address byte goes out before the missing acknowledge ends the transfer, whatever the
  // operation: 1 + 9 + 1 = 11.
  if (!answered) return kStartBits + kByteBits + kStopBits;
  const uint32_t pec_bits = pec ? kByteBits : 0;
  switch (operation) {
    case kSmbusQuickRead:
    case kSmbusQuickWrite:
      return kStartBits + kByteBits + kStopBits;
    case kSmbusReadByte:  // address, command, repeated start, address, data
      // 1 + 18 + 1 + 18 + 1 = 39 bit times, or 48 with PEC.
      return kStartBits + 2 * kByteBits + kRepeatedStartBits + 2 * kByteBits + pec_bits + kStopBits;
    case kSmbusWriteByte:  // address, command, data
      return kStartBits + 3 * kByteBits + pec_bits + kStopBits;
    case kSmbusWriteBlock:  // address, command, count, data
      // The count byte is one of the 3 + length bytes: a 4-byte block takes 1 + 63 + 1 = 65 bit
      // times, or 74 with PEC.
      return kStartBits + static_cast<uint32_t>(3 + length) * kByteBits + pec_bits + kStopBits;
    default:
      return 0;
  }
}

Time SmbusBus::BusTime(uint32_t bit_times) const {
  // Rounds up to whole nanoseconds: 29 bit times at 300000 Hz is 96666.7 ns and gives 96667, while
  // at 100000 Hz it is exactly 290000.
  return (uint64_t{bit_times} * 1'000'000'000 + clock_hz_ - 1) / clock_hz_;
}

SmbusResult SmbusBus::Transfer(uint8_t address7, uint8_t command, int operation, size_t* length,
                               uint8_t* buffer, const std::string& via, bool advance_clock,
                               Time* duration, bool pec) {
  // Every early return reports zero bus time, including the hang, which still moves the clock.
  if (duration) *duration = 0;
  if (!Supports(operation)) {
    machine_.TraceEvent("SmbusUnsupportedOperation", Describe(address7, command, operation, via));
    return SmbusResult::kUnsupported;
  }
  bool needs_data =
      operation == kSmbusReadByte || operation == kSmbusWriteByte || operation == kSmbusWriteBlock;
  // Quick commands need neither a length nor a buffer; a byte read still needs *length to be
  // nonzero on entry.
  if (needs_data && (length == nullptr || buffer == nullptr || *length == 0 ||
                     (operation == kSmbusWriteBlock && *length > kMaxBlockLength))) {
    machine_.TraceEvent("SmbusBadLength", Describe(address7, command, operation, via));
    return SmbusResult::kBadLength;
  }
  // Checked after validation, so a malformed request on a hung controller still gets kBadLength. A
  // hang is not logged and reaches no device.
  if (hung_) {
    machine_.TraceEvent("SmbusControllerHung", Describe(address7, command, operation, via));
    if (advance_clock) machine_.Advance(kHangTimeout);
    return SmbusResult::kTimeout;
  }

  bool answered = Answers(address7);
  size_t block = operation == kSmbusWriteBlock ? *length : 0;
  SmbusTransaction transaction;
  // The time is taken before the clock advances, so it marks the start of the transaction.
  transaction.time = machine_.now();
  transaction.duration = BusTime(BitTimes(operation, block, answered, pec));
  transaction.address = address7;
  transaction.command = command;
  transaction.operation = operation;
  transaction.answered = answered;
  transaction.pec = pec;
  transaction.via = via;
  transaction.image = machine_.current_image();
  transaction.in_smm = machine_.in_smm();
  if (duration) *duration = transaction.duration;
  // The device sees the transaction complete: a write lands when its last byte is acknowledged.
  if (advance_clock) machine_.Advance(transaction.duration);

  if (answered) {
    SmbusDevice* device = devices_.at(address7);
    switch (operation) {
      case kSmbusReadByte:
        buffer[0] = device->ReadByte(command);
        *length = 1;
        transaction.data = {buffer[0]};
        break;
      case kSmbusWriteByte:
        device->WriteByte(command, buffer[0]);
        transaction.data = {buffer[0]};
        break;
      case kSmbusWriteBlock:
        transaction.data.assign(buffer, buffer + *length);
        device->WriteBlock(command, transaction.data);
        break;
      default:  // quick commands carry no data
        break;
    }
  } else if (operation != kSmbusReadByte && needs_data) {
    transaction.data.assign(buffer, buffer + *length);  // what was offered
  }
  // Logging happens before the result is chosen, so answered transactions that end with a PEC
  // result are still recorded.
  Log(std::move(transaction));
  if (!answered) return SmbusResult::kNoAnswer;
  // No device here checks or sends a PEC byte (quick commands carry none).
  if (pec && needs_data) {
    return operation == kSmbusReadByte ? SmbusResult::kPecMismatch
                                       : SmbusResult::kPecNotAcknowledged;
  }
  return SmbusResult::kOk;
}

bool SmbusBus::Execute(uint8_t address7, uint8_t command, int operation, size_t* length,
                       uint8_t* buffer, const std::string& via) {
  return Transfer(address7, command, operation, length, buffer, via) == SmbusResult::kOk;
}

std::vector<SmbusTransaction> SmbusBus::LogFor(uint8_t address7) const {
  std::vector<SmbusTransaction> out;
  for (const auto& transaction : log_) {
    // Entries diverted to the beyond callback are not in log_, so they are not returned.
    if (transaction.address == address7) out.push_back(transaction);
  }
  return out;
}

nlohmann::json SmbusBus::Save() const {
  nlohmann::json log = nlohmann::json::array();
  for (const auto& t : log_) {
    log.push_back({{"time", t.time},
                   {"duration", t.duration},
                   {"address", t.address},
                   {"command", t.command},
                   {"operation", t.operation},
                   {"data", HexBytes(t.data)},
                   {"answered", t.answered},
                   {"pec", t.pec},
                   {"via", t.via},
                   {"image", t.image},
                   {"in_smm", t.in_smm}});
  }
  return {{"clock_hz", clock_hz_},
          {"hung", hung_},
          {"absent", std::vector<uint8_t>(absent_.begin(), absent_.end())},
          {"log", log}};
}

void SmbusBus::Load(const nlohmann::json& state) {
  set_clock_hz(state.at("clock_hz").get<uint32_t>());
  hung_ = state.at("hung").get<bool>();
  auto absent = state.at("absent").get<std::vector<uint8_t>>();
  absent_ = std::set<uint8_t>(absent.begin(), absent.end());
  // Entries go back through Log, so a log limit that is already set diverts the entries past it to
  // the beyond callback.
  log_.clear();
  for (const auto& entry : state.at("log")) {
    SmbusTransaction t;
    t.time = entry.at("time").get<Time>();
    t.duration = entry.at("duration").get<Time>();
    t.address = entry.at("address").get<uint8_t>();
    t.command = entry.at("command").get<uint8_t>();
    t.operation = entry.at("operation").get<int>();
    t.data = UnhexBytes(entry.at("data").get<std::string>());
    t.answered = entry.at("answered").get<bool>();
    // Only pec is optional, defaulting to false; any other missing key throws from at().
    t.pec = entry.value("pec", false);
    t.via = entry.at("via").get<std::string>();
    t.image = entry.at("image").get<uint16_t>();
    t.in_smm = entry.at("in_smm").get<bool>();
    Log(std::move(t));
  }
}

void SmbusBus::Log(SmbusTransaction transaction) {
  // Without a beyond callback the limit has no effect and the log keeps growing.
  if (log_.size() >= log_limit_ && beyond_) {
    beyond_(transaction);
  } else {
    log_.push_back(std::move(transaction));
  }
}

}  // namespace sim
