// Restores one local backup of an account: the databases it holds and its
// home. Nothing live is touched until the archive is proven to be the one
// the client expects (its SHA-256), holds only the backup layout, carries a
// manifest of this account that agrees with its sidecar, the home fits
// under the account's quota, and every part is staged: the dumps extracted
// as root into the scratch directory, the home extracted as the account
// into a staging tree. Then each database is replaced behind a pre-restore
// dump of its present state (one that does not exist is created from the
// backup and dropped again on a rollback), and the staged home goes in by
// two renames behind a restore marker (by one, when the account has no
// home left).
//
// The account's lock and the backup id are held for the whole run: a
// creation or restore of the same id, on any account, is Busy meanwhile.
//
// Before anything is staged, what earlier restores of this account (its
// uid, never a former account of the same name) kept is settled
// (rollback_set.hpp): a reload still due is done first, or the restore is
// refused (ReloadPending) while the database server cannot take it; an
// account with too many sets holding only copies is refused
// (OnlyCopiesPiledUp) and its sets stay.
//
// What a failure leaves: before the first DROP, nothing live touched and no
// staging or scratch; from then on only the pre-restore dumps that are the
// only copy of a database's earlier contents or wait to be loaded back
// (databases dropped and not rolled back, or replaced when a later step
// failed), in the scratch directory's rollback directory with the ledger
// that records each database's step; a marker left by a half-done swap is
// settled at the next start. Failures after the databases are replaced do
// not roll them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/archive/extract_databases_as_root.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/create_backup.hpp"
#include "ops/backup/model/backup_manifest.hpp"
#include "ops/backup/model/restore_sink.hpp"
#include "ops/backup/model/rollback_ledger.hpp"

namespace qorin::ops::backup {

// The places and ids of one restore.
struct RestorePlacement {
  static constexpr std::uint64_t kDumpCap = 8ull << 30;  // 8 GiB per pre-restore dump

  std::filesystem::path home_root = "/home";
  std::filesystem::path chain_stop = "/";
  std::filesystem::path scratch_root = "/var/lib/qorin-scratch";
  std::filesystem::path scratch_dir;  // scratch_root/backup/<id>
  std::filesystem::path restore_root = "/home/.qorin-restore";
  std::filesystem::path staging;   // restore_root/<account>.<id>
  std::filesystem::path previous;  // restore_root/<account>.previous.<id>
  std::filesystem::path marker;    // restore_root/<account>.<id>.swap
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t web_gid = 0;
  std::uint64_t dump_cap = kDumpCap;

  std::filesystem::path live_home(const core::validation::AccountName& account) const {
    return home_root / account.str();
  }

  // The agent's own places for the account and the backup.
  static RestorePlacement standard(const core::validation::AccountName& account,
                                   const core::validation::BackupId& id);
  // The same places below other roots (tests and benchmarks).
  static RestorePlacement under(const std::filesystem::path& home_root,
                                const std::filesystem::path& chain_stop,
                                const std::filesystem::path& scratch_root,
                                const core::validation::AccountName& account,
                                const core::validation::BackupId& id);
};

BackupResult<RestoreOutcome> restore_backup(const BackupHost& host,
                                            const core::validation::AccountName& account,
                                            const core::validation::BackupId& backup_id,
                                            const core::validation::LocalBackupRoot& root,
                                            const std::vector<core::validation::DatabaseName>& allowed,
                                            const std::string& expected_sha256, std::uint32_t web_group_id,
                                            RestoreSink& sink);

// The same at places of the caller's choosing; the ids of `places` are
// filled in by the restore.
BackupResult<RestoreOutcome> restore_backup(const BackupHost& host,
                                            const core::validation::AccountName& account,
                                            const core::validation::BackupId& backup_id,
                                            const core::validation::LocalBackupRoot& root,
                                            const std::vector<core::validation::DatabaseName>& allowed,
                                            const std::string& expected_sha256, std::uint32_t web_group_id,
                                            RestoreSink& sink, RestorePlacement places);

// Pairs each manifest database, in the manifest's order, with the allowed
// database of the same name. The first without one: UnlistedDatabase with
// its escaped name, cut to 96 characters. Allowed names the manifest lacks
// are ignored.
BackupResult<std::vector<SelectedDatabase>> resolve_databases(
    const std::vector<ManifestDatabase>& manifest_databases,
    const std::vector<core::validation::DatabaseName>& allowed);

// The sidecar is readable, its manifest equals `manifest` field by field,
// and its artifact checksum equals `artifact_sha256`; otherwise
// ManifestSidecarMismatch.
BackupResult<void> require_sidecar_agrees(const std::filesystem::path& sidecar_path,
                                          const BackupManifest& manifest,
                                          const std::string& artifact_sha256);

// A database a restore has dropped and loaded, or created.
struct ReplacedDatabase {
  core::validation::DatabaseName name;
  bool existed = true;  // it had a pre-restore dump; false: the restore created it
};

// Rolls the replaced databases back, newest first: one that existed is
// dropped and reloaded from its pre-restore dump, which is then removed
// (the database holds that content again); one the restore created is
// dropped. Gives the error that ends the restore: RolledBack, or
// RollbackIncomplete when any could not be rolled back.
// In the `ledger` (the set's, in the rollback directory's parent) each
// database that existed is recorded Reloading before it is dropped again
// and forgotten once its dump is back, so that a kill meanwhile leaves its
// reload due; one the restore created is forgotten once it is dropped
// (undo_creation, as the start after a kill does).
BackupError unwind(const BackupHost& host, const std::vector<ReplacedDatabase>& replaced,
                   const std::filesystem::path& rollback_directory, const std::string& failing_database,
                   RollbackLedger& ledger);

// Gives the live home (the restored tree) the account's user, the web
// server group and mode 0750, then removes the parked previous home.
BackupResult<void> finalise(const RestorePlacement& places, const core::validation::AccountName& account,
                            const core::validation::BackupId& backup_id, RestoreSink& sink);

// Renames `from` to `to` and syncs both parents, so that a rename reported
// done survives a power loss. False only when the rename failed.
bool durable_rename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qorin::ops::backup
