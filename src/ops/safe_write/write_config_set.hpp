// Several configuration files changed as one: all staged, renamed in list
// order, validated and reloaded once, and all restored together on failure.
#pragma once

#include <vector>

#include "core/result.hpp"
#include "ops/safe_write/config_file.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/rollback_guard.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

// Each member gets exactly its `mode`. An empty list succeeds without
// touching anything or running a command. A member that is a symbolic link
// stops the set with LinkTarget before the first rename. Blocks; takes
// CONFIG_WRITES.
core::Result<void, SafeWriteError> write_config_set(ConfigHost& host,
                                                    const std::vector<ConfigFile>& files,
                                                    const Command& validate, const Command& reload);

// Restores every guard still armed, in order (a failed restore does not stop
// the others; a disarmed guard is a target that never changed), and returns
// `cause`, or RollbackFailed with the first restore failure.
SafeWriteError finish_with_rollback(std::vector<RollbackGuard>& guards, SafeWriteError cause);

}  // namespace qorin::ops::safe_write
