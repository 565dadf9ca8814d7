// Small text tools shared by the monitor's readers of kernel files, tool
// output and configuration. White space is every Unicode White_Space
// character, so that a reading never depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::monitor::text {

// Lines as every reader of host text splits them.
using core::text::Lines;
using core::text::lines;

// White space and words as every reader of host text sees them.
using core::text::trim;
using core::text::words;

bool contains_space(std::string_view text);

// An optional "+", then one or more ASCII digits and nothing else, no overflow.
using core::text::parse_u32;
using core::text::parse_u64;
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
