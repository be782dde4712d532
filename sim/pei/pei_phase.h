// The PEI phase of one boot on a simulated board, in the order firmware runs it: the platform's
// read-only variable PPI, board_pei's entry point, the SMBus PPI (whose arrival board_pei is
// waiting for), then the chipset module that finds the chipset policy HOB and calls the GPIO
// callback whose address it carries. board_pei is 32-bit code: either its host build loaded into
// the 32-bit simulator (native PEIM memory), or its image placed in a PeiMemory by an emulator. The
// results are handed to the DXE phase as the machine state and the HOB list bytes (see
// ToHandoffJson).
#ifndef BOARD_SIM_PEI_PEI_PHASE_H_
#define BOARD_SIM_PEI_PEI_PHASE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/efi/efi_pei.h"
#include "sim/core/image.h"
#include "sim/core/machine.h"
#include "sim/pei/pei_core.h"
#include "sim/pei/pei_memory.h"

namespace sim {

// The chipset policy HOB's GUID and where its data carries the 32-bit address of the GPIO callback.
inline constexpr EFI_GUID kChipsetPolicyHobGuid = {
    0x2CD84488, 0x72E6, 0x48A7, {0xBA, 0x26, 0x4F, 0x40, 0x43, 0xAC, 0xE1, 0x82}};
inline constexpr size_t kChipsetPolicyGpioCallbackOffset = 118;
inline constexpr uint32_t kGpioPolicyRequestProgram = 0x30001;
inline constexpr EFI_GUID kBoardInfoPpiGuid = {
    0x045B5C8D, 0x6641, 0x4DB2, {0x93, 0x22, 0xA2, 0xBD, 0x07, 0x43, 0x24, 0x05}};

// The chipset module outside the board layer: finds the chipset policy HOB and calls the callback
// at its data offset 118 with request 0x30001 (through the core's PeiMemory), inside the context
// of board_pei (whose code runs). Returns the callback's status, or nullopt when there is no such
// HOB.
std::optional<EFI_STATUS> RunChipsetModule(PeiCore& core);

struct PeiPhaseOptions {
  PeiCoreOptions core;
  bool install_smbus_ppi = true;
  bool run_chipset_module = true;
  // Where SMBus PPI transactions go; empty: the machine's "smbus_bus" device.
  SmbusBackend smbus_backend;
  // Bytes of board_pei's image as it lies in flash, for its firmware file header (the host build
  // takes its own size).
  uint32_t image_size = 0;
};

// The name of board_pei's firmware file.
inline constexpr EFI_GUID kBoardPeiFileGuid = {
    0x5B3C7E21, 0x94D0, 0x4A6F, {0x8E, 0x13, 0x2C, 0x57, 0xB9, 0x40, 0x6A, 0xD8}};

class PeiPhase {
 public:
  // The machine must hold the board (devices and the "variables" store). It is made the active
  // machine for the duration of Run().
  //
  // Runs board_pei's host build, loaded by Run() with native PEIM memory (32-bit builds only; Run()
  // throws std::logic_error in a 64-bit build).
  explicit PeiPhase(Machine& machine, PeiPhaseOptions options = {});
  // Runs board_pei already placed in `memory` (which outlives the phase), entering at `entry`.
  PeiPhase(Machine& machine, PeiMemory& memory, PeiAddress entry, PeiPhaseOptions options = {});

  void Run();

  PeiCore& core() { return *core_; }
  // board_pei's host build, when Run() loaded it.
  Image* image() { return image_.get(); }
  EFI_STATUS entry_status() const { return entry_status_; }
  // The FileHandle board_pei's entry point received: its firmware file header in PEIM memory.
  PeiAddress file_handle() const { return file_handle_; }
  std::optional<EFI_STATUS> chipset_status() const { return chipset_status_; }

  std::vector<uint8_t> HobList() const { return core_->HobListBytes(); }
  const std::vector<PeiCore::InstalledPpi>& ppis() const { return core_->ppis(); }
  // The 12 bytes of the installed BoardInfoPpi, or nullopt when none was installed.
  std::optional<std::vector<uint8_t>> BoardInfoPpi() const;

  // {"machine": Machine::Save(), "hob_list": "<hex>", "board_info_ppi": "<hex>" or null}
  nlohmann::json ToHandoffJson() const;

 private:
  Machine& machine_;
  PeiPhaseOptions options_;
  bool host_build_ = false;  // load board_pei's host build into native memory
  std::unique_ptr<PeiMemory> native_memory_;
  PeiMemory* memory_ = nullptr;
  PeiAddress entry_ = 0;
  PeiAddress file_handle_ = 0;
  std::unique_ptr<PeiCore> core_;
  std::unique_ptr<Image> image_;
  EFI_STATUS entry_status_ = EFI_NOT_READY;
  std::optional<EFI_STATUS> chipset_status_;
};

// Lower-case hex of bytes, and back (throws std::invalid_argument on bad text).
std::string HexBytes(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ParseHexBytes(const std::string& text);

}  // namespace sim

#endif  // BOARD_SIM_PEI_PEI_PHASE_H_
