// Backup ids in use by a creation or restore in this process.
//
// A backup's scratch directory is named by its id alone, whatever the
// account, and the id is the client's. Two operations on one id at once,
// for one account or for two, would mix their dumps and remove each
// other's scratch. The account lock cannot keep them apart when the
// accounts differ; this set does: an operation claims its id for its whole
// run, and a second claim of the same id is refused (the caller reports
// Busy) rather than waited for.
#pragma once

#include <optional>
#include <string>

#include "core/validation/backup.hpp"

namespace qorin::ops::backup {

// A held claim; dropping it frees the id. Movable, not copyable.
class BackupIdClaim {
 public:
  BackupIdClaim(BackupIdClaim&& other) noexcept;
  BackupIdClaim& operator=(BackupIdClaim&& other) noexcept;
  BackupIdClaim(const BackupIdClaim&) = delete;
  BackupIdClaim& operator=(const BackupIdClaim&) = delete;
  ~BackupIdClaim();

 private:
  friend std::optional<BackupIdClaim> claim_backup_id(const core::validation::BackupId& id);
  explicit BackupIdClaim(std::string id) : id_(std::move(id)), held_(true) {}
  void release() noexcept;
  std::string id_;
  bool held_ = false;
};

// The claim, or nothing when another operation holds the id. Never waits
// but for a short mutex.
std::optional<BackupIdClaim> claim_backup_id(const core::validation::BackupId& id);

}  // namespace qorin::ops::backup
