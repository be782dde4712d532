#include "sim/scenario_json.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sim {
namespace {

using nlohmann::json;

template <typename K, typename V>
json MapToJson(const std::map<K, V>& map) {
  json out = json::object();
  for (const auto& [key, value] : map) out[std::to_string(key)] = value;
  return out;
}

[[noreturn]] void Bad(const std::string& key, const std::string& what) {
  throw std::invalid_argument("scenario JSON: " + key + ": " + what);
}

uint64_t ParseKey(const std::string& key, const std::string& text) {
  try {
    size_t used = 0;
    uint64_t value = std::stoull(text, &used, 0);
    if (used == text.size() && text[0] != '-') return value;
  } catch (const std::exception&) {
  }
  Bad(key, "\"" + text + "\" is not a number");
}

template <typename T>
void Read(const json& object, const char* name, const std::string& path, T& field) {
  auto it = object.find(name);
  if (it == object.end()) return;
  const std::string key = path + "." + name;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) Bad(key, "expected true or false");
    field = it->template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) Bad(key, "expected an integer");
    if (it->is_number_unsigned()) {
      uint64_t value = it->template get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) Bad(key, "out of range");
      field = static_cast<T>(value);
    } else {
      int64_t value = it->template get<int64_t>();
      if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (value > 0 &&
           static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        Bad(key, "out of range");
      }
      field = static_cast<T>(value);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) Bad(key, "expected a string");
    field = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!it->is_array()) Bad(key, "expected a list of strings");
    field.clear();
    for (const auto& item : *it) {
      if (!item.is_string()) Bad(key, "expected a list of strings");
      field.push_back(item.template get<std::string>());
    }
  } else {
    // std::map<K, V> of integers.
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    if (!it->is_object()) Bad(key, "expected a table");
    field.clear();
    for (const auto& [text, value] : it->items()) {
      uint64_t k = ParseKey(key, text);
      if (k > std::numeric_limits<K>::max()) Bad(key + "." + text, "key out of range");
      json holder = {{"v", value}};
      V v{};
      Read(holder, "v", key + "." + text, v);
      field[static_cast<K>(k)] = v;
    }
  }
}

const json& Section(const json& root, const char* name, json& empty) {
  auto it = root.find(name);
  if (it == root.end()) return empty;
  if (!it->is_object()) Bad(name, "expected a table");
  return *it;
}

}  // namespace

json ScenarioToJson(const Scenario& s) {
  json j;
  j["cpu"] = {{"platform_id", s.cpu.platform_id},
              {"temperature_target", s.cpu.temperature_target},
              {"temperature_offset", s.cpu.temperature_offset}};
  j["pci"] = {{"host_bridge_device_id", s.pci.host_bridge_device_id},
              {"lpc_device_id", s.pci.lpc_device_id},
              {"lpc_revision_id", s.pci.lpc_revision_id}};
  j["setup"] = {{"present", s.setup.present},
                {"size", s.setup.size},
                {"fill", s.setup.fill},
                {"bytes", MapToJson(s.setup.bytes)},
                {"file", s.setup.file}};
  j["hwmon"] = {{"registers", MapToJson(s.hwmon.registers)},
                {"vcore_mv", s.hwmon.vcore_mv},
                {"v3_3_mv", s.hwmon.v3_3_mv},
                {"v12_mv", s.hwmon.v12_mv},
                {"v4_mv", s.hwmon.v4_mv},
                {"fan1_rpm", s.hwmon.fan1_rpm},
                {"fan2_rpm", s.hwmon.fan2_rpm},
                {"cpu_temp_c", s.hwmon.cpu_temp_c},
                {"board_temp_c", s.hwmon.board_temp_c}};
  j["gpio"] = {{"registers", MapToJson(s.gpio.registers)}, {"inputs", MapToJson(s.gpio.inputs)}};
  j["mailbox"] = {{"bytes", MapToJson(s.mailbox.bytes)}};
  j["cmos"] = {{"extended", MapToJson(s.cmos.extended)}, {"rtc", MapToJson(s.cmos.rtc)}};
  json absent = json::array();
  for (uint8_t address : s.devices.absent) absent.push_back(address);
  j["devices"] = {{"absent", absent},
                  {"settings", {{"registers", MapToJson(s.devices.settings_registers)}}},
                  {"smbus_hang", s.devices.smbus_hang},
                  {"smbus_hz", s.devices.smbus_hz}};
  j["dxe"] = {{"load_order", s.dxe.load_order},
              {"protocols_at_start", s.dxe.protocols_at_start},
              {"protocol_arrivals", s.dxe.protocol_arrivals}};
  j["codec"] = {{"query_status", s.codec.query_status}, {"query_flags", s.codec.query_flags}};
  j["runtime"] = {{"legacy_boot", s.runtime.legacy_boot}, {"events", s.runtime.events}};
  json faults = json::array();
  for (const auto& rule : s.faults) {
    faults.push_back({{"service", rule.service}, {"nth", rule.nth}, {"status", rule.status}});
  }
  j["faults"] = faults;
  return j;
}

Scenario ScenarioFromJson(const json& j) {
  if (!j.is_object()) Bad("(top)", "expected an object");
  Scenario s = DefaultScenario();
  json empty = json::object();

  const json& cpu = Section(j, "cpu", empty);
  Read(cpu, "platform_id", "cpu", s.cpu.platform_id);
  Read(cpu, "temperature_target", "cpu", s.cpu.temperature_target);
  Read(cpu, "temperature_offset", "cpu", s.cpu.temperature_offset);

  const json& pci = Section(j, "pci", empty);
  Read(pci, "host_bridge_device_id", "pci", s.pci.host_bridge_device_id);
  Read(pci, "lpc_device_id", "pci", s.pci.lpc_device_id);
  Read(pci, "lpc_revision_id", "pci", s.pci.lpc_revision_id);

  const json& setup = Section(j, "setup", empty);
  Read(setup, "present", "setup", s.setup.present);
  Read(setup, "size", "setup", s.setup.size);
  Read(setup, "fill", "setup", s.setup.fill);
  Read(setup, "bytes", "setup", s.setup.bytes);
  Read(setup, "file", "setup", s.setup.file);

  const json& hwmon = Section(j, "hwmon", empty);
  Read(hwmon, "registers", "hwmon", s.hwmon.registers);
  Read(hwmon, "vcore_mv", "hwmon", s.hwmon.vcore_mv);
  Read(hwmon, "v3_3_mv", "hwmon", s.hwmon.v3_3_mv);
  Read(hwmon, "v12_mv", "hwmon", s.hwmon.v12_mv);
  Read(hwmon, "v4_mv", "hwmon", s.hwmon.v4_mv);
  Read(hwmon, "fan1_rpm", "hwmon", s.hwmon.fan1_rpm);
  Read(hwmon, "fan2_rpm", "hwmon", s.hwmon.fan2_rpm);
  Read(hwmon, "cpu_temp_c", "hwmon", s.hwmon.cpu_temp_c);
  Read(hwmon, "board_temp_c", "hwmon", s.hwmon.board_temp_c);

  const json& gpio = Section(j, "gpio", empty);
  Read(gpio, "registers", "gpio", s.gpio.registers);
  Read(gpio, "inputs", "gpio", s.gpio.inputs);

  Read(Section(j, "mailbox", empty), "bytes", "mailbox", s.mailbox.bytes);

  const json& cmos = Section(j, "cmos", empty);
  Read(cmos, "extended", "cmos", s.cmos.extended);
  Read(cmos, "rtc", "cmos", s.cmos.rtc);

  const json& devices = Section(j, "devices", empty);
  if (auto it = devices.find("absent"); it != devices.end()) {
    if (!it->is_array()) Bad("devices.absent", "expected a list of addresses");
    s.devices.absent.clear();
    for (const auto& item : *it) {
      if (!item.is_number_unsigned() || item.get<uint64_t>() > 0x7F) {
        Bad("devices.absent", "expected 7-bit addresses");
      }
      s.devices.absent.insert(item.get<uint8_t>());
    }
  }
  Read(Section(devices, "settings", empty), "registers", "devices.settings",
       s.devices.settings_registers);
  Read(devices, "smbus_hang", "devices", s.devices.smbus_hang);
  Read(devices, "smbus_hz", "devices", s.devices.smbus_hz);

  const json& dxe = Section(j, "dxe", empty);
  Read(dxe, "load_order", "dxe", s.dxe.load_order);
  Read(dxe, "protocols_at_start", "dxe", s.dxe.protocols_at_start);
  Read(dxe, "protocol_arrivals", "dxe", s.dxe.protocol_arrivals);

  const json& codec = Section(j, "codec", empty);
  Read(codec, "query_status", "codec", s.codec.query_status);
  Read(codec, "query_flags", "codec", s.codec.query_flags);

  const json& runtime = Section(j, "runtime", empty);
  Read(runtime, "legacy_boot", "runtime", s.runtime.legacy_boot);
  Read(runtime, "events", "runtime", s.runtime.events);

  if (auto it = j.find("faults"); it != j.end()) {
    if (!it->is_array()) Bad("faults", "expected a list of rules");
    s.faults.clear();
    for (const auto& item : *it) {
      if (!item.is_object()) Bad("faults", "expected a list of rules");
      FaultRule rule;
      Read(item, "service", "faults", rule.service);
      Read(item, "nth", "faults", rule.nth);
      Read(item, "status", "faults", rule.status);
      s.faults.push_back(rule);
    }
  }
  return s;
}

}  // namespace sim
