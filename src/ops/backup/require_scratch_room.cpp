/*
 * Measures the free space at a path and compares it with a needed byte count.
 */
#include "ops/backup/require_scratch_room.hpp"

#include "core/process/host_data.hpp"

namespace qorin::ops::backup {

core::Result<void, BackupError> require_scratch_room(const std::filesystem::path& path,
                                                     std::uint64_t needed) {
  auto free = core::process::available_bytes(path.native());
  if (!free) return core::Err{BackupError(BackupError::Kind::ScratchSpaceUnmeasured)};
  // Equality passes: with 100 bytes free, 100 needed is accepted and 101 refused.
  if (needed > *free) return core::Err{BackupError::scratch_too_small(*free, needed)};
  return core::Unit{};
}

}  // namespace qorin::ops::backup
