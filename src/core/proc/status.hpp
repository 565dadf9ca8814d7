// Reading the small text files of /proc/PID (status, stat) whole, within a
// bound: their fields come first, and a file longer than the bound is read
// no further.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/proc/process_files.hpp"

namespace qorin::core::proc {

// A status file is about 1.5 KiB; the lines read here come first.
inline constexpr std::size_t kStatusBytes = 16384;

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of the "KEY:" line, or nothing.
inline std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// Reads the file `name` below `dir` whole (up to the cap), without following
// a link; nothing when the process is gone or the file cannot be read.
inline std::optional<std::string> read_at(int dir, const char* name) {
  return read_small_at(dir, name, kStatusBytes);
}

}  // namespace qorin::core::proc
