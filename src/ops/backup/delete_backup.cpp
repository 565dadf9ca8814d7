/*
 * Under the account's lock, the root is resolved and checked, the account's directory is opened
 * without being created, and the two files named by the id are unlinked. Failures before the
 * artifact's unlink leave both files in place.
 */
#include "ops/backup/delete_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "ops/accounts/account_lock.hpp"
#include "ops/backup/backup_root.hpp"

namespace qorin::ops::backup {

core::Result<void, BackupError> delete_backup(const core::validation::LocalBackupRoot& root,
                                              const core::validation::AccountName& account,
                                              const core::validation::BackupId& backup_id) {
  using core::Err;
  using Kind = BackupError::Kind;
  auto lock = accounts::take_account_lock(account);
  if (!lock) return Err{BackupError(Kind::Busy)};
  auto resolved = core::validation::LocalBackupRoot::resolve(root.path());
  if (!resolved) return Err{BackupError(Kind::RootNotRootOnly)};
  auto dir = open_account_directory_owned_by(resolved->path(), account, 0);
  if (!dir) return Err{std::move(dir).error()};
  // The outer result carries a failed check and the inner optional a missing directory, which is
  // why the path below is reached with two dereferences.
  if (!dir->has_value()) return Err{BackupError(Kind::NoSuchBackup)};

  const std::filesystem::path artifact = **dir / (backup_id.str() + ".tar.gz");
  const std::filesystem::path sidecar = **dir / (backup_id.str() + ".meta.json");
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symbolic link still counts as present and goes
  // on to unlink.
  if (::lstat(artifact.c_str(), &st) != 0) return Err{BackupError(Kind::NoSuchBackup)};
  if (::unlink(artifact.c_str()) != 0) return Err{BackupError(Kind::DeleteFailed)};
  ::unlink(sidecar.c_str());
  return core::Unit{};
}

}  // namespace qorin::ops::backup
