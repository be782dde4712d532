// The SMBus as a firmware engineer reads it: the transactions of a boot in order per phase, decoded
// (device by role, register by name where the board knows it, value, direction, status, bus time)
// with repeated polls folded into one line with a count, and each device's registers after the
// boot laid out as i2cdump prints them.
#ifndef BOARD_TOOLS_BOARDSIM_BUS_VIEW_H_
#define BOARD_TOOLS_BOARDSIM_BUS_VIEW_H_

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/devices/board.h"

namespace boardsim {

// The device's role on this board ("hardware monitor"), or "no device".
const char* SmbusDeviceRole(uint8_t address);

// The register's name where the board knows it ("bank select", "V1 sample, high bits"), or "".
// `bank` is the hardware monitor's selected bank (other devices ignore it).
std::string SmbusRegisterName(uint8_t address, int bank, uint8_t command);

// The registers of every device after the boot, for the report's "smbus_registers":
// {"0x28 bank 0": {"device", "address", "bank", "bytes": 512 hex digits}, ...}.
nlohmann::json SmbusRegisterGrids(const sim::BoardDevices& board);

// The bus view sections of the text report, from the report document: the transactions in order,
// and the registers of each device after the boot.
std::string RenderBusView(const nlohmann::json& report, bool transactions = true,
                          bool registers = true);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_BUS_VIEW_H_
