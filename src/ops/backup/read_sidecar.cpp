/*
 * Passes a sidecar through a size-capped read, a parse and a version check; the first to fail
 * decides the unreadable state.
 */
#include "ops/backup/read_sidecar.hpp"

#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/regular_file.hpp"

namespace qorin::ops::backup {

BackupState read_sidecar(const std::filesystem::path& path) {
  const BackupState corrupt(UnreadableReason::Kind::Corrupt);
  auto bytes = read_regular_file(path, kMaxSidecarBytes);
  if (!bytes) return corrupt;
  auto summary = parse_summary(*bytes);
  if (!summary) return corrupt;
  // Checked before the state is handed out, so another version's content is never used.
  if (summary->version != kFormatVersion) return UnreadableReason::unknown_version(summary->version);
  return std::move(summary->state);
}

}  // namespace qorin::ops::backup
