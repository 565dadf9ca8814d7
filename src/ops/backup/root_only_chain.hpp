// The check that nobody but root can reach the backup scratch: every
// directory from a stop root down to a path.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// `path` must lie at or below `stop` (compared component for component).
// Then `stop` and every directory from it down to `path` is checked, from
// the top: it must be a directory (not a symbolic link) owned by `owner`;
// at or below `strict` it must be root-only (none of 07077), above it
// writable by its owner alone (none of 022). A directory that does not
// exist is skipped, or fails the check with `must_exist`. Any failure:
// ScratchUnusable.
core::Result<void, BackupError> require_root_only_chain(const std::filesystem::path& stop,
                                                        const std::filesystem::path& strict,
                                                        const std::filesystem::path& path,
                                                        std::uint32_t owner, bool must_exist);

// Whether `path` lies at or below `base`, component for component (after
// dropping empty and "." components; ".." is never resolved).
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace qorin::ops::backup
