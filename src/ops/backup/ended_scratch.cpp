/*
 * Walks the "backup" directory of the scratch root and removes an entry once its name has parsed
 * as a backup id, the id has been claimed and no rollback set shows inside. An entry that fails
 * one of these steps is skipped and the walk goes on; nothing is reported to the caller.
 */
#include "ops/backup/ended_scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "core/process/directory_names.hpp"
#include "core/process/unique_fd.hpp"
#include "core/validation/backup.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/remove_tree.hpp"
#include "ops/backup/rollback_set.hpp"

namespace qorin::ops::backup {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A rollback directory that cannot be listed counts as holding dumps: a
// set is never removed here on a guess.
bool holds_a_set(int dir) {
  struct stat st {};
  // The ledger is looked for by name and not opened, so a damaged one, or a symbolic link in its
  // place, still keeps the directory.
  if (::fstatat(dir, kLedgerName, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  core::UniqueFd rollback(::openat(dir, "rollback", kDirectoryFlags));
  if (!rollback.valid()) return false;
  const auto dumps = core::directory_names(rollback.get());
  return !dumps || !dumps->empty();
}

}  // namespace

void forget_ended_scratch(const std::filesystem::path& scratch_root) {
  const std::filesystem::path backup = scratch_root / "backup";
  core::UniqueFd root(::open(backup.c_str(), kDirectoryFlags));
  if (!root.valid()) return;
  const auto names = core::directory_names(root.get());
  if (!names) return;
  for (const std::string& name : *names) {
    auto id = core::validation::BackupId::parse(name);
    if (!id) continue;
    // Claimed before the directory is opened: were it looked at first, an operation could take the
    // id between the look and the removal.
    const auto claim = claim_backup_id(*id);
    if (!claim) continue;
    core::UniqueFd dir(::openat(root.get(), name.c_str(), kDirectoryFlags));
    if (!dir.valid() || holds_a_set(dir.get())) continue;
    remove_tree(backup / name);
  }
}

}  // namespace qorin::ops::backup
