// Unicode White_Space characters, matched on their UTF-8 bytes, so that what
// counts as space never depends on the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace qorin::core::text {

// Length of the white-space character that starts `s`, or 0.
std::size_t white_space_prefix(std::string_view s);
// Length of the white-space character that ends `s`, or 0.
std::size_t white_space_suffix(std::string_view s);

// `s` without white space at either end.
std::string_view trim_white_space(std::string_view s);

}  // namespace qorin::core::text
