// The board's system management bus: the devices on it by 7-bit address, the bus time each
// transaction takes on the virtual clock, and one log of every transaction, whichever way it came
// (the host controller's registers, the SMBus PPI or the SMBus protocol).
#ifndef BOARD_SIM_DEVICES_SMBUS_BUS_H_
#define BOARD_SIM_DEVICES_SMBUS_BUS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/core/machine.h"

namespace sim {

// Same numbering as EFI_SMBUS_OPERATION.
enum SmbusOperation : int {
  kSmbusQuickRead = 0,
  kSmbusQuickWrite = 1,
  kSmbusReceiveByte = 2,
  kSmbusSendByte = 3,
  kSmbusReadByte = 4,
  kSmbusWriteByte = 5,
  kSmbusReadWord = 6,
  kSmbusWriteWord = 7,
  kSmbusReadBlock = 8,
  kSmbusWriteBlock = 9,
  kSmbusProcessCall = 10,
  kSmbusBwbrProcessCall = 11,
};

struct SmbusTransaction {
  Time time = 0;        // when the start condition went out
  Time duration = 0;    // bus time
  uint8_t address = 0;  // 7-bit
  uint8_t command = 0;
  int operation = 0;
  std::vector<uint8_t> data;  // bytes written, or bytes read back
  bool answered = false;      // false: no device at that address (device error)
  bool pec = false;           // the caller asked for packet error checking
  std::string via;            // "host", "ppi", "protocol"
  uint16_t image = 0;
  bool in_smm = false;
};

// One device on the bus.
class SmbusDevice {
 public:
  virtual ~SmbusDevice() = default;
  virtual uint8_t ReadByte(uint8_t command) = 0;
  virtual void WriteByte(uint8_t command, uint8_t value) = 0;
  // A block write: the command, then the bytes (the count byte is the bus's business).
  virtual void WriteBlock(uint8_t command, const std::vector<uint8_t>& data);
};

enum class SmbusResult {
  kOk,
  kNoAnswer,     // the address byte was not acknowledged: device error
  kUnsupported,  // an operation the bus does not model
  kBadLength,    // Length missing, 0, or a block longer than 32 bytes
  kTimeout,      // the controller hangs: nothing reaches the bus
  // Packet error checking asked of a device that has none (no device on this board has it). A
  // write lands, but the device does not acknowledge the PEC byte that follows its data; a read
  // delivers its data, and the byte clocked in after it is the released bus (0xFF), which does not
  // match the checksum.
  kPecNotAcknowledged,
  kPecMismatch,
};
const char* SmbusResultName(SmbusResult result);

class SmbusBus : public Device {
 public:
  static constexpr const char* kDeviceName = "smbus_bus";
  static constexpr uint32_t kDefaultClockHz = 100000;
  static constexpr size_t kMaxBlockLength = 32;
  // How long a transfer attempt on a hung controller lasts before its caller gives up: the SMBus
  // clock-low timeout.
  static constexpr Time kHangTimeout = 35'000'000;

  explicit SmbusBus(Machine& machine, uint32_t clock_hz = kDefaultClockHz);

  // Wiring (not saved: the board is built the same way before a state Load).
  void Attach(uint8_t address7, SmbusDevice* device);

  // One transaction as the SMBus PPI / protocol perform it: advances the clock by its bus time,
  // records it in log(), returns false when it did not complete (no device answered, or any other
  // result but kOk). For reads, *length becomes the number of bytes read.
  bool Execute(uint8_t address7, uint8_t command, int operation, size_t* length, uint8_t* buffer,
               const std::string& via);
  // The same with the reason for a failure. `advance_clock` false leaves the clock alone (the host
  // controller lets firmware polling pass the time); `duration` receives the bus time. `pec` asks
  // for packet error checking (one more byte after the data of a byte or block transfer).
  SmbusResult Transfer(uint8_t address7, uint8_t command, int operation, size_t* length,
                       uint8_t* buffer, const std::string& via, bool advance_clock = true,
                       Time* duration = nullptr, bool pec = false);
  static bool Supports(int operation);

  // Bus time in bit times: start, each byte with its acknowledge bit (9), a repeated start before
  // the read part, stop. Byte-data write 29, byte-data read 39, a block write of n bytes 29 + 9n,
  // an address nobody acknowledges 11. Packet error checking adds one byte (9) to a byte or block
  // transfer that was answered.
  static uint32_t BitTimes(int operation, size_t length, bool answered, bool pec = false);
  Time BusTime(uint32_t bit_times) const;

  const std::vector<SmbusTransaction>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // At most `limit` transactions stay in log(); each one after them goes to `beyond` instead (a
  // caller that only counts them), so a long run holds a bounded log.
  void LimitLog(size_t limit, std::function<void(const SmbusTransaction&)> beyond) {
    log_limit_ = limit;
    beyond_ = std::move(beyond);
  }
  // Transactions with one device, in order.
  std::vector<SmbusTransaction> LogFor(uint8_t address7) const;

  SmbusDevice* Find(uint8_t address7);
  void SetAbsent(uint8_t address7, bool absent);
  bool IsAbsent(uint8_t address7) const { return absent_.count(address7) != 0; }
  bool Answers(uint8_t address7) const;

  uint32_t clock_hz() const { return clock_hz_; }
  void set_clock_hz(uint32_t hz);
  // A hung controller: nothing reaches the bus, neither from the host-controller registers nor
  // through Execute.
  bool hung() const { return hung_; }
  void set_hung(bool hung) { hung_ = hung; }

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  Machine& machine_;
  uint32_t clock_hz_;
  bool hung_ = false;
  std::map<uint8_t, SmbusDevice*> devices_;
  std::set<uint8_t> absent_;
  std::vector<SmbusTransaction> log_;
  size_t log_limit_ = SIZE_MAX;
  std::function<void(const SmbusTransaction&)> beyond_;

  void Log(SmbusTransaction transaction);
};

}  // namespace sim

#endif  // BOARD_SIM_DEVICES_SMBUS_BUS_H_
