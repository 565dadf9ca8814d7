// Small text tools shared by the monitor's readers of kernel files, tool
// output and configuration. White space is every Unicode White_Space
// character, so that a reading never depends on the locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qorin::ops::monitor::text {

// Lines end at a line feed; a carriage return just before it goes with it.
// A last line without a line feed counts; nothing follows a final line feed.
std::vector<std::string_view> lines(std::string_view text);

// The words of `text` between runs of white space.
std::vector<std::string_view> words(std::string_view text);

std::string_view trim(std::string_view text);
bool contains_space(std::string_view text);

// An optional "+", then one or more ASCII digits and nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// Decimal floating-point syntax, an optional leading "+" included.
std::optional<double> parse_f64(std::string_view text);

bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace qorin::ops::monitor::text
