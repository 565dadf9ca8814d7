#include "ops/backup/create_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs/tree_size.hpp"
#include "core/paths.hpp"
#include "core/process/unique_fd.hpp"
#include "core/process/write_whole.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/archive/archive_home.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/archive/dump_database.hpp"
#include "ops/backup/archive/restorable_paths.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/backup_root.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/remove_tree.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/backup/root_only_chain.hpp"
#include "ops/backup/scratch_dump_ceiling.hpp"
#include "ops/backup/step_hook.hpp"

namespace qorin::ops::backup {

namespace {

using core::Err;
using core::UniqueFd;
using core::validation::AccountName;
using core::validation::BackupId;
using Kind = BackupError::Kind;
using testing::Step;

// What a published file must be: a regular file of mode exactly 0600 owned
// by root with one link, so nobody else can have read or linked it.
bool sealed(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0600 &&
         st.st_uid == 0 && st.st_nlink == 1;
}

// Makes `path` and its missing ancestors, each new one 0700.
bool make_private_directories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Apparent sizes of everything in the home but directories, on the home's
// own file system only, without following links; in the same walk, what
// the home costs on disk (blocks and inodes), which a restore checks
// against the account's quota.
BackupResult<core::fs::TreeUsage> measure_home(const std::filesystem::path& home) {
  core::fs::TreeMeasure how;
  how.same_device_only = true;
  how.count_every_entry = true;
  how.strict = true;
  auto usage = core::fs::measure_tree_usage(home.native(), how);
  if (!usage) return Err{BackupError(Kind::HomeUnmeasured)};
  return *usage;
}

// The names of one backup's files in the account's directory.
struct ArtifactNames {
  std::string artifact;  // <id>.tar.gz
  std::string partial;   // <id>.tar.gz.partial
  std::string sidecar;   // <id>.meta.json
};

ArtifactNames names_of(const BackupId& id) {
  return {id.str() + ".tar.gz", id.str() + ".tar.gz.partial", id.str() + ".meta.json"};
}

// Steps 22 and 23: the verified partial file is synced and renamed to its
// final name, the sidecar written beside it, and the directory synced after
// each, so a power loss leaves either no artifact or a whole one.
BackupResult<void> publish(const std::filesystem::path& account_dir, const ArtifactNames& names,
                           const BackupSummary& summary) {
  const BackupError failed(Kind::PublishFailed);
  const testing::FileCalls& calls = detail::file_calls();
  UniqueFd dir(::open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Err{failed};

  {
    UniqueFd partial(::openat(dir.get(), names.partial.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!partial.valid() || !sealed(partial.get()) || calls.fdatasync(partial.get()) != 0) {
      return Err{failed};
    }
    detail::reach(Step::PartialSynced, (account_dir / names.partial).native());
    if (calls.renameat(dir.get(), names.partial.c_str(), dir.get(), names.artifact.c_str()) != 0) {
      return Err{failed};
    }
  }
  detail::reach(Step::Renamed, (account_dir / names.artifact).native());
  if (calls.fsync(dir.get()) != 0) return Err{failed};

  const std::string bytes = to_pretty_json(summary);
  UniqueFd sidecar(::openat(dir.get(), names.sidecar.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!sidecar.valid()) return Err{failed};
  // The mode is set on the descriptor: the daemon's umask plays no part.
  const bool written = ::fchmod(sidecar.get(), 0600) == 0 && core::write_whole(sidecar.get(), bytes) &&
                       calls.fsync(sidecar.get()) == 0;
  if (!written || !sealed(sidecar.get())) {
    if (!sealed(sidecar.get())) ::unlinkat(dir.get(), names.sidecar.c_str(), 0);
    return Err{failed};
  }
  sidecar.reset();
  detail::reach(Step::SidecarWritten, (account_dir / names.sidecar).native());
  if (calls.fsync(dir.get()) != 0) return Err{failed};
  return core::Unit{};
}

}  // namespace

Placement Placement::standard(const BackupId& id) {
  Placement p;
  p.scratch_dir = core::agent_paths::AgentPaths::backup_scratch_dir(id);
  return p;
}

BackupResult<void> create_partial(const std::filesystem::path& path) {
  ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0) {
    return Err{BackupError(Kind::PublishFailed)};
  }
  return core::Unit{};
}

BackupResult<BackupSummary> create_backup(const BackupHost& host, const DatabaseCatalog& catalog,
                                          const AccountName& account, const BackupId& backup_id,
                                          const core::validation::LocalBackupRoot& root,
                                          ProgressSink& progress) {
  return create_backup(host, catalog, account, backup_id, root, progress,
                       Placement::standard(backup_id));
}

BackupResult<BackupSummary> create_backup(const BackupHost& host, const DatabaseCatalog& catalog,
                                          const AccountName& account, const BackupId& backup_id,
                                          const core::validation::LocalBackupRoot& root,
                                          ProgressSink& progress, const Placement& placement) {
  // 1. The account's lock, then the id: both held to the end.
  auto lock = accounts::take_account_lock(account);
  if (!lock) return Err{BackupError(Kind::Busy)};
  auto claim = claim_backup_id(backup_id);
  if (!claim) return Err{BackupError(Kind::Busy)};

  // 2, 3.
  auto account_dir = prepare_account_directory(root, account);
  if (!account_dir) return Err{std::move(account_dir).error()};
  const ArtifactNames names = names_of(backup_id);
  const std::filesystem::path artifact = *account_dir / names.artifact;
  const std::filesystem::path partial = *account_dir / names.partial;

  // 4. Only the artifact decides whether the id is taken.
  struct stat st {};
  if (::lstat(artifact.c_str(), &st) == 0) return Err{BackupError(Kind::AlreadyExists)};

  // 5. From here to the checksum every failure removes the scratch and the
  // partial file.
  const std::filesystem::path& scratch = placement.scratch_dir;
  const auto fail = [&](BackupError error) -> BackupResult<BackupSummary> {
    remove_tree(scratch);
    ::unlink(partial.c_str());
    return Err{std::move(error)};
  };

  // 6-9. A fresh scratch directory that only root can reach, up to "/".
  const std::filesystem::path databases_dir = scratch / "databases";
  if (auto r = require_root_only_chain(placement.chain_stop, placement.scratch_root, scratch, 0, false); !r) {
    return fail(std::move(r).error());
  }
  // A killed restore's pre-restore dumps of this id are moved aside, never removed.
  if (!set_aside_rollback_set(scratch, host.now_unix())) {
    ::unlink(partial.c_str());
    return Err{BackupError(Kind::ScratchUnusable)};
  }
  remove_tree(scratch);
  if (!make_private_directories(databases_dir)) return fail(BackupError(Kind::ScratchUnusable));
  if (auto r = require_root_only_chain(placement.chain_stop, placement.scratch_root, databases_dir, 0, true); !r) {
    return fail(std::move(r).error());
  }
  detail::reach(Step::ScratchReady, scratch.native());

  // 10-12. The dumps, each under a ceiling measured just before it.
  progress.report(BackupStage::DumpingDatabases, 0);
  auto databases = catalog.databases_of(account);
  if (!databases) return fail(std::move(databases).error());
  const std::size_t n = databases->size();
  std::vector<ManifestDatabase> dumped;
  dumped.reserve(n);
  for (std::size_t i = 1; i <= n; ++i) {
    auto ceiling = scratch_dump_ceiling(databases_dir, placement.dump_cap);
    if (!ceiling) return fail(std::move(ceiling).error());
    auto entry = dump_database(host, (*databases)[i - 1], databases_dir, *ceiling);
    if (!entry) return fail(std::move(entry).error());
    dumped.push_back(std::move(*entry));
    detail::reach(Step::Dumped, scratch.native());
    progress.report(BackupStage::DumpingDatabases, static_cast<std::uint32_t>(i * 40 / n));
  }

  // 13-15. The manifest.
  const std::int64_t created = host.now_unix();
  auto home = measure_home(placement.home_root / account.str());
  if (!home) return fail(std::move(home).error());
  BackupManifest manifest;
  manifest.version = kFormatVersion;
  manifest.account = account.str();
  manifest.backup_id = backup_id.str();
  manifest.created_at_unix = created;
  manifest.home_bytes = home->apparent_bytes;
  manifest.home_allocated_bytes = home->allocated_bytes;
  manifest.home_inodes = home->inodes;
  manifest.databases = std::move(dumped);
  manifest.agent_version = std::string(kAgentVersion);
  // Which account of this name made it: a later one of the same name may
  // restore it, and the panel can tell.
  if (auto ids = host.account_identity(account)) manifest.account_uid = ids->uid;

  // 16-19. The archive, into the partial file, then its size and digest.
  progress.report(BackupStage::ArchivingFiles, 40);
  if (auto r = create_partial(partial); !r) return fail(std::move(r).error());
  const ArchiveSpec spec{placement.home_root / account.str(), scratch, partial};
  // A backup answered OK must restore: the archive holds nothing its
  // extraction could not open.
  RestorablePaths restorable;
  if (auto r = archive_home(host, manifest, spec, restorable); !r) return fail(std::move(r).error());
  detail::reach(Step::Archived, partial.native());
  auto sum = checksum_file(partial);
  if (!sum) return fail(std::move(sum).error());
  if (sum->bytes > placement.archive_ceiling) {
    return fail(BackupError::archive_over_ceiling(placement.archive_ceiling, sum->bytes));
  }
  detail::reach(Step::Checksummed, partial.native());

  // 20, 21.
  progress.report(BackupStage::ArchivingFiles, 80);
  BackupSummary summary{backup_id.str(), kFormatVersion,
                        BackupState(ReadableBackup{std::move(manifest), sum->bytes, std::move(sum->sha256)})};
  remove_tree(scratch);

  // 22, 23. From here a failure removes nothing.
  QORIN_TRY_VOID(publish(*account_dir, names, summary));
  return summary;
}

}  // namespace qorin::ops::backup
