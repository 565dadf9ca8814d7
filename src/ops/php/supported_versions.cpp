/*
 * Checks a version by exact text comparison against the fixed list, so "8.20" or "8" is refused
 * with UnsupportedVersion.
 */
#include "ops/php/supported_versions.hpp"

#include <algorithm>
#include <string>

namespace qorin::ops::php {

core::Result<void, PhpOpError> ensure_supported(std::string_view version) {
  if (std::find(kSupportedVersions.begin(), kSupportedVersions.end(), version) !=
      kSupportedVersions.end()) {
    return core::Unit{};
  }
  return core::Err{PhpOpError::UnsupportedVersion{std::string(version)}};
}

}  // namespace qorin::ops::php
