// Limits a scenario text must keep before the TOML parser sees it. The parser recurses once per
// part of a dotted key and per level of nesting, so a long enough key overflows the stack; no
// scenario needs more than a few parts, a short key or more than a few hundred kilobytes.
#ifndef BOARD_TOOLS_BOARDSIM_TOML_LIMITS_H_
#define BOARD_TOOLS_BOARDSIM_TOML_LIMITS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

inline constexpr size_t kMaxScenarioBytes = 4 << 20;  // 64 KiB of Setup bytes written out fit
inline constexpr size_t kMaxKeyParts = 16;            // the deepest scenario key has four
inline constexpr size_t kMaxKeyLength = 256;          // characters of one key, all parts
inline constexpr size_t kMaxNesting = 16;             // lists and inline tables inside each other

struct TomlLimitBreach {
  size_t line = 0;  // 1-based
  std::string what;
};

// The first place where the text breaks a limit, or nullopt. Strings and comments are skipped;
// keys are counted in table headers, at the start of a line and inside inline tables.
std::optional<TomlLimitBreach> CheckTomlLimits(std::string_view text);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TOML_LIMITS_H_
