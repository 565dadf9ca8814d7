/*
 * Measures the free space, then derives the dump limit from it in a separate function that does
 * only arithmetic.
 */
#include "ops/backup/scratch_dump_ceiling.hpp"

#include <algorithm>

#include "core/process/host_data.hpp"

namespace qorin::ops::backup {

core::Result<std::uint64_t, BackupError> dump_ceiling_for(std::uint64_t free, std::uint64_t cap) {
  // Below 10 the division gives 0, which would be a ceiling of nothing.
  if (free <= 9) return core::Err{BackupError::scratch_too_small(free, 10)};
  // Dividing first keeps the product from overflowing: 109 free gives 10 * 9 = 90.
  return std::min(free / 10 * 9, cap);
}

core::Result<std::uint64_t, BackupError> scratch_dump_ceiling(const std::filesystem::path& path,
                                                              std::uint64_t cap) {
  auto free = core::process::available_bytes(path.native());
  if (!free) return core::Err{BackupError(BackupError::Kind::ScratchSpaceUnmeasured)};
  return dump_ceiling_for(*free, cap);
}

}  // namespace qorin::ops::backup
