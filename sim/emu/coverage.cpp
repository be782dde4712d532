/*
 * Records which blocks of emulated EFI images ran and turns the records into an lcov tracefile.
 * BlockCoverage counts runs by absolute block address while attached to a Cpu. Flush rebases those
 * runs onto the image that held each address and adds them to a shared CoverageData keyed by image
 * path and offset. MergeCoverage and the JSON pair combine that data and carry it between
 * processes. MakeLcovTracefile reads each image and its .debug companion from disk, requires the
 * companion to hold the image's code, and maps each line range of the companion's line table onto
 * the blocks that overlap it.
 */
#include "sim/emu/coverage.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "sim/core/input_file.h"
#include "sim/emu/line_table.h"

namespace sim::emu {
namespace {

// 64 MiB, the limit passed to ReadInputFile for both files read for each image.
constexpr uint64_t kMaxFileSize = 64 << 20;  // an image or a companion

// Input-file failures are rethrown as LineTableError, so callers of MakeLcovTracefile catch a
// single error type.
std::string ReadWhole(const std::string& path, const char* what) {
  try {
    return ReadInputFile(path, {kMaxFileSize, what});
  } catch (const InputFileError& error) {
    throw LineTableError(error.what());
  }
}

// A view into `text`'s buffer: it is valid only while that string lives and is unchanged.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Why the companion cannot stand for the image: a code section of the image that the companion
// does not hold byte for byte at the same address. Empty when it can.
std::string Mismatch(const PeFileLayout& image, const PeFileLayout& companion) {
  // Sections not marked as code are not compared. The companion's section is matched by address
  // alone and may be longer; the image's bytes only need to be its prefix.
  for (const PeFileSection& code : image.sections) {
    if (!code.code) continue;
    auto same = std::find_if(companion.sections.begin(), companion.sections.end(),
                             [&](const PeFileSection& s) { return s.address == code.address; });
    if (same == companion.sections.end() || same->bytes.size() < code.bytes.size() ||
        !std::equal(code.bytes.begin(), code.bytes.end(), same->bytes.begin())) {
      return "its " + code.name + " differs from the image's";
    }
  }
  return "";
}

}  // namespace

void MergeCoverage(CoverageData& into, const CoverageData& from) {
  // Runs of the same image and (offset, size) add up. Keys missing from `into` start at zero.
  for (const auto& [image, blocks] : from) {
    auto& target = into[image];
    for (const auto& [block, runs] : blocks) target[block] += runs;
  }
}

nlohmann::json CoverageToJson(const CoverageData& data) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [image, blocks] : data) {
    nlohmann::json& list = json[image] = nlohmann::json::array();
    // Each block becomes [offset, size, runs], the shape CoverageFromJson checks.
    for (const auto& [block, runs] : blocks) list.push_back({block.first, block.second, runs});
  }
  return json;
}

CoverageData CoverageFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("coverage: not an object");
  CoverageData data;
  for (const auto& [image, list] : json.items()) {
    if (!list.is_array()) throw std::invalid_argument("coverage of " + image + ": not a list");
    auto& blocks = data[image];
    for (const auto& block : list) {
      if (!block.is_array() || block.size() != 3 || !block[0].is_number_unsigned() ||
          !block[1].is_number_unsigned() || !block[2].is_number_unsigned()) {
        throw std::invalid_argument("coverage of " + image +
                                    ": a block is not [offset, size, runs]");
      }
      // += means a block listed twice sums its runs rather than the last entry winning.
      blocks[{block[0].get<uint64_t>(), block[1].get<uint32_t>()}] += block[2].get<uint64_t>();
    }
  }
  return data;
}

// The image list and the change counter are read once up front, so blocks that run before any
// change go to the images loaded at construction. loaded_ and seen_changes_ are declared after
// images_ and changes_, which their initialisers call.
BlockCoverage::BlockCoverage(Cpu& cpu, std::function<std::vector<LoadedEfiImage>()> images,
                             std::function<uint64_t()> changes, CoverageData& into)
    : cpu_(cpu),
      images_(std::move(images)),
      changes_(std::move(changes)),
      into_(into),
      loaded_(images_()),
      seen_changes_(changes_()) {
  // Counting starts here and stops in the destructor, which ties it to this object's lifetime.
  cpu_.ObserveBlocks(this);
}

BlockCoverage::~BlockCoverage() {
  cpu_.ObserveBlocks(nullptr);
  // Detached first, so no block arrives during the final Flush. Runs counted since the last change
  // go to the last list read.
  Flush();
}

void BlockCoverage::BlockRuns(uint64_t address, uint32_t size) {
  // The blocks counted so far ran in the images of the list read last; from now on the list that
  // changed holds.
  if (changes_() != seen_changes_) {
    // Flush must come before loaded_ is replaced: the pending runs belong to the old list.
    // Example: if one image unloads from base B and another loads at B, runs before the change
    // still go to the first image's path.
    Flush();
    loaded_ = images_();
    seen_changes_ = changes_();
  }
  // Counted by absolute address; rebasing waits for Flush, so each run costs one hash update.
  runs_[{address, size}]++;
}

void BlockCoverage::Flush() {
  for (const auto& [block, runs] : runs_) {
    for (const LoadedEfiImage& image : loaded_) {
      // Unsigned subtraction makes an address below the base wrap to a huge value, so one compare
      // tests base <= address < base + size. Example: base 0x1000, size 0x2000: address 0x800
      // wraps and is skipped, while 0x2800 gives offset 0x1800.
      if (block.address - image.base >= image.size) continue;
      into_[image.path][{block.address - image.base, block.size}] += runs;
      // The first image in list order that holds the block takes its runs.
      break;
    }
    // A block in no image (the cores' stubs) has no source line.
  }
  runs_.clear();
}

LcovTracefile MakeLcovTracefile(const CoverageData& data, const std::string& test_name) {
  LcovTracefile out;
  std::map<std::string, std::map<uint32_t, uint64_t>> files;  // path -> line -> count
  for (const auto& [image_path, blocks] : data) {
    const std::filesystem::path efi(image_path);
    if (efi.extension() != ".efi") {
      out.notes.push_back(
          image_path + ": not an .efi file, so it has no debug companion: its lines are left out");
      continue;
    }
    const std::string companion_path =
        std::filesystem::path(efi).replace_extension(".debug").string();
    if (!std::filesystem::exists(companion_path)) {
      out.notes.push_back("no debug companion " + companion_path + " beside the image that ran: " +
                          efi.stem().string() + "'s lines are left out");
      continue;
    }
    const std::string image_bytes = ReadWhole(image_path, "image");
    const std::string companion_bytes = ReadWhole(companion_path, "debug companion");
    const PeFileLayout image = ReadPeLayout(Bytes(image_bytes), image_path);
    const PeFileLayout companion = ReadPeLayout(Bytes(companion_bytes), companion_path);
    if (std::string why = Mismatch(image, companion); !why.empty()) {
      out.notes.push_back(companion_path + " does not hold the code of " + image_path + " (" + why +
                          ", built apart?): " + efi.stem().string() + "'s lines are left out");
      continue;
    }
    // Reached only for a companion whose code sections match the image, so its line addresses
    // apply to the blocks that ran.
    const LineTable table = CompanionLines(companion, companion_path);

    // Blocks by offset; a range's blocks start less than the largest block before its end.
    uint64_t largest = 0;
    // The largest block size bounds how far before a range's start a block can begin and still
    // reach into it.
    for (const auto& [block, runs] : blocks) largest = std::max<uint64_t>(largest, block.second);
    std::map<std::pair<uint32_t, uint32_t>, uint64_t> lines;  // (file, line) -> count here
    for (const LineRange& range : table.ranges) {
      uint64_t count = 0;
      // A range below image_base cannot be an offset in the image. Its count stays 0, but its line
      // is still listed.
      if (range.first >= image.image_base) {
        const uint64_t first = range.first - image.image_base;
        const uint64_t end = range.end - image.image_base;
        // Example: range [0x1000, 0x1010) with largest 0x40 starts the search at offset 0xFC0. A
        // block at 0xFD0 of size 0x40 ends at 0x1010, past 0x1000, so it counts.
        auto block = blocks.lower_bound({first > largest ? first - largest : 0, 0});
        for (; block != blocks.end() && block->first.first < end; ++block) {
          // The loop bound keeps block starts below the range end, and this test keeps block ends
          // past the range start. The maximum is taken, not the sum: a line ran as often as its
          // busiest block.
          if (block->first.first + block->first.second > first)
            count = std::max(count, block->second);
        }
      }
      uint64_t& line = lines[{range.file, range.line}];
      // Several ranges may give the same line. Within one image the line keeps the largest count.
      line = std::max(line, count);
    }
    // Across images, counts for the same source path and line add up, as the header describes for
    // images that share a file.
    for (const auto& [where, count] : lines) files[table.files[where.first]][where.second] += count;
  }
  std::string& text = out.text;
  // std::map orders the records by path and each record's lines by number.
  for (const auto& [path, lines] : files) {
    text += "TN:" + test_name + "\nSF:" + path + "\n";
    size_t hit = 0;
    for (const auto& [line, count] : lines) {
      text += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
      // LH counts the lines with a nonzero count; LF counts every line listed.
      if (count != 0) hit++;
    }
    text +=
        "LF:" + std::to_string(lines.size()) + "\nLH:" + std::to_string(hit) + "\nend_of_record\n";
  }
  return out;
}

}  // namespace sim::emu
