// Makes one backup of a hosting account: a dump of each of its databases and
// its home tree, packed with a manifest into one gzip-compressed tar archive,
// published under the backup's id in the account's backup directory with a
// sidecar that records the archive's size and SHA-256.
//
// The work is staged in a scratch directory only root can reach. Nothing
// shows under the backup's final name until the archive is complete,
// measured against its ceiling, verified (a regular file of mode 0600 owned
// by root with one link) and flushed to disk; the rename and the sidecar
// are flushed with their directory. Files that change while they are read
// (a live site's sessions, caches and logs) do not fail a creation. An
// archive holding a path a restore could not write (archive/
// restorable_paths.hpp) fails it with PathTooLong naming that path: a
// backup answered OK restores.
//
// What a creation leaves: on success the artifact and its sidecar; when the
// account or the id is busy, the root is unusable or the id exists,
// nothing of its own; when a step up to the checksum fails, neither scratch
// nor partial file; when the publication fails, the partial file (or the
// artifact without a sidecar, which lists as Corrupt and can be deleted).
// A daemon that dies leaves at most a partial file (which never blocks a
// later creation) and a scratch directory (reaped at the next start).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/database_catalog.hpp"
#include "ops/backup/model/backup_summary.hpp"
#include "ops/backup/model/progress_sink.hpp"

namespace qorin::ops::backup {

// The fixed places and limits of one creation.
struct Placement {
  static constexpr std::uint64_t kDumpCap = 8ull << 30;         // 8 GiB
  static constexpr std::uint64_t kArchiveCeiling = 64ull << 30;  // 64 GiB

  std::filesystem::path home_root = "/home";
  std::filesystem::path chain_stop = "/";
  std::filesystem::path scratch_root = "/var/lib/qorin-scratch";
  // scratch_root/backup/<id>
  std::filesystem::path scratch_dir;
  std::uint64_t dump_cap = kDumpCap;
  std::uint64_t archive_ceiling = kArchiveCeiling;

  // The agent's own places for the backup `id`.
  static Placement standard(const core::validation::BackupId& id);
};

// Creates one backup (the steps are in create_backup.cpp). Holds the
// account's operation lock and a claim on the id for the whole run: either
// held elsewhere is Busy. Reports (DumpingDatabases, 0), then 40 * i / n
// after the i-th of n dumps, then (ArchivingFiles, 40) and (ArchivingFiles,
// 80). Gives the summary written as the sidecar.
BackupResult<BackupSummary> create_backup(const BackupHost& host, const DatabaseCatalog& catalog,
                                          const core::validation::AccountName& account,
                                          const core::validation::BackupId& backup_id,
                                          const core::validation::LocalBackupRoot& root,
                                          ProgressSink& progress);

// The same at places of the caller's choosing (tests and benchmarks).
BackupResult<BackupSummary> create_backup(const BackupHost& host, const DatabaseCatalog& catalog,
                                          const core::validation::AccountName& account,
                                          const core::validation::BackupId& backup_id,
                                          const core::validation::LocalBackupRoot& root,
                                          ProgressSink& progress, const Placement& placement);

// Removes whatever file is at `path` (a failure is ignored), then creates a
// new empty file there with mode 0600, failing if anything is still there.
// Failure: PublishFailed. The archiver later writes into it; it keeps its
// owner (root) and its mode.
BackupResult<void> create_partial(const std::filesystem::path& path);

}  // namespace qorin::ops::backup
