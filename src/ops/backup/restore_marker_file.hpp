// The restore marker on disk: written before a restore parks a live home,
// removed when the swap is complete. Written atomically (a ".partial" file
// beside it, synced, renamed over, the directory synced) so that a marker
// either is whole or is not there; a partial file left by a failure is
// reaped at the next start. Every failure of the writer and the reader is
// StagingUnusable. The caller holds the account's operation lock.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/restore_marker.hpp"

namespace qorin::ops::backup {

// /home/.qorin-restore/<account>.<backup id>.swap. Pure.
std::filesystem::path restore_marker_path(const core::validation::AccountName& account,
                                          const core::validation::BackupId& backup_id);

BackupResult<void> write_restore_marker(const std::filesystem::path& path,
                                        const core::validation::AccountName& account,
                                        const core::validation::BackupId& backup_id,
                                        std::uint32_t owner_uid, std::uint32_t home_gid,
                                        std::uint32_t home_mode, bool home_was_absent = false);

// Unreadable, unparsable, or a version other than 1: StagingUnusable.
BackupResult<RestoreMarker> read_restore_marker(const std::filesystem::path& path);

// A failure (a missing file included) is ignored.
void remove_restore_marker(const std::filesystem::path& path);

// Syncs the directory at `dir` (so that a rename inside it survives a power
// loss). False when it cannot be opened or synced.
bool sync_directory(const std::filesystem::path& dir);

}  // namespace qorin::ops::backup
