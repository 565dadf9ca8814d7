// The PHP versions this agent manages. Nothing else is ever installed,
// listed, written or reloaded.
#pragma once

#include <array>
#include <string_view>

#include "core/result.hpp"
#include "ops/php/php_op_error.hpp"

namespace qorin::ops::php {

// Ascending. Walks over every version (removing an account's pools) go in
// this order; the listing of installed versions goes from the end.
inline constexpr std::array<std::string_view, 6> kSupportedVersions{"7.4", "8.0", "8.1",
                                                                    "8.2", "8.3", "8.4"};

// Success when `version` equals one of kSupportedVersions byte for byte,
// else UnsupportedVersion carrying a copy of it.
core::Result<void, PhpOpError> ensure_supported(std::string_view version);

}  // namespace qorin::ops::php
