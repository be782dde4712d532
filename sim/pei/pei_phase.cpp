/*
 * Drives the PEI phase of one boot. Run builds a PeiCore over native or given PEIM memory,
 * installs the variable PPI and calls board_pei's entry with its file handle. It then installs the
 * SMBus PPI and runs the chipset module against the HOBs board_pei left. Afterwards, results are
 * read back from the core and packed into handoff JSON as hex text, which ParseHexBytes turns back
 * into bytes.
 */
#include "sim/pei/pei_phase.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/pei/native_pei.h"

namespace sim {

std::optional<EFI_STATUS> RunChipsetModule(PeiCore& core) {
  Machine& machine = core.machine();
  Machine::Context chipset(machine, "chipset_pei", false);
  auto hobs = core.FindGuidHobs(kChipsetPolicyHobGuid);
  // Only the first matching HOB is used. Data too short to hold 4 bytes at offset 118 is treated
  // as missing, the same as no HOB at all.
  if (hobs.empty() || hobs.front().data_length < kChipsetPolicyGpioCallbackOffset + 4) {
    machine.TraceEvent("ChipsetPolicyHobMissing");
    return std::nullopt;
  }
  PeiAddress address = 0;
  // memcpy reads the address from bytes of the HOB copy that need not be aligned, in host byte
  // order.
  std::memcpy(&address, hobs.front().data + kChipsetPolicyGpioCallbackOffset, sizeof(address));
  char details[48];
  std::snprintf(details, sizeof(details), "address=0x%08X request=0x%X", address,
                kGpioPolicyRequestProgram);
  machine.TraceEvent("GpioPolicyCallback", details);
  // The callback is board_pei's code, so it runs in board_pei's context, nested inside the
  // chipset's context.
  Machine::Context board(machine, "board_pei", false);
  const uint32_t args[] = {core.services_address(), kGpioPolicyRequestProgram};
  // The 32-bit EAX status is widened to 64-bit form (error bit 31 moves to bit 63) before it
  // becomes the native EFI_STATUS.
  return NativeStatus(PeiStatusTo64(core.memory().Call(address, args)));
}

PeiPhase::PeiPhase(Machine& machine, PeiPhaseOptions options)
    : machine_(machine), options_(options), host_build_(true) {}

PeiPhase::PeiPhase(Machine& machine, PeiMemory& memory, PeiAddress entry, PeiPhaseOptions options)
    : machine_(machine), options_(options), memory_(&memory), entry_(entry) {}

void PeiPhase::Run() {
  ScopedActiveMachine active(machine_);
  // Only the host-build constructor leaves memory_ null, so the emulated form keeps the memory it
  // was given.
  if (host_build_ && memory_ == nullptr) {
#if UINTPTR_MAX == 0xFFFFFFFFu
    native_memory_ = std::make_unique<NativePeiMemory>();
    memory_ = native_memory_.get();
#else
    throw std::logic_error("board_pei's host build is 32-bit: run the PEI phase in sim32");
#endif
  }
  core_ = std::make_unique<PeiCore>(machine_, *memory_, options_.core);
  if (options_.smbus_backend) core_->SetSmbusBackend(options_.smbus_backend);
  core_->InstallReadOnlyVariablePpi();

  // In the host build, the entry address is the loaded function's host pointer, which fits a
  // PeiAddress only in a 32-bit process.
  if (host_build_) {
    image_ = Image::Load("board_pei");
    entry_ =
        static_cast<PeiAddress>(image_->Function<EFI_PEIM_ENTRY_POINT>("BoardPeiEntry").address());
  }
  const uint32_t image_size =
      image_ ? static_cast<uint32_t>(image_->size()) : options_.image_size;
  file_handle_ = core_->AddPeimFile(kBoardPeiFileGuid, image_size);
  {
    Machine::Context context(machine_, "board_pei", false);
    machine_.TraceEvent("PeimEntry", "board_pei");
    const uint32_t args[] = {file_handle_, core_->services_address()};  // (FileHandle, PeiServices)
    entry_status_ = NativeStatus(PeiStatusTo64(memory_->Call(entry_, args)));
  }
  // The SMBus PPI is installed only after the entry returns, so whatever board_pei registered to
  // wait for it runs here, not during its entry.
  if (options_.install_smbus_ppi) core_->InstallSmbusPpi();
  if (options_.run_chipset_module) chipset_status_ = RunChipsetModule(*core_);
}

std::optional<std::vector<uint8_t>> PeiPhase::BoardInfoPpi() const {
  if (!core_) return std::nullopt;
  PeiAddress ppi = core_->FindPpi(kBoardInfoPpiGuid);
  if (ppi == 0) return std::nullopt;
  // Only the first 12 bytes at the PPI's address are copied out.
  std::vector<uint8_t> bytes(12);
  memory_->Read(ppi, bytes.data(), bytes.size());
  return bytes;
}

nlohmann::json PeiPhase::ToHandoffJson() const {
  nlohmann::json out;
  out["machine"] = machine_.Save();
  // Before Run has built a core, the HOB list is empty text.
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
    // Each pair of characters is one byte, high nibble first: "a5" gives 0xA5.
    out[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  }
  return out;
}

}  // namespace sim
