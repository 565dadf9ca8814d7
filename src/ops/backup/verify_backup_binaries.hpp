// The start-up check of the backup tools: the daemon logs its failure as a
// warning and serves on (a backup then fails with the tool's own status).
#pragma once

#include "core/result.hpp"
#include "distro/distro.hpp"
#include "ops/backup/backup_error.hpp"
#include "ops/backup/executable_lookup.hpp"

namespace qorin::ops::backup {

// Tests the adapter's tar, gzip and dump client, in that order, and stops at
// the first that is not executable: ToolNotExecutable with its label ("tar",
// "gzip", "database dump client") and path. The database client is not
// tested.
core::Result<void, BackupError> verify_backup_binaries(const distro::DistroAdapter& adapter,
                                                       const ExecutableLookup& lookup);

}  // namespace qorin::ops::backup
