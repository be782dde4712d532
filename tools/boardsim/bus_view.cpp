/*
 * Turns the SMBus part of a boot report into text and builds the register grids that the report
 * carries. SmbusRegisterGrids reads every register of each device the board has into JSON.
 * RenderBusView later reads that JSON, along with the transaction list, back out of the report.
 * While printing transactions, RenderBusView follows the hardware monitor's bank across answered
 * bank-select writes, so DescribeTransaction can name banked registers. It folds each run of
 * adjacent transactions with the same PollKey into one line. Each register grid is compared cell
 * by cell with "smbus_registers_before" when the report has it.
 */
#include "tools/boardsim/bus_view.h"

#include <cstdio>
#include <vector>

#include "sim/devices/aux_device.h"
#include "sim/devices/clock_generator.h"
#include "sim/devices/hex.h"
#include "sim/devices/hwmon.h"
#include "sim/devices/smbus_register_file.h"
#include "tools/boardsim/facts.h"

namespace boardsim {
namespace {

using nlohmann::json;

// Masks to the low byte, so the text is always "0x" and two digits: 0x128 gives "0x28".
std::string Hex2(int value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value & 0xFF);
  return text;
}

// Any operation name containing "write" counts as a write, for example "write_byte"; every other
// name is shown as a read.
bool IsWrite(const std::string& operation) { return operation.find("write") != std::string::npos; }

// What makes two transactions the same poll: everything but the time.
std::string PollKey(const json& t) {
  // Each field goes in as its JSON dump, so values of different types stay distinct. Two reads of
  // the same register that return the same data at different times therefore give equal keys.
  return t["address"].dump() + t["command"].dump() + t["operation"].dump() + t["data"].dump() +
         t["answered"].dump() + t["via"].dump() + t["image"].dump() + t["smm"].dump() +
         t["phase"].dump();
}

// One transaction, decoded; `bank` is the hardware monitor's bank as the sequence left it.
std::string DescribeTransaction(const json& t, int bank) {
  // Reads "operation_name" for display, while PollKey compares "operation".
  const int address = t["address"].get<int>(), command = t["command"].get<int>();
  const std::string operation = t["operation_name"].get<std::string>();
  std::string name =
      SmbusRegisterName(static_cast<uint8_t>(address), bank, static_cast<uint8_t>(command));
  // A hardware monitor register's meaning depends on the bank, so the bank is always shown. For
  // command 0x01 in bank 1, SmbusRegisterName returns "", and the name becomes just "bank 1".
  if (address == sim::HwMonitor::kAddress && command != sim::HwMonitor::kBankSelect) {
    name = "bank " + std::to_string(bank) + (name.empty() ? "" : " " + name);
  }
  std::string data;
  for (uint8_t b : ReportBytes(t["data"])) {
    char text[4];
    std::snprintf(text, sizeof(text), "%02X", b);
    if (!data.empty()) data += ' ';
    data += text;
  }
  // A transaction without data bytes shows "-" so that the data column is never blank.
  if (data.empty()) data = "-";
  char line[256];
  // The columns are fixed-width and snprintf cuts the line at 255 characters. "duration_ns"
  // defaults to 0 when missing and is divided by 1000 to print microseconds.
  std::snprintf(line, sizeof(line), "%-16s %s  %-11s %-5s %-26s %s %-11s %-9s %7.1f us  via %s%s",
                t["device"].get<std::string>().c_str(), Hex2(address).c_str(), operation.c_str(),
                IsWrite(operation) ? "write" : "read",
                (Hex2(command) + (name.empty() ? "" : " " + name)).c_str(),
                IsWrite(operation) ? "<-" : "->", data.c_str(),
                t["answered"].get<bool>() ? "ok" : "no answer",
                t.value("duration_ns", 0.0) / 1000.0, t["via"].get<std::string>().c_str(),
                t["smm"].get<bool>() ? " (SMM)" : "");
  return line;
}

}  // namespace

// Used for both the report's grids and the text; any address not listed gives "no device".
const char* SmbusDeviceRole(uint8_t address) {
  switch (address) {
    case 0x21:
      return "aux device";
    case sim::HwMonitor::kAddress:
      return "hardware monitor";
    case sim::kSettingsDeviceAddress:
      return "settings device";
    case sim::kDevice4fAddress:
      return "device 0x4F";
    case 0x69:
      return "clock generator";
  }
  return "no device";
}

std::string SmbusRegisterName(uint8_t address, int bank, uint8_t command) {
  if (address == sim::HwMonitor::kAddress) {
    if (command == sim::HwMonitor::kBankSelect) return "bank select";
    // Only bank 0 registers have names here; any other bank gives "", except for bank select,
    // which is checked first.
    if (bank != 0) return "";
    switch (command) {
      case 0x01:
        return "board temperature";
      case 0x06:
        return "processor temperature";
      case 0x09:
        return "V2 sample, high bits";
      case 0x0A:
        return "V1 sample, high bits";
      case 0x0D:
        return "V3 sample, high bits";
      case 0x0E:
        return "V4 sample, high bits";
      case 0x0F:
        return "voltage samples, low bits";
      case 0x10:
        return "fan 1 count, high bits";
      case 0x11:
        return "fan 2 count, high bits";
      case 0x13:
        return "fan counts, low bits";
    }
    return "";
  }
  // The aux device's pulse register is the only name outside the hardware monitor.
  if (address == 0x21 && command == sim::AuxDevice::kPulseRegister) return "pulse (bit 5)";
  return "";
}

// Each device present on the board gets a full 256-byte grid read through its Get. The hardware
// monitor gets one grid per bank, keyed "0x28 bank N". Unbanked devices carry a null "bank".
json SmbusRegisterGrids(const sim::BoardDevices& board) {
  json grids = json::object();
  // `get` is any callable that maps a register number to its byte; the bytes go into the JSON as a
  // hex string through HexBytes.
  auto add = [&](const std::string& key, uint8_t address, json bank, auto get) {
    std::vector<uint8_t> bytes(256);
    for (int reg = 0; reg < 256; reg++) bytes[reg] = get(static_cast<uint8_t>(reg));
    grids[key] = {{"device", SmbusDeviceRole(address)},
                  {"address", Hex2(address)},
                  {"bank", bank},
                  {"bytes", sim::HexBytes(bytes)}};
  };
  // A null device pointer means the board lacks that device, and its grid is left out entirely.
  if (board.aux) add("0x21", 0x21, nullptr, [&](uint8_t r) { return board.aux->Get(r); });
  if (board.hwmon) {
    for (int bank = 0; bank < sim::HwMonitor::kBanks; bank++) {
      add("0x28 bank " + std::to_string(bank), sim::HwMonitor::kAddress, bank, [&](uint8_t r) {
        // The bank-select register reads back the same in every bank.
        return r == sim::HwMonitor::kBankSelect ? board.hwmon->bank_select()
                                                : board.hwmon->Get(bank, r);
      });
    }
  }
  if (board.settings) {
    add("0x4E", sim::kSettingsDeviceAddress, nullptr,
        [&](uint8_t r) { return board.settings->Get(r); });
  }
  if (board.device_4f) {
    add("0x4F", sim::kDevice4fAddress, nullptr, [&](uint8_t r) { return board.device_4f->Get(r); });
  }
  if (board.clock_generator) {
    add("0x69", 0x69, nullptr, [&](uint8_t r) { return board.clock_generator->Get(r); });
  }
  return grids;
}

// Both sections read only the report document, so they can render any saved report that has these
// keys.
std::string RenderBusView(const json& r, bool show_transactions, bool show_registers) {
  std::string out;
  const json& transactions = r["smbus_transactions"];
  if (show_transactions) {
    out += "\nSMBus transactions in order (repeated polls folded)\n";
    if (transactions.empty()) out += "  none\n";
  }
  std::string phase;
  // The bank starts at 0 and follows the boot's writes, so each line is decoded with the bank in
  // force at that point.
  int bank = 0;  // the hardware monitor powers up with bank 0 selected
  // `i` advances by the length of the run. Only adjacent equal transactions fold: the same poll
  // split by another transaction prints twice.
  for (size_t i = 0; show_transactions && i < transactions.size();) {
    const json& t = transactions[i];
    size_t run = 1;
    while (i + run < transactions.size() && PollKey(transactions[i + run]) == PollKey(t)) run++;
    // A phase header is printed whenever the phase differs from the previous printed line.
    if (t["phase"].get<std::string>() != phase) {
      phase = t["phase"].get<std::string>();
      out += "  " + phase + "\n";
    }
    char time[32];
    std::snprintf(time, sizeof(time), "%12.3f us  ", t["time_ns"].get<double>() / 1000.0);
    out += "    " + std::string(time) + DescribeTransaction(t, bank);
    if (run > 1) out += "  x" + std::to_string(run);
    out += "\n";
    // The bank changes only after an answered write_byte to bank select, and after that write is
    // printed. Only the low three bits count: data 0x81 selects bank 1.
    if (t["address"] == sim::HwMonitor::kAddress && t["command"] == sim::HwMonitor::kBankSelect &&
        t["operation_name"] == "write_byte" && t["answered"].get<bool>()) {
      std::vector<uint8_t> data = ReportBytes(t["data"]);
      if (!data.empty()) bank = data[0] & 0x07;
    }
    i += run;
  }
  // When the report capped its list, the remainder is summed up in one line with the count and the
  // cap.
  if (show_transactions && r.contains("smbus_transactions_unlisted")) {
    const json& unlisted = r["smbus_transactions_unlisted"];
    out += "  ... " + std::to_string(unlisted["count"].get<size_t>()) +
           " more transactions, not listed one by one (the report lists the first " +
           std::to_string(unlisted["listed"].get<size_t>()) +
           "; \"SMBus traffic per device\" counts every one, --trace records every one)\n";
  }

  // Without grids in the report, or when registers were not asked for, only the transaction
  // section is returned.
  if (!show_registers || !r.contains("smbus_registers")) return out;
  // As i2cdump shows a device; a cell the boot changed is marked with * and listed with its value
  // before under the grid.
  out += "\nSMBus device registers after the boot (* changed by the boot)\n";
  // Missing before-grids give empty vectors, so no cell is marked.
  const json& before_grids = r.value("smbus_registers_before", json::object());
  for (const auto& [key, grid] : r["smbus_registers"].items()) {
    out += "  " + grid["device"].get<std::string>() + " " + key + ":\n";
    out += "         0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n";
    std::vector<uint8_t> bytes = ReportBytes(grid["bytes"]);
    std::vector<uint8_t> before = ReportBytes(before_grids.value(key, json()));
    std::string changed;
    for (size_t row = 0; row < bytes.size(); row += 16) {
      char line[80];
      int used = std::snprintf(line, sizeof(line), "    %02zx:", row);
      for (size_t col = 0; col < 16 && row + col < bytes.size(); col++) {
        const size_t at = row + col;
        // A cell counts as changed only where a before value exists for its offset.
        const bool differs = at < before.size() && before[at] != bytes[at];
        used += std::snprintf(line + used, sizeof(line) - used, "%c%02x", differs ? '*' : ' ',
                              bytes[at]);
        if (differs) {
          char cell[48];
          // Each change is listed as offset, old and new value, for example "0x05 00->1f".
          std::snprintf(cell, sizeof(cell), "%s0x%02zX %02x->%02x", changed.empty() ? "" : ", ",
                        at, before[at], bytes[at]);
          changed += cell;
        }
      }
      out += std::string(line) + "\n";
    }
    if (!changed.empty()) out += "    changed: " + changed + "\n";
  }
  return out;
}

}  // namespace boardsim
