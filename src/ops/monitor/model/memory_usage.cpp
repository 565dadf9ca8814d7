/*
 * Looks up one number by exact, case-sensitive key, scanning line by line.
 */
#include "ops/monitor/model/memory_usage.hpp"

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor::memory_usage {

std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
  for (auto line : text::lines(text)) {
    auto w = text::words(line);
    // The empty test comes first because a blank line has no `w[0]`.
    if (w.empty() || w[0] != key) continue;
    if (w.size() < 2) return std::nullopt;
    return text::parse_u64(w[1]);
  }
  return std::nullopt;
}

}  // namespace qorin::ops::monitor::memory_usage
