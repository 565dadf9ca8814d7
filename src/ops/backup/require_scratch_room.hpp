// Free space on the backup scratch file system.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// Passes when the file system holding `path` has at least `needed` bytes
// available to unprivileged users. Not measurable: ScratchSpaceUnmeasured;
// too little: ScratchTooSmall with the free space and `needed`.
core::Result<void, BackupError> require_scratch_room(const std::filesystem::path& path,
                                                     std::uint64_t needed);

}  // namespace qorin::ops::backup
