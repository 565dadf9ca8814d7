/*
 * Both entry points check the root before they look below it, then put the account's directory
 * through the same check_root_only. They differ when that directory is missing: one creates it,
 * the other returns an empty optional. Paths are handed back only after both levels have passed.
 */
#include "ops/backup/backup_root.hpp"

namespace qorin::ops::backup {

namespace {

using core::Err;
using Kind = BackupError::Kind;

// A directory (the root or an account's) that must be root-only for `owner`.
core::Result<void, BackupError> check_root_only(const std::filesystem::path& dir, std::uint32_t owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err{BackupError(Kind::RootUnusable)};
  if (!is_root_only(st, owner)) return Err{BackupError(Kind::RootNotRootOnly)};
  return core::Unit{};
}

}  // namespace

bool is_root_only(const struct stat& st, std::uint32_t owner) {
  // The mask covers set-id, sticky, group and other bits: mode 0750 leaves 0050 and is refused,
  // while 0500 leaves 0 and passes.
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 07077) == 0;
}

core::Result<std::filesystem::path, BackupError> prepare_account_directory(
    const core::validation::LocalBackupRoot& root, const core::validation::AccountName& account) {
  auto resolved = core::validation::LocalBackupRoot::resolve(root.path());
  if (!resolved) return Err{BackupError(Kind::RootNotRootOnly)};
  const std::filesystem::path& root_path = resolved->path();
  QORIN_TRY_VOID(check_root_only(root_path, 0));

  const std::filesystem::path dir = root_path / account.str();
  struct stat st {};
  // mkdir runs only when lstat finds no entry it can read. The umask can only take bits away from
  // 0700, never open the directory to others.
  if (::lstat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0700) != 0) {
    return Err{BackupError(Kind::RootUnusable)};
  }
  // Runs for a new directory as well as an old one, so an existing entry that is a file, a link or
  // too open is refused here.
  QORIN_TRY_VOID(check_root_only(dir, 0));
  return dir;
}

core::Result<std::optional<std::filesystem::path>, BackupError> open_account_directory_owned_by(
    const std::filesystem::path& root_path, const core::validation::AccountName& account,
    std::uint32_t owner) {
  QORIN_TRY_VOID(check_root_only(root_path, owner));
  const std::filesystem::path dir = root_path / account.str();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::optional<std::filesystem::path>();
  QORIN_TRY_VOID(check_root_only(dir, owner));
  return std::optional<std::filesystem::path>(dir);
}

}  // namespace qorin::ops::backup
