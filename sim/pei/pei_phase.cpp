#include "sim/pei/pei_phase.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

std::optional<EFI_STATUS> RunChipsetModule(PeiCore& core) {
  Machine& machine = core.machine();
  Machine::Context chipset(machine, "chipset_pei", false);
  auto hobs = core.FindGuidHobs(kChipsetPolicyHobGuid);
  if (hobs.empty() || hobs.front().data_length < kChipsetPolicyGpioCallbackOffset + 4) {
    machine.TraceEvent("ChipsetPolicyHobMissing");
    return std::nullopt;
  }
  uint32_t address = 0;
  std::memcpy(&address, hobs.front().data + kChipsetPolicyGpioCallbackOffset, sizeof(address));
  if constexpr (sizeof(void*) != sizeof(uint32_t)) {
    throw std::logic_error("the GPIO callback address is 32-bit: run the PEI phase in sim32");
  } else {
    using Callback = EFI_STATUS(EFIAPI*)(CONST EFI_PEI_SERVICES**, UINT32);
    auto callback = reinterpret_cast<Callback>(static_cast<uintptr_t>(address));
    char details[48];
    std::snprintf(details, sizeof(details), "address=0x%08X request=0x%X", address,
                  kGpioPolicyRequestProgram);
    machine.TraceEvent("GpioPolicyCallback", details);
    Machine::Context board(machine, "board_pei", false);
    return callback(core.services(), kGpioPolicyRequestProgram);
  }
}

PeiPhase::PeiPhase(Machine& machine, PeiPhaseOptions options)
    : machine_(machine), options_(options) {}

void PeiPhase::Run() {
  ScopedActiveMachine active(machine_);
  core_ = std::make_unique<PeiCore>(machine_, options_.core);
  if (options_.smbus_backend) core_->SetSmbusBackend(options_.smbus_backend);
  core_->InstallReadOnlyVariablePpi();

  image_ = Image::Load("board_pei");
  auto entry = image_->Function<EFI_PEIM_ENTRY_POINT>("BoardPeiEntry");
  {
    Machine::Context context(machine_, "board_pei", false);
    machine_.TraceEvent("PeimEntry", "board_pei");
    entry_status_ = entry(nullptr, core_->services());
  }
  if (options_.install_smbus_ppi) core_->InstallSmbusPpi();
  if (options_.run_chipset_module) chipset_status_ = RunChipsetModule(*core_);
}

std::optional<std::vector<uint8_t>> PeiPhase::BoardInfoPpi() const {
  if (!core_) return std::nullopt;
  void* ppi = core_->FindPpi(kBoardInfoPpiGuid);
  if (ppi == nullptr) return std::nullopt;
  const auto* bytes = static_cast<const uint8_t*>(ppi);
  return std::vector<uint8_t>(bytes, bytes + 12);
}

nlohmann::json PeiPhase::ToHandoffJson() const {
  nlohmann::json out;
  out["machine"] = machine_.Save();
  out["hob_list"] = core_ ? HexBytes(core_->HobListBytes()) : std::string();
  auto record = BoardInfoPpi();
  out["board_info_ppi"] = record ? nlohmann::json(HexBytes(*record)) : nlohmann::json(nullptr);
  return out;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("hex text of odd length");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit in hex text");
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    out[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace sim
