/*
 * Checks scenario text against size, key and nesting limits in one pass without parsing it, and
 * returns the first breach with its line. It has two modes. Key mode is used at a line's start, in
 * a header, and after '{' or ',' in an inline table. Value mode follows '=' or a header's ']'. A
 * stack of open brackets decides whether a newline restarts a key.
 */
#include "tools/boardsim/toml_limits.h"

#include <vector>

namespace boardsim {

std::optional<TomlLimitBreach> CheckTomlLimits(std::string_view text) {
  if (text.size() > kMaxScenarioBytes) {
    return TomlLimitBreach{1, "the file is larger than " + std::to_string(kMaxScenarioBytes >> 10) +
                                  " KiB"};
  }
  size_t line = 1;
  std::vector<char> open;  // '[' or '{' of the lists and inline tables around the current place
  bool key_mode = true;    // reading a key: at a line's start, in a header, in an inline table
  bool header = false;
  // parts starts at 1 because a key with no dot has one part; "a.b.c" reaches 3.
  size_t parts = 1, length = 0;
  auto start_key = [&] {
    key_mode = true;
    parts = 1;
    length = 0;
  };
  auto breach = [&](std::string what) { return TomlLimitBreach{line, std::move(what)}; };

  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\n') {
      line++;
      // Inside an open list or inline table, a newline keeps the current mode, so a multi-line
      // list is still read as values.
      if (open.empty()) {
        start_key();
        header = false;
      }
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') i++;
      continue;
    }
    if (c == '"' || c == '\'') {
      // A string: basic ("..." with escapes) or literal ('...'), single- or multi-line.
      const bool triple = text.substr(i, 3) == std::string(3, c);
      const size_t begin = i;
      i += triple ? 3 : 1;
      while (i < text.size()) {
        // In a basic string, a backslash skips the next character, so an escaped quote does not
        // end the string.
        if (c == '"' && text[i] == '\\') {
          i += 2;
          continue;
        }
        if (text[i] == '\n') {
          if (!triple) break;  // the parser reports the unterminated string
          line++;
        }
        if (text[i] == c && (!triple || text.substr(i, 3) == std::string(3, c))) {
          i += triple ? 2 : 0;
          break;
        }
        i++;
      }
      // A single-line string stops on its newline. Stepping back one character lets the main loop
      // count that line.
      if (i < text.size() && text[i] == '\n') i--;  // let the loop count the line
      if (key_mode) {
        // A quoted key counts with its quotes, so "ab" adds 4 to length.
        length += i + 1 - begin;
        if (length > kMaxKeyLength) {
          return breach("a key longer than " + std::to_string(kMaxKeyLength) + " characters");
        }
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (key_mode) {
      if (c == '[' && open.empty() && length == 0 && parts == 1 && !header) {
        header = true;  // "[table]" or "[[array.of.tables]]"
        // "[[" is taken as a single opener. Its second ']' arrives later in value mode with
        // nothing open, so it is ignored.
        if (i + 1 < text.size() && text[i + 1] == '[') i++;
      } else if (c == '.') {
        if (++parts > kMaxKeyParts) {
          return breach("a key of more than " + std::to_string(kMaxKeyParts) + " dotted parts");
        }
      } else if (c == '=' && !header) {
        key_mode = false;
      } else if (c == ']' && header) {
        key_mode = false;
        header = false;
      } else if (c == '}' && !open.empty() && open.back() == '{') {
        open.pop_back();  // an empty inline table
        key_mode = false;
      } else if (++length > kMaxKeyLength) {
        return breach("a key longer than " + std::to_string(kMaxKeyLength) + " characters");
      }
      continue;
    }
    if (c == '{' || c == '[') {
      open.push_back(c);
      if (open.size() > kMaxNesting) {
        return breach("lists or tables nested more than " + std::to_string(kMaxNesting) + " deep");
      }
      if (c == '{') start_key();
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && !open.empty() && open.back() == '{') {
      start_key();
    }
  }
  return std::nullopt;
}

}  // namespace boardsim
