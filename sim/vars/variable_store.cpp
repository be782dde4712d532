#include "sim/vars/variable_store.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/setup_record.h"
#include "sim/scenario.h"

namespace sim {
namespace {

std::string Narrow(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    if (c == 0 || c > 0x7E || c == '/') throw std::invalid_argument("variable name not storable as a file");
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string VariableStore::GuidText(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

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
  const size_t positions[] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; i++) {
    auto byte = hex(positions[i], 2);
    if (!byte) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*byte);
  }
  return guid;
}

std::string VariableStore::FileName(const std::u16string& name, const EFI_GUID& guid) {
  return Narrow(name) + "-" + GuidText(guid);
}

std::optional<Variable> VariableStore::Get(const std::u16string& name, const EFI_GUID& guid) const {
  auto it = variables_.find({name, GuidText(guid)});
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

void VariableStore::Set(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                        std::vector<uint8_t> data) {
  if (data.size() > kMaxVariableSize) {
    throw std::invalid_argument("variable larger than the store's maximum of " +
                                std::to_string(kMaxVariableSize) + " bytes");
  }
  variables_[{name, GuidText(guid)}] = Variable{attributes, std::move(data)};
}

bool VariableStore::Erase(const std::u16string& name, const EFI_GUID& guid) {
  return variables_.erase({name, GuidText(guid)}) != 0;
}

void VariableStore::LoadDirectory(const std::string& directory) {
  namespace fs = std::filesystem;
  if (!fs::is_directory(directory)) throw std::runtime_error("not a directory: " + directory);
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file()) continue;
    std::string file = entry.path().filename().string();
    if (file.size() < 38 || file[file.size() - 37] != '-') continue;
    auto guid = ParseGuid(file.substr(file.size() - 36));
    if (!guid) continue;
    std::u16string name;
    for (char c : file.substr(0, file.size() - 37)) name += static_cast<char16_t>(c);
    std::vector<uint8_t> bytes = ReadFile(entry.path());
    if (bytes.size() < 4) throw std::runtime_error(entry.path().string() + ": shorter than the 4 attribute bytes");
    uint32_t attributes = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24;
    Set(name, *guid, attributes, std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));
  }
}

void VariableStore::SaveDirectory(const std::string& directory) const {
  namespace fs = std::filesystem;
  fs::create_directories(directory);
  for (const auto& [key, variable] : variables_) {
    if ((variable.attributes & 1u) == 0) continue;  // only non-volatile variables persist
    auto guid = ParseGuid(key.second);
    fs::path path = fs::path(directory) / FileName(key.first, *guid);
    fs::path temp = path;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot write " + temp.string());
      uint8_t attributes[4];
      for (int i = 0; i < 4; i++) attributes[i] = static_cast<uint8_t>(variable.attributes >> (8 * i));
      out.write(reinterpret_cast<const char*>(attributes), 4);
      out.write(reinterpret_cast<const char*>(variable.data.data()),
                static_cast<std::streamsize>(variable.data.size()));
      if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, path);  // a crash never leaves a half-written variable behind
  }
}

nlohmann::json VariableStore::Save() const {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, variable] : variables_) {
    std::string name(key.first.begin(), key.first.end());
    out.push_back({{"name", name}, {"guid", key.second}, {"attributes", variable.attributes},
                   {"data", variable.data}});
  }
  return out;
}

void VariableStore::Load(const nlohmann::json& state) {
  variables_.clear();
  for (const auto& item : state) {
    std::string name = item.at("name").get<std::string>();
    variables_[{std::u16string(name.begin(), name.end()), item.at("guid").get<std::string>()}] =
        Variable{item.at("attributes").get<uint32_t>(), item.at("data").get<std::vector<uint8_t>>()};
  }
}

void SeedSetupVariable(VariableStore& store, const Scenario& scenario) {
  const auto& setup = scenario.setup;
  if (!setup.present) {
    store.Erase(SETUP_VARIABLE_NAME, gSetupVariableGuid);
    return;
  }
  std::vector<uint8_t> data;
  uint32_t attributes = SETUP_VARIABLE_ATTRIBUTES;
  if (!setup.file.empty()) {
    data = ReadFile(setup.file);
    // An efivarfs file starts with the attributes; a raw record is the data alone.
    std::string file_name = std::filesystem::path(setup.file).filename().string();
    if (file_name.rfind("Setup-", 0) == 0) {
      if (data.size() < 4) throw std::invalid_argument("setup.file: efivarfs file shorter than 4 bytes");
      attributes = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
      data.erase(data.begin(), data.begin() + 4);
    }
  } else {
    if (setup.size > VariableStore::kMaxVariableSize) {
      throw std::invalid_argument("setup.size: " + std::to_string(setup.size) +
                                  " is larger than the variable store holds (" +
                                  std::to_string(VariableStore::kMaxVariableSize) + ")");
    }
    data.assign(setup.size, setup.fill);
  }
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
