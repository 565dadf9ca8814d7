// Strict UTF-8 check shared by the host readers that must refuse other bytes.
#pragma once

#include <string_view>

namespace qorin::distro::detection {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text);

}  // namespace qorin::distro::detection
