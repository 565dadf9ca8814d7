// The backup root and each account's directory below it. Archives hold whole
// homes and databases and the agent writes them as root, so every directory
// on the way must be out of any other user's reach: owned by root, with no
// permission for group or others and no set-id or sticky bit. A wrong
// owner or mode is reported, never repaired.
//
// Metadata is read without following a final symbolic link: a link in a
// checked place is never a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sys/stat.h>

#include "core/result.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// A directory owned by `owner` whose mode has none of 07077 set (0700,
// 0500 and 0000 qualify; 0710, 0750 and 01700 do not). The group is not
// checked.
bool is_root_only(const struct stat& st, std::uint32_t owner);

// Before a creation or restore: resolves the root (RootNotRootOnly when it
// does not resolve), checks it is root-only for root (RootUnusable when it
// cannot be read), and gives the account's directory, creating it alone
// with mode 0700 when missing (RootUnusable when that fails). The account
// directory must be root-only too.
core::Result<std::filesystem::path, BackupError> prepare_account_directory(
    const core::validation::LocalBackupRoot& root, const core::validation::AccountName& account);

// For listing and deletion: checks the resolved root and gives the
// account's directory, or nothing when it does not exist; creates nothing.
// Both must be root-only for `owner`.
core::Result<std::optional<std::filesystem::path>, BackupError> open_account_directory_owned_by(
    const std::filesystem::path& root_path, const core::validation::AccountName& account,
    std::uint32_t owner);

}  // namespace qorin::ops::backup
