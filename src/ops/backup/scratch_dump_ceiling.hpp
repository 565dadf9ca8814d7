// The largest size one database dump may reach on the scratch file system.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// Nine tenths of the space free on `path`'s file system (the tenth rounded
// down first), or `cap` if that is smaller. Not measurable:
// ScratchSpaceUnmeasured; 9 bytes free or less: ScratchTooSmall with the
// free space and 10.
core::Result<std::uint64_t, BackupError> scratch_dump_ceiling(const std::filesystem::path& path,
                                                              std::uint64_t cap);

// The rule itself, from a measured free space.
core::Result<std::uint64_t, BackupError> dump_ceiling_for(std::uint64_t free, std::uint64_t cap);

}  // namespace qorin::ops::backup
