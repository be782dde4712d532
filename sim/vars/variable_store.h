// The non-volatile variable store behind the read-only variable PPI and the runtime variable
// services. It travels with the machine (a device without ports), so the PEI phase hands it to the
// DXE phase, and it is saved to and loaded from a directory in the Linux efivarfs layout: one file
// "<Name>-<guid>" per variable holding 4 attribute bytes (little-endian) and then the data.
#ifndef BOARD_SIM_VARS_VARIABLE_STORE_H_
#define BOARD_SIM_VARS_VARIABLE_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/efi/efi_base.h"
#include "sim/core/machine.h"

namespace sim {

struct Scenario;

struct Variable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

class VariableStore : public Device {
 public:
  static constexpr const char* kDeviceName = "variables";
  // The largest variable the store accepts, like a real store's maximum variable size.
  static constexpr size_t kMaxVariableSize = 0x10000;

  VariableStore() : Device(kDeviceName) {}

  std::optional<Variable> Get(const std::u16string& name, const EFI_GUID& guid) const;
  // Throws std::invalid_argument when the data is larger than kMaxVariableSize.
  void Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data);
  bool Erase(const std::u16string& name, const EFI_GUID& guid);
  size_t size() const { return variables_.size(); }

  // efivarfs directory: loads every "<Name>-<guid>" file (other files are ignored); saves every
  // variable with the non-volatile attribute. Throws std::runtime_error naming the file on failure.
  void LoadDirectory(const std::string& directory);
  void SaveDirectory(const std::string& directory) const;

  static std::string FileName(const std::u16string& name, const EFI_GUID& guid);
  static std::string GuidText(const EFI_GUID& guid);                // lower-case registry form
  static std::optional<EFI_GUID> ParseGuid(const std::string& text);  // registry form, any case

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID text
  std::map<Key, Variable> variables_;
};

// The "Setup" variable the scenario describes (present, size, fill, bytes, or a raw / efivarfs file),
// stored with attributes 7. A scenario with present = false leaves the store without "Setup".
// Throws std::invalid_argument with a message naming the setting that is wrong.
void SeedSetupVariable(VariableStore& store, const Scenario& scenario);

}  // namespace sim

#endif  // BOARD_SIM_VARS_VARIABLE_STORE_H_
