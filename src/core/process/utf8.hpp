// Lossy UTF-8 decoding of program output.
#pragma once

#include <string>
#include <string_view>

namespace qorin::core::utils {

// Returns `bytes` with every maximal invalid subsequence replaced by one
// U+FFFD, the way Unicode recommends for lossy conversion.
std::string utf8_lossy(std::string_view bytes);

}  // namespace qorin::core::utils
