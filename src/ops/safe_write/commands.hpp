#pragma once

#include "core/result.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write::detail {

// Runs the validate and then the reload command; the first failure decides.
// A command's standard output is never kept.
core::Result<void, SafeWriteError> validate_and_reload(ConfigHost& host, const Command& validate,
                                                       const Command& reload);

}  // namespace qorin::ops::safe_write::detail
