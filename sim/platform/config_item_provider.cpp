/*
 * Implements the config item protocol on the host. It keeps a map from item code to record bytes,
 * exposes an interface in guest memory whose two entries are host functions, and logs every call.
 * A guest call enters ReadItem or WriteItem, which find the provider through a file-local registry
 * keyed by interface address. Both then hand over to Access, which picks the outcome, moves bytes
 * through the guest accessor, traces and logs. Tests prepare records and failures beforehand and
 * inspect calls, Writes or Record afterwards.
 */
#if defined(__x86_64__)

#include "sim/platform/config_item_provider.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/core/guest_memory.h"
#include "sim/core/service_entry.h"

namespace sim {

namespace {

// The registry is a function-local static, built on first use and private to this file, so only
// config item interfaces are looked up in it.
InterfaceOwners& Owners() {
  static InterfaceOwners owners;
  return owners;
}

// Counts up from first and wraps modulo 256 through the cast: Pattern(3, 0x10) gives 10 11 12, and
// Pattern(3, 0xFE) gives FE FF 00.
std::vector<uint8_t> Pattern(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

// Gives two upper-case digits per byte with no separator, so {0x1B, 0x0A} gives "1B0A". The 4-byte
// buffer holds the two digits and the terminator.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char byte[4];
  for (uint8_t b : bytes) {
    std::snprintf(byte, sizeof(byte), "%02X", b);
    text += byte;
  }
  return text;
}

}  // namespace

// Each record's length later fixes how many bytes ReadItem copies out and WriteItem takes in for
// that item.
ConfigItemProvider::Records ConfigItemProvider::DefaultRecords() {
  return {
      {CONFIG_ITEM_01010001, Pattern(CONFIG_ITEM_01010001_SIZE, 0x10)},
      {CONFIG_ITEM_08010002, Pattern(CONFIG_ITEM_08010002_SIZE, 0x80)},
      {CONFIG_ITEM_09010001, Pattern(CONFIG_ITEM_09010001_SIZE, 0xE0)},
      {CONFIG_ITEM_09010101, std::vector<uint8_t>(CONFIG_ITEM_09010101_SIZE, 0)},
  };
}

ConfigItemProvider::ConfigItemProvider(Machine& machine, Records records)
    : machine_(machine),
      interface_(MakeGuest<CONFIG_ITEM_PROTOCOL>()),
      records_(std::move(records)) {
  // The members board_dxe does not use stay null.
  interface_->ReadItem = ServiceEntry(&ReadItem);
  interface_->WriteItem = ServiceEntry(&WriteItem);
  // The static services receive only the interface address, so this mapping is how they reach this
  // object.
  Owners().Add(interface_.get(), this);
}

ConfigItemProvider::~ConfigItemProvider() { Owners().Remove(interface_.get()); }

std::optional<std::vector<uint8_t>> ConfigItemProvider::Record(uint32_t item) const {
  auto it = records_.find(item);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<ConfigItemCall> ConfigItemProvider::Writes() const {
  std::vector<ConfigItemCall> writes;
  for (const ConfigItemCall& call : calls_) {
    if (call.write) writes.push_back(call);
  }
  return writes;
}

ConfigItemProvider* ConfigItemProvider::Owner(CONFIG_ITEM_PROTOCOL* self) {
  return Owners().Find<ConfigItemProvider>(self);
}

EFI_STATUS EFIAPI ConfigItemProvider::ReadItem(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode,
                                               VOID* Record) {
  ConfigItemProvider* owner = Owner(This);
  // An unregistered This returns EFI_INVALID_PARAMETER without being logged or traced.
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  return owner->Access(false, ItemCode, Record);
}

EFI_STATUS EFIAPI ConfigItemProvider::WriteItem(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode,
                                                VOID* Record) {
  ConfigItemProvider* owner = Owner(This);
  if (owner == nullptr) return EFI_INVALID_PARAMETER;
  return owner->Access(true, ItemCode, Record);
}

// Every outcome is traced and appended to calls_. Status stays 0 only in the two branches that
// move bytes, and failed calls keep empty bytes.
EFI_STATUS ConfigItemProvider::Access(bool write, UINT32 item, VOID* record) {
  const char* service = write ? "ConfigItem.WriteItem" : "ConfigItem.ReadItem";
  char args[32];
  std::snprintf(args, sizeof(args), "item=0x%08X", item);
  ConfigItemCall call{write, item, {}, 0, machine_.now()};

  uint64_t status = 0;
  auto stored = records_.find(item);
  // The first matching case wins: an injected fault (counted even when record is null), a null
  // record, an unknown item, then a FailReads entry. A write to an item whose reads fail still
  // succeeds.
  if (auto fault = machine_.faults().Check(service)) {
    status = *fault;
  } else if (record == nullptr) {
    status = StatusTo64(EFI_INVALID_PARAMETER);
  } else if (stored == records_.end()) {
    status = StatusTo64(EFI_NOT_FOUND);
  } else if (!write && read_failures_.count(item) != 0) {
    status = read_failures_[item];
  } else if (write) {
    // The record size is the item's: exactly that many bytes are taken, whole, before the store
    // changes.
    std::vector<uint8_t> bytes(stored->second.size());
    // For 0x09010101 the default record is 2 bytes, so exactly 2 bytes are taken from the guest.
    guest::Read(record, bytes.data(), bytes.size(), "ConfigItem.WriteItem Record");
    stored->second = std::move(bytes);
    call.bytes = stored->second;
  } else {
    // The guest buffer receives the whole stored record, for example 24 bytes for 0x01010001.
    guest::Write(record, stored->second.data(), stored->second.size(), "ConfigItem.ReadItem Record");
    call.bytes = stored->second;
  }
  call.status = status;
  machine_.TraceService(service, std::string(args) + " bytes=" + HexBytes(call.bytes), status);
  calls_.push_back(std::move(call));
  // Converts the 64-bit form kept in calls_ and in the trace back to the caller's EFI_STATUS.
  return static_cast<EFI_STATUS>(NativeStatus(status));
}

}  // namespace sim

#endif  // defined(__x86_64__)
