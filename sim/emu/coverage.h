// Line coverage of the EFI images under emulation: which blocks of their code ran (by image file
// and offset in the image, so the two copies of hwmon_smm count alike), and the lcov tracefile
// made of them with the images' debug companions (<module>.debug beside <module>.efi).
#ifndef BOARD_SIM_EMU_COVERAGE_H_
#define BOARD_SIM_EMU_COVERAGE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/emu/cpu.h"
#include "sim/emu/efi_runner.h"

namespace sim::emu {

// Per image file: (offset in the image, size) of each block that ran -> how many times it ran.
using CoverageData = std::map<std::string, std::map<std::pair<uint64_t, uint32_t>, uint64_t>>;

void MergeCoverage(CoverageData& into, const CoverageData& from);
// As sent between processes: {"<image path>": [[offset, size, runs], ...]}.
nlohmann::json CoverageToJson(const CoverageData& data);
// Throws std::invalid_argument for a document of another shape.
CoverageData CoverageFromJson(const nlohmann::json& json);

// Records the blocks a CPU runs in the images loaded on it, from construction to destruction,
// into `into`. A block is placed in the image that held its address when it ran: the list of
// images is read again whenever `changes` moves.
class BlockCoverage final : public BlockObserver {
 public:
  BlockCoverage(Cpu& cpu, std::function<std::vector<LoadedEfiImage>()> images,
                std::function<uint64_t()> changes, CoverageData& into);
  ~BlockCoverage() override;
  BlockCoverage(const BlockCoverage&) = delete;
  BlockCoverage& operator=(const BlockCoverage&) = delete;

  void BlockRuns(uint64_t address, uint32_t size) override;

 private:
  struct Key {
    uint64_t address;
    uint32_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.address * 31 + k.size); }
  };
  // The runs counted so far go to their images (those of the list read last).
  void Flush();

  Cpu& cpu_;
  std::function<std::vector<LoadedEfiImage>()> images_;
  std::function<uint64_t()> changes_;
  CoverageData& into_;
  std::vector<LoadedEfiImage> loaded_;
  uint64_t seen_changes_ = 0;
  std::unordered_map<Key, uint64_t, KeyHash> runs_;
};

// The lcov tracefile (TN, SF, DA, LF, LH, end_of_record) of `data`: one record per source file,
// by path, its lines by number. A line is one the companion's line table gives code; its count is
// the most runs of any block holding a byte of that code (0: never ran), summed over the images
// that share the file. Source paths are those the companions record.
struct LcovTracefile {
  std::string text;
  // What is left out and why: an image without a companion, a companion that does not hold the
  // code of the image that ran.
  std::vector<std::string> notes;
};
// Throws LineTableError naming the companion whose line table is malformed.
LcovTracefile MakeLcovTracefile(const CoverageData& data, const std::string& test_name);

}  // namespace sim::emu

#endif  // BOARD_SIM_EMU_COVERAGE_H_
