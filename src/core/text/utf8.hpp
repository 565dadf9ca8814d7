// Strict UTF-8: the one check and the one lossy decoder every layer uses.
//
// Well-formed means what Unicode says: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorin::core::text {

// U+FFFD stands in for bytes that are not UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

struct CodePoint {
  char32_t value;
  std::size_t size;  // bytes consumed, at least 1
  bool valid;        // false: `value` is kReplacement for one bad byte
};

// Decodes the code point starting at byte `pos` (pos < text.size()); a byte
// that does not start a well-formed sequence is consumed alone.
CodePoint decode_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view bytes);

// Returns `bytes` with every maximal invalid subsequence replaced by one
// U+FFFD, the way Unicode recommends for lossy conversion.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qorin::core::text
