// Provider of ConfigItemProtocol (18D976F3-...): a store of settings records, one per item code,
// that ReadItem copies out and WriteItem replaces. Every call is recorded in order with its bytes
// and traced. The provider is a host object: its interface lies in guest memory, the services find
// the provider by the interface address, and the records an image hands over are read and written
// only through the checked accessor.
//
// 64-bit only, like the driver that calls it: the 32-bit simulator library leaves it out.
#ifndef BOARD_SIM_PLATFORM_CONFIG_ITEM_PROVIDER_H_
#define BOARD_SIM_PLATFORM_CONFIG_ITEM_PROVIDER_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "dxe_settings/board_dxe_protocols.h"
#include "sim/core/guest_heap.h"
#include "sim/core/machine.h"

namespace sim {

struct ConfigItemCall {
  bool write = false;  // false: ReadItem
  uint32_t item = 0;
  std::vector<uint8_t> bytes;  // ReadItem: the record returned; WriteItem: the record handed over
  uint64_t status = 0;         // 64-bit form
  Time time = 0;
};

class ConfigItemProvider {
 public:
  using Records = std::map<uint32_t, std::vector<uint8_t>>;  // item code -> record (its size too)

  // The items board_dxe uses, with patterned contents so that both edited and untouched bits show:
  // 0x01010001 24 bytes 0x10, 0x11, ... (word at byte 8 = 0x1B1A1918); 0x08010002 8 bytes 0x80,
  // 0x81, ...; 0x09010001 8 bytes 0xE0, 0xE1, ...; 0x09010101 2 bytes of zero (written only).
  static Records DefaultRecords();

  explicit ConfigItemProvider(Machine& machine, Records records = DefaultRecords());
  ~ConfigItemProvider();
  ConfigItemProvider(const ConfigItemProvider&) = delete;
  ConfigItemProvider& operator=(const ConfigItemProvider&) = delete;

  // The interface to install.
  void* interface() { return interface_.get(); }

  void SetRecord(uint32_t item, std::vector<uint8_t> record) { records_[item] = std::move(record); }
  // ReadItem of the item returns this status (64-bit form) and copies nothing.
  void FailReads(uint32_t item, uint64_t status) { read_failures_[item] = status; }
  // The record as the store holds it now (nullopt for an unknown item).
  std::optional<std::vector<uint8_t>> Record(uint32_t item) const;

  const std::vector<ConfigItemCall>& calls() const { return calls_; }
  std::vector<ConfigItemCall> Writes() const;

 private:
  static ConfigItemProvider* Owner(CONFIG_ITEM_PROTOCOL* self);
  static EFI_STATUS EFIAPI ReadItem(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode, VOID* Record);
  static EFI_STATUS EFIAPI WriteItem(CONFIG_ITEM_PROTOCOL* This, UINT32 ItemCode, VOID* Record);
  EFI_STATUS Access(bool write, UINT32 item, VOID* record);

  Machine& machine_;
  GuestPtr<CONFIG_ITEM_PROTOCOL> interface_;
  Records records_;
  std::map<uint32_t, uint64_t> read_failures_;
  std::vector<ConfigItemCall> calls_;
};

}  // namespace sim

#endif  // BOARD_SIM_PLATFORM_CONFIG_ITEM_PROVIDER_H_
