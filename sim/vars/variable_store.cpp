/*
 * Keeps UEFI variables in memory, keyed by UCS-2 name and lowercase GUID text, and keeps a running
 * count of the bytes used by volatile and by non-volatile variables (attribute bit 0). It mirrors
 * non-volatile variables into a directory, one regular file per variable, named "<UTF-8
 * name>-<GUID>" and holding 4 little-endian attribute bytes followed by the data. LoadDirectory
 * records in files_ each file's name and contents. SaveDirectory uses that record to rewrite only
 * changed files, by temp file and rename, and to remove the files of deleted variables or ones
 * made volatile. Save and Load carry the same variables as JSON, VariableDirectoryLock keeps two
 * runs out of one directory through flock, and SeedSetupVariable builds the Setup variable from a
 * scenario.
 */
#include "sim/vars/variable_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/setup_record.h"
#include "sim/core/input_file.h"
#include "sim/scenario.h"

namespace sim {
namespace {

// Attribute bits a stored variable may carry: non-volatile, boot-service and runtime access,
// hardware error record, the two authenticated-write kinds and enhanced authenticated access.
// (Append-write is a request of SetVariable, not an attribute of what is stored.)
constexpr uint32_t kStoredAttributes = 0x3F | 0x80;

// Turns a variable name into the UTF-8 text that starts its file name. It throws invalid_argument
// for an empty name, for a NUL or '/' (neither can sit inside one path component), and for any
// surrogate unit, since Ucs2ToUtf8 refuses all of them.
std::string Storable(const std::u16string& name) {
  if (name.empty()) throw std::invalid_argument("an empty variable name is not storable as a file");
  for (char16_t c : name) {
    if (c == 0 || c == u'/') {
      throw std::invalid_argument("a variable name holding NUL or '/' is not storable as a file");
    }
  }
  auto text = Ucs2ToUtf8(name);
  if (!text) {
    throw std::invalid_argument("a variable name with an unpaired surrogate is not storable as a file");
  }
  return *text;
}

// ReadInputFile applies the given rules and throws InputFileError when they are broken; the text
// is then copied into bytes.
std::vector<uint8_t> ReadFile(const std::string& path, const InputFileRules& rules) {
  const std::string bytes = ReadInputFile(path, rules);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A name of its own for a file being written in `directory`: fixed in length whatever the
// variable's name, so it always fits; a dot first and no GUID at the end, so a load never takes a
// leftover one for a variable. Returns the open descriptor; -1 with errno on failure.
int CreateTemporary(const std::string& directory, std::string& path) {
  // mkstemp swaps the six X's for a unique suffix and creates the file exclusively, writing into
  // the buffer in place, so `path` ends up holding the real name. A name like ".var-ab12Cd" is 11
  // bytes long, shorter than the 38 that LoadDirectory requires.
  path = (std::filesystem::path(directory) / ".var-XXXXXX").string();
  return mkstemp(path.data());
}

// Escapes control bytes and DEL as \xNN so that a file name quoted in an error message cannot
// break the message up; a newline (0x0A) becomes "\x0A". Bytes of 0x80 and above pass through
// unchanged.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Always 36 lowercase characters in 8-4-4-4-12 groups; the buffer of 40 holds them plus the NUL.
// Data1 to Data3 print as numbers and Data4 prints byte by byte. Because the output is lowercase,
// a GUID gives one key text whatever case a file name used.
std::string VariableStore::GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The inverse of GuidText, accepting hex digits in either case. Anything other than 36 characters
// with dashes at 8, 13, 18 and 23 is refused, as is any non-hex digit.
std::optional<EFI_GUID> VariableStore::ParseGuid(const std::string& text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  auto hex = [&text](size_t pos, size_t len) -> std::optional<uint32_t> {
    uint32_t value = 0;
    for (size_t i = pos; i < pos + len; i++) {
      char c = text[i];
      int digit = (c >= '0' && c <= '9') ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
  };
  EFI_GUID guid{};
  auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  guid.Data1 = *d1;
  guid.Data2 = static_cast<UINT16>(*d2);
  guid.Data3 = static_cast<UINT16>(*d3);
  // Data4's first two bytes sit between the fourth dash and the last (19, 21), and its other six
  // follow the last dash (24 through 34).
  const size_t positions[] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; i++) {
    auto byte = hex(positions[i], 2);
    if (!byte) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*byte);
  }
  return guid;
}

// The name's UTF-8 text, a dash and the 36-character GUID, so the suffix is 37 bytes and the error
// reports size - 37 as the name's length. With a NAME_MAX of 255, names of up to 218 UTF-8 bytes
// fit.
std::string VariableStore::FileName(const std::u16string& name, const EFI_GUID& guid) {
  std::string file = Storable(name) + "-" + GuidText(guid);
  if (file.size() > NAME_MAX) {
    throw std::invalid_argument("a variable name of " + std::to_string(file.size() - 37) +
                                " bytes in UTF-8 makes a file name longer than " +
                                std::to_string(NAME_MAX) + " bytes");
  }
  return file;
}

// The same checks as FileName, answered as a bool instead of an exception.
bool VariableStore::FileCanHold(const std::u16string& name, const EFI_GUID& guid) {
  try {
    FileName(name, guid);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Emits one to three bytes per unit; for example U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then
// 0x80|0x29 = 0xA9. Rejecting surrogates keeps every output decodable by Utf8ToUcs2.
std::optional<std::string> Ucs2ToUtf8(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;  // UCS-2 has no surrogate pairs
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The inverse of Ucs2ToUtf8. It accepts only one- to three-byte sequences and refuses overlong
// forms and encoded surrogates, so each accepted text maps to exactly one name and file names stay
// one-to-one with variables.
std::optional<std::u16string> Utf8ToUcs2(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    uint8_t lead = byte(i);
    size_t extra;
    uint32_t c;
    if (lead < 0x80) {
      extra = 0, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F;
    } else {
      return std::nullopt;  // a stray continuation byte, or beyond the 16-bit range
    }
    // The last continuation byte must lie inside the text; a lead byte 0xC3 in the final position
    // gives i + 1 >= size and is refused.
    if (i + extra >= text.size()) return std::nullopt;  // cut short
    for (size_t k = 1; k <= extra; k++) {
      if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
      c = c << 6 | (byte(i + k) & 0x3F);
    }
    // The smallest value each length may encode; 0xC0 0x80 decodes to 0, which is below 0x80, and
    // is refused as overlong.
    const uint32_t smallest[] = {0, 0x80, 0x800};
    if (c < smallest[extra] || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out += static_cast<char16_t>(c);
    i += extra + 1;
  }
  return out;
}

// Returns a copy of the record, so later changes to the store do not reach the caller.
std::optional<Variable> VariableStore::Get(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find({name, GuidText(guid)});
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

// Adds or removes a variable's footprint in the bucket its non-volatile bit selects. Callers
// remove it before they change or erase a record and add it back afterwards, which keeps used_ in
// step with variables_.
void VariableStore::Count(const Key& key, const Variable& variable, bool add) {
  size_t& used = used_[(variable.attributes & 1u) != 0 ? 1 : 0];
  const size_t footprint = Footprint(key.first.size(), variable.data.size());
  used = add ? used + footprint : used - footprint;
}

// A variable being replaced frees its own footprint only when it sits in the same bucket, because
// a change of volatility moves it to the other one.
bool VariableStore::Fits(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                         size_t data_size) const {
  if (data_size > kMaxVariableSize) return false;
  const bool non_volatile = (attributes & 1u) != 0;
  size_t used = Used(non_volatile);
  auto it = variables_.find({name, GuidText(guid)});
  if (it != variables_.end() && ((it->second.attributes & 1u) != 0) == non_volatile) {
    used -= Footprint(name.size(), it->second.data.size());
  }
  return Footprint(name.size(), data_size) <= kCapacity - used;
}

// Refuses oversize data or data that does not fit, with invalid_argument, before it touches the
// store.
void VariableStore::Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  if (data.size() > kMaxVariableSize) {
    throw std::invalid_argument("variable larger than the store's maximum of " +
                                std::to_string(kMaxVariableSize) + " bytes");
  }
  if (!Fits(name, guid, attributes, data.size())) {
    throw std::invalid_argument(
        "a variable of " + std::to_string(data.size()) + " bytes does not fit in the store: its " +
        ((attributes & 1u) != 0 ? "non-volatile" : "volatile") + " variables take " +
        std::to_string(Used((attributes & 1u) != 0)) + " of its " + std::to_string(kCapacity) +
        " bytes");
  }
  const Key key{name, GuidText(guid)};
  // try_emplace creates an empty record for a new key; an existing record's footprint is removed
  // before it is overwritten and the new one is counted after.
  auto [it, fresh] = variables_.try_emplace(key);
  if (!fresh) Count(key, it->second, false);
  it->second = Variable{attributes, std::move(data)};
  Count(key, it->second, true);
}

// The file that LoadDirectory or SaveDirectory last recorded for the variable.
std::optional<std::string> VariableStore::FileOf(const std::u16string& name,
                                                const EFI_GUID& guid) const {
  auto it = files_.find({name, GuidText(guid)});
  if (it == files_.end()) return std::nullopt;
  return it->second.name;
}

// Leaves the files_ entry in place, so the next SaveDirectory removes the variable's file.
bool VariableStore::Erase(const std::u16string& name, const EFI_GUID& guid) {
  auto it = variables_.find({name, GuidText(guid)});
  if (it == variables_.end()) return false;
  Count(it->first, it->second, false);
  variables_.erase(it);
  return true;
}

// Merges the directory's variables into the store without clearing it first, and throws
// runtime_error at the first bad entry.
void VariableStore::LoadDirectory(const std::string& directory) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(directory)) throw std::runtime_error("not a directory: " + directory);
  std::map<Key, std::string> seen;  // variable -> the file that holds it
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string file = entry.path().filename().string();
    // The store holds its own files: a link would bring in a file from elsewhere (and the save
    // would replace the link with a copy), a device or FIFO cannot be a variable.
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      throw std::runtime_error((fs::path(directory) / Printable(file)).string() +
                               ": a symbolic link; the store holds regular files only");
    }
    if (!fs::is_regular_file(status)) {
      throw std::runtime_error((fs::path(directory) / Printable(file)).string() +
                               ": not a regular file; the store holds regular files only");
    }
    // Only names of at least 38 bytes count: one name byte, a dash at size - 37 and a 36-character
    // GUID. Anything shorter, such as a leftover temporary, is skipped.
    if (file.size() < 38 || file[file.size() - 37] != '-') continue;
    auto guid = ParseGuid(file.substr(file.size() - 36));
    if (!guid) continue;
    const std::string where = fs::path(directory) / Printable(file);
    auto name = Utf8ToUcs2(file.substr(0, file.size() - 37));
    if (!name) {
      throw std::runtime_error(where +
                               ": the name is not UTF-8 text of 16-bit characters, so no variable "
                               "name maps to it");
    }
    try {
      Storable(*name);
    } catch (const std::invalid_argument& error) {
      throw std::runtime_error(where + ": " + error.what());
    }
    Key key{*name, GuidText(*guid)};
    // seen is keyed by lowercase GUID text, so two files whose GUIDs differ only in letter case
    // meet on one key.
    if (auto [other, fresh] = seen.emplace(key, file); !fresh) {
      throw std::runtime_error(where + ": the same variable as " +
                               (fs::path(directory) / Printable(other->second)).string() +
                               " (GUIDs differ only in case); remove one of them");
    }
    // Rejects an oversize file from its size before any read; ReadFile enforces the same limit
    // while it reads.
    const uintmax_t size = entry.file_size();
    if (size > 4 + kMaxVariableSize) {
      throw std::runtime_error(where + ": " + std::to_string(size - 4) +
                               " bytes of data, more than the store's maximum of " +
                               std::to_string(kMaxVariableSize));
    }
    std::vector<uint8_t> bytes;
    try {
      bytes = ReadFile(entry.path().string(), {4 + kMaxVariableSize, "stored variable", false});
    } catch (const InputFileError& error) {
      throw std::runtime_error(error.what());
    }
    if (bytes.size() < 4) throw std::runtime_error(where + ": shorter than the 4 attribute bytes");
    // Little-endian attribute word; byte 3 is widened to uint32_t so that shifting it by 24 stays
    // unsigned.
    uint32_t attributes = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    if (attributes == 0 || (attributes & ~kStoredAttributes) != 0) {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%08X", attributes);
      throw std::runtime_error(where + ": attributes " + text +
                               (attributes == 0 ? " (none)" : " hold undefined bits"));
    }
    if (bytes.size() == 4) {
      throw std::runtime_error(where + ": no data after the attributes (a variable has at least one byte)");
    }
    // A key already in the store before this load has its old footprint removed. files_ keeps the
    // name and contents so SaveDirectory can tell later whether the variable changed.
    if (auto old = variables_.find(key); old != variables_.end()) Count(key, old->second, false);
    variables_[key] = Variable{attributes, std::vector<uint8_t>(bytes.begin() + 4, bytes.end())};
    Count(key, variables_[key], true);
    files_[key] = StoredFile{file, variables_[key]};
  }
  // Capacity is checked once every file is read, separately for each bucket.
  for (bool non_volatile : {true, false}) {
    if (Used(non_volatile) > kCapacity) {
      throw std::runtime_error(directory + ": its " +
                               (non_volatile ? "non-volatile" : "volatile") + " variables take " +
                               std::to_string(Used(non_volatile)) +
                               " bytes as a flash store lays them out, more than the store's " +
                               std::to_string(kCapacity));
    }
  }
}

// Collects, rather than throws, the messages for variables whose names cannot become file names.
// An I/O failure throws, and files written before it stay written.
std::vector<std::string> VariableStore::SaveDirectory(const std::string& directory) {
  namespace fs = std::filesystem;
  fs::create_directories(directory);
  std::vector<std::string> not_saved;
  for (const auto& [key, variable] : variables_) {
    const bool non_volatile = (variable.attributes & 1u) != 0;
    std::string file;
    if (auto known = files_.find(key); known != files_.end()) {
      // A file that already holds the variable as it is stays untouched, whatever its attributes.
      const Variable& on_disk = known->second.contents;
      if (on_disk.attributes == variable.attributes && on_disk.data == variable.data) continue;
      // Changed to volatile since the file was written: it leaves the store (below).
      if (!non_volatile && (on_disk.attributes & 1u) != 0) continue;
      file = known->second.name;
    } else {
      if (!non_volatile) continue;  // only non-volatile variables persist
      try {
        file = FileName(key.first, *ParseGuid(key.second));
      } catch (const std::invalid_argument& error) {
        not_saved.push_back("variable with GUID " + key.second + " not saved: " + error.what());
        continue;
      }
    }
    // For a new variable, file is the name FileName built; otherwise it is the name of the file
    // that already holds it.
    const fs::path path = fs::path(directory) / file;
    // A name of its own for the new contents, so two writers never share one; the rename replaces
    // the file whole, so a crash never leaves a half-written variable behind.
    std::string temp;
    int fd = CreateTemporary(directory, temp);
    if (fd < 0) throw std::runtime_error("cannot write in " + directory + ": " + strerror(errno));
    // The layout LoadDirectory reads back: 4 little-endian attribute bytes, then the data.
    std::vector<uint8_t> bytes(4 + variable.data.size());
    for (int i = 0; i < 4; i++) bytes[i] = static_cast<uint8_t>(variable.attributes >> (8 * i));
    std::copy(variable.data.begin(), variable.data.end(), bytes.begin() + 4);
    size_t done = 0;
    // Write until every byte is out: a call interrupted by a signal (EINTR) is retried, and an
    // error or a zero-byte write stops the loop with done short.
    while (done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // errno is taken before close and rename can overwrite it. On any failure the temporary file
    // is unlinked, so only a whole file ever takes the variable's name.
    const int write_error = done == bytes.size() ? 0 : errno;
    if (close(fd) != 0 || write_error != 0 || rename(temp.c_str(), path.c_str()) != 0) {
      const int error = write_error ? write_error : errno;
      unlink(temp.c_str());
      throw std::runtime_error("cannot write " + path.string() + ": " + strerror(error));
    }
    // Records what the file now holds, so an unchanged variable is skipped on the next save.
    files_[key] = StoredFile{file, variable};
  }
  // Variables deleted since they were loaded, or made volatile over a non-volatile file: their
  // files go too, or the next load would bring them back.
  for (auto it = files_.begin(); it != files_.end();) {
    // The same test as the skip for variables made volatile: such a variable's non-volatile file
    // is removed here.
    auto variable = variables_.find(it->first);
    const bool gone = variable == variables_.end() ||
                      ((variable->second.attributes & 1u) == 0 &&
                       (it->second.contents.attributes & 1u) != 0);
    if (gone) {
      std::error_code ignored;
      // A failed removal is ignored, and the entry is dropped either way.
      fs::remove(fs::path(directory) / it->second.name, ignored);
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
  return not_saved;
}

// The GUID is written as its key text and the data as a byte array.
nlohmann::json VariableStore::Save() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, variable] : variables_) {
    // UTF-8 in JSON; a name UTF-8 cannot carry (an unpaired surrogate) travels as its code units.
    auto text = Ucs2ToUtf8(key.first);
    nlohmann::json name = text ? nlohmann::json(*text)
                               : nlohmann::json(std::vector<uint16_t>(key.first.begin(),
                                                                      key.first.end()));
    out.push_back({{"name", name}, {"guid", key.second}, {"attributes", variable.attributes},
                   {"data", variable.data}});
  }
  return out;
}

// Replaces the variables and both counters without checking capacity. files_ is left as it was.
void VariableStore::Load(const nlohmann::json& state) {
  variables_.clear();
  used_[0] = used_[1] = 0;
  for (const auto& item : state) {
    std::u16string name;
    if (item.at("name").is_string()) {
      auto decoded = Utf8ToUcs2(item.at("name").get<std::string>());
      if (!decoded) throw std::runtime_error("machine state: a variable name is not UTF-8");
      name = *decoded;
    } else {
      // A name given as code units is restored unit by unit, surrogates included.
      for (uint16_t unit : item.at("name").get<std::vector<uint16_t>>()) name += char16_t{unit};
    }
    const Key key{name, item.at("guid").get<std::string>()};
    Variable& variable = variables_[key] = Variable{item.at("attributes").get<uint32_t>(),
                                                    item.at("data").get<std::vector<uint8_t>>()};
    Count(key, variable, true);
  }
}

// Takes a non-blocking exclusive flock on the directory's own descriptor, so a second run fails at
// once with "in use" instead of waiting. The lock holds while fd_ stays open.
VariableDirectoryLock::VariableDirectoryLock(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) throw std::runtime_error(directory + ": cannot create the directory: " + error.message());
  fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(directory + ": cannot open: " + strerror(errno));
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int lock_error = errno;
    close(fd_);
    fd_ = -1;
    if (lock_error == EWOULDBLOCK) {
      throw std::runtime_error(directory + ": variable store in use by another run");
    }
    throw std::runtime_error(directory + ": cannot lock: " + strerror(lock_error));
  }
}

VariableDirectoryLock::~VariableDirectoryLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// With no setup, the Setup variable is erased. Otherwise the data comes from a file or from size
// and fill, the byte overrides are applied, and the result is stored through Set, which throws if
// it does not fit.
void SeedSetupVariable(VariableStore& store, const Scenario& scenario) {
  const auto& setup = scenario.setup;
  if (!setup.present) {
    store.Erase(SETUP_VARIABLE_NAME, gSetupVariableGuid);
    return;
  }
  std::vector<uint8_t> data;
  uint32_t attributes = SETUP_VARIABLE_ATTRIBUTES;
  if (!setup.file.empty()) {
    // An efivarfs file starts with the attributes; a raw record is the data alone.
    std::string file_name = std::filesystem::path(setup.file).filename().string();
    // rfind with position 0 tests only for the "Setup-" prefix.
    const bool efivarfs = file_name.rfind("Setup-", 0) == 0;
    try {
      // The limit allows 4 extra bytes for an efivarfs file's attribute header.
      data = ReadFile(setup.file, {(efivarfs ? 4 : 0) + VariableStore::kMaxVariableSize,
                                   "Setup record"});
    } catch (const InputFileError& error) {
      throw std::invalid_argument(std::string("setup.file: ") + error.what());
    }
    if (efivarfs) {
      if (data.size() < 4) throw std::invalid_argument("setup.file: efivarfs file shorter than 4 bytes");
      // The file's attributes replace SETUP_VARIABLE_ATTRIBUTES and are stored exactly as read.
      attributes = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
      data.erase(data.begin(), data.begin() + 4);
    }
  } else {
    if (setup.size > VariableStore::kMaxVariableSize) {
      throw std::invalid_argument("setup.size: " + std::to_string(setup.size) +
                                  " is larger than the variable store holds (" +
                                  std::to_string(VariableStore::kMaxVariableSize) + ")");
    }
    // setup.size copies of setup.fill; a size of 0 gives an empty record, which any override then
    // rejects.
    data.assign(setup.size, setup.fill);
  }
  // Overrides are applied after the base record is built, and each offset must lie inside it; for
  // a 16-byte record, offset 16 throws.
  for (const auto& [offset, value] : setup.bytes) {
    if (offset >= data.size()) {
      throw std::invalid_argument("setup.bytes: offset " + std::to_string(offset) +
                                  " lies beyond the record's " + std::to_string(data.size()) + " bytes");
    }
    data[offset] = value;
  }
  store.Set(SETUP_VARIABLE_NAME, gSetupVariableGuid, attributes, std::move(data));
}

}  // namespace sim
