// Strict UTF-8: the one check and the one lossy decoder every layer uses.
//
// Well-formed means what Unicode says: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
#pragma once

#include <string>
#include <string_view>

namespace qorin::core::text {

bool is_valid_utf8(std::string_view bytes);

// Returns `bytes` with every maximal invalid subsequence replaced by one
// U+FFFD, the way Unicode recommends for lossy conversion.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qorin::core::text
