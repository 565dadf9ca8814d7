// Unicode White_Space characters, matched on their UTF-8 bytes, so that what
// counts as space never depends on the locale.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qorin::core::text {

// Length of the white-space character that starts `s`, or 0.
std::size_t white_space_prefix(std::string_view s);
// Length of the white-space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The words of `text` between runs of white space; at most `limit` of them,
// so that a reader that needs the first few fields of a line never holds a
// list as long as a hostile line.
std::vector<std::string_view> words(std::string_view text,
                                    std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace qorin::core::text
