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
  // What the store holds, as a flash store: a 128 KiB variable region, of which its firmware-volume
  // header (0x48 bytes) and variable-store header (0x1C) take the start. Volatile variables live in
  // memory of the same size. Each variable takes Footprint() bytes of its kind's room.
  static constexpr size_t kRegionSize = 0x20000;
  static constexpr size_t kCapacity = kRegionSize - 0x48 - 0x1C;
  // A variable's header (start id, state, attributes, name size, data size, vendor GUID), then its
  // UCS-2 name with the NUL and its data, each padded to 4 bytes.
  static constexpr size_t kVariableHeaderSize = 32;
  static size_t Footprint(size_t name_length, size_t data_size) {
    const auto padded = [](size_t bytes) { return (bytes + 3) & ~size_t{3}; };
    return kVariableHeaderSize + padded(2 * (name_length + 1)) + padded(data_size);
  }

  VariableStore() : Device(kDeviceName) {}

  std::optional<Variable> Get(const std::u16string& name, const EFI_GUID& guid) const;
  // Whether the variable, set to `data_size` bytes with these attributes, fits: no larger than
  // kMaxVariableSize, and the room its kind (non-volatile or volatile) has left, counting what the
  // variable holds now as free, takes its Footprint().
  bool Fits(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
            size_t data_size) const;
  // Bytes the variables of one kind take (attributes' non-volatile bit), of kCapacity.
  size_t Used(bool non_volatile) const { return used_[non_volatile ? 1 : 0]; }
  // Throws std::invalid_argument when the variable does not fit (see Fits), storing nothing.
  void Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
           std::vector<uint8_t> data);
  bool Erase(const std::u16string& name, const EFI_GUID& guid);
  // The file in the directory a variable was loaded from or last saved to, if any.
  std::optional<std::string> FileOf(const std::u16string& name, const EFI_GUID& guid) const;
  size_t size() const { return variables_.size(); }

  // efivarfs directory: loads every "<Name>-<guid>" file (other files are ignored), volatile ones
  // too (as efivarfs shows them). Names are UTF-8 on disk and UCS-2 in the store; the GUID's case
  // does not matter. Refuses, naming the file, a symbolic link or anything but a regular file in
  // the directory, and what the store cannot take back unchanged: a name that is not UTF-8 or
  // holds characters beyond UCS-2, two files for one variable, attributes 0 or with undefined
  // bits, no data, more than kMaxVariableSize bytes, and variables of one kind that together take
  // more than kCapacity (as no flash store could have held them). Throws std::runtime_error.
  void LoadDirectory(const std::string& directory);
  // Writes what changed since the directory was loaded or last saved, each file replaced whole
  // (written under a fixed-length name of its own, then renamed): every non-volatile variable,
  // and a loaded volatile one that was changed. A file that already holds its variable as it is
  // stays untouched; the file of a variable deleted, or made volatile over a non-volatile file,
  // is removed. A variable whose name cannot be a file name is not saved: returns one line for
  // each such. Throws std::runtime_error when a write fails.
  std::vector<std::string> SaveDirectory(const std::string& directory);

  // The file name of a variable: its name in UTF-8, "-", the GUID in lower case. Throws
  // std::invalid_argument for a name no file can carry (empty, NUL, '/', an unpaired surrogate, or
  // so long that the file name would exceed NAME_MAX bytes).
  static std::string FileName(const std::u16string& name, const EFI_GUID& guid);
  static bool FileCanHold(const std::u16string& name, const EFI_GUID& guid);
  static std::string GuidText(const EFI_GUID& guid);                // lower-case registry form
  static std::optional<EFI_GUID> ParseGuid(const std::string& text);  // registry form, any case

  nlohmann::json Save() const override;
  void Load(const nlohmann::json& state) override;

 private:
  using Key = std::pair<std::u16string, std::string>;  // name, GUID text
  struct StoredFile {
    std::string name;   // in the directory
    Variable contents;  // what the file holds
  };
  void Count(const Key& key, const Variable& variable, bool add);
  std::map<Key, Variable> variables_;
  size_t used_[2] = {0, 0};  // Footprint()s of the volatile and the non-volatile variables
  std::map<Key, StoredFile> files_;  // the file each variable was loaded from or saved to
};

// Holds a variable directory for one process: the lock is taken on the directory itself (created
// when missing) and released when the object ends, also when the process dies.
class VariableDirectoryLock {
 public:
  // Throws std::runtime_error "DIR: variable store in use by another run" when another process
  // holds it, or naming the error when the directory cannot be created or opened.
  explicit VariableDirectoryLock(const std::string& directory);
  ~VariableDirectoryLock();
  VariableDirectoryLock(const VariableDirectoryLock&) = delete;
  VariableDirectoryLock& operator=(const VariableDirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// UCS-2 <-> UTF-8 for variable names; nullopt for text the other form cannot hold.
std::optional<std::string> Ucs2ToUtf8(const std::u16string& text);
std::optional<std::u16string> Utf8ToUcs2(const std::string& text);

// The "Setup" variable the scenario describes (present, size, fill, bytes, or a raw / efivarfs file),
// stored with attributes 7. A scenario with present = false leaves the store without "Setup".
// Throws std::invalid_argument with a message naming the setting that is wrong.
void SeedSetupVariable(VariableStore& store, const Scenario& scenario);

}  // namespace sim

#endif  // BOARD_SIM_VARS_VARIABLE_STORE_H_
