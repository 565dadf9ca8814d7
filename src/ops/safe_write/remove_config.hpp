// Removing one configuration file, with the same validation, reload and
// rollback as a write.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/rollback_guard.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

// A missing file succeeds at once without running either command; a symbolic
// link is refused with LinkTarget and left in place. Blocks; takes
// CONFIG_WRITES.
core::Result<void, SafeWriteError> remove_config(ConfigHost& host, std::string_view path,
                                                 const Command& validate, const Command& reload);

// Restores the guard and returns `cause`, or RollbackFailed when the restore
// itself failed.
SafeWriteError finish_with_rollback(RollbackGuard& guard, SafeWriteError cause);

}  // namespace qorin::ops::safe_write
