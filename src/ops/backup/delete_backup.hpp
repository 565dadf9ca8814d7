// Removes one backup: its artifact first, then its sidecar, so an
// interrupted deletion leaves at most a sidecar without an artifact (which
// the listing ignores).
#pragma once

#include "core/result.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// Holds the account's operation lock (Busy when another operation holds
// it). The root checks fail it as open_account_directory_owned_by says; no
// account directory, or no artifact entry of any type: NoSuchBackup. The
// artifact's entry is removed whatever its type (a symbolic link is removed
// itself; a directory cannot be): DeleteFailed when that fails. A missing
// or unremovable sidecar is ignored.
core::Result<void, BackupError> delete_backup(const core::validation::LocalBackupRoot& root,
                                              const core::validation::AccountName& account,
                                              const core::validation::BackupId& backup_id);

}  // namespace qorin::ops::backup
