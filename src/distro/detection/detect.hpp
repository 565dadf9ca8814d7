// Distribution detection, run once at start-up before anything else.
#pragma once

#include <string>

#include "core/result.hpp"
#include "distro/detection/detect_error.hpp"
#include "distro/detection/distro_info.hpp"

namespace qorin::distro::detection {

inline constexpr const char* kOsReleasePath = "/etc/os-release";

// Reads "/etc/os-release" whole and parses it. Any read failure, and content
// that is not valid UTF-8, is DetectError::Unreadable.
core::Result<DistroInfo, DetectError> detect();

// The same on another file (the error text still names /etc/os-release).
core::Result<DistroInfo, DetectError> detect(const std::string& path);

}  // namespace qorin::distro::detection
