// The reader of the os-release text.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "distro/detection/detect_error.hpp"
#include "distro/detection/distro_info.hpp"

namespace qorin::distro::detection {

// Reads ID and VERSION_ID (the last line of each wins) and maps the id to its
// family. ID_LIKE is never consulted: only four ids are supported.
core::Result<DistroInfo, DetectError> parse(std::string_view text);

// Trims Unicode white space from both ends, then every double quote at the
// start and at the end. Nothing else is interpreted.
std::string unquote(std::string_view value);

}  // namespace qorin::distro::detection
