/*
 * Locale-independent helpers for white space, floating-point numbers and case-insensitive
 * comparison.
 */
#include "ops/monitor/model/text.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "core/text/white_space.hpp"

namespace qorin::ops::monitor::text {

bool contains_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tries each byte offset, as a white-space character can span several bytes in UTF-8.
    if (core::text::white_space_prefix(text.substr(i)) > 0) return true;
  }
  return false;
}

std::optional<double> parse_f64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // `from_chars` takes a leading "-" but no "+", so the plus is stripped by hand; without this
    // test "+-1" would pass as -1.
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing text: "1.5x" stops at "x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qorin::ops::monitor::text
