// SHA-256 of a byte string, as lower-case hex: names the exact file that ran.
#ifndef BOARD_SIM_EMU_SHA256_H_
#define BOARD_SIM_EMU_SHA256_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sim::emu {

std::string Sha256Hex(const std::vector<uint8_t>& data);

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_SHA256_H_
