#include "ops/backup/restore_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <limits>
#include <system_error>

#include "core/paths.hpp"
#include "core/process/host_data.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/archive/dump_database.hpp"
#include "ops/backup/archive/extract_home_as_account.hpp"
#include "ops/backup/archive/read_manifest.hpp"
#include "ops/backup/archive/scan_members.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/backup_root.hpp"
#include "ops/backup/cron_in_step.hpp"
#include "ops/backup/dump_statements.hpp"
#include "ops/backup/load_refusal.hpp"
#include "ops/backup/read_sidecar.hpp"
#include "ops/backup/remove_tree.hpp"
#include "ops/backup/require_scratch_room.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/backup/root_only_chain.hpp"
#include "ops/backup/scratch_dump_ceiling.hpp"
#include "ops/backup/step_hook.hpp"
#include "ops/db/database_name_lock.hpp"

namespace qorin::ops::backup {

namespace {

using core::Err;
using core::validation::AccountName;
using core::validation::BackupId;
using core::validation::DatabaseName;
using Kind = BackupError::Kind;
using testing::Step;

bool make_private_directories(const std::filesystem::path& path) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = detail::file_calls().fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Once its database is dropped, a pre-restore dump is the only copy of the
// database's earlier contents: its data, and the directory entries this
// restore made on the way to it, must survive a power loss before the DROP.
bool make_dump_durable(const std::filesystem::path& dump, const std::filesystem::path& rollback,
                       const std::filesystem::path& scratch, bool first) {
  if (!sync_file(dump) || !sync_directory(rollback)) return false;
  return !first || (sync_directory(scratch) && sync_directory(scratch.parent_path()));
}

// Strips a failed restore's scratch directory at once to what its
// ledger still needs: the pre-restore dumps that are the only copy of
// earlier contents or wait to be loaded back. The extracted dumps and the
// manifest go, so that failed retries cannot pile copies of the databases
// up in the scratch; without a ledger (nothing was dumped yet), nothing of
// it stays.
void keep_what_the_ledger_needs(const std::filesystem::path& scratch) {
  auto ledger = read_ledger(scratch);
  if (!ledger) {
    remove_tree(scratch);
    return;
  }
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch, ec)) {
    names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    if (name != "rollback" && name != kLedgerName) remove_tree(scratch / name);
  }
  retire_duplicates(scratch, std::move(*ledger));
  sync_directory(scratch);
}

// Records a database's step in the ledger before the step is taken;
// `created` marks a database the restore creates when it is first recorded.
bool record_step(const std::filesystem::path& scratch, RollbackLedger& ledger, const DatabaseName& database,
                 DumpState state, bool created = false) {
  LedgerEntry* e = ledger.find(database.str());
  if (e != nullptr) {
    e->state = state;
  } else {
    e = &ledger.databases.emplace_back(LedgerEntry{database.str(), state, created, {}, 0});
  }
  // The mark a load makes its database with is recorded before the load.
  if ((state == DumpState::Loading || state == DumpState::Reloading) && e->mark.empty()) e->mark = new_load_mark();
  return write_ledger(scratch, ledger);
}

// The mark recorded for the database's load (record_step gave it one).
std::string load_mark(RollbackLedger& ledger, const DatabaseName& database) {
  const LedgerEntry* e = ledger.find(database.str());
  return e != nullptr ? e->mark : std::string();
}

BackupResult<void> require_settled_sets(const BackupHost& host, const RestorePlacement& places,
                                        const AccountName& account) {
  const AccountSets sets =
      settle_account_sets_lock_held(host, places.scratch_root, account, places.uid, places.restore_root);
  const auto texts = [](const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
  };
  if (!sets.reload_due.empty()) return Err{BackupError::reload_pending(texts(sets.reload_due))};
  if (sets.only_copies.size() >= kOnlyCopySetsLimit) {
    return Err{BackupError::only_copies_piled_up(texts(sets.only_copies))};
  }
  return core::Unit{};
}

// A database is dropped only when both its dumps can go back whole: a dump
// with a statement over the server's limit is never loaded by anyone.
BackupResult<void> require_statements_fit(const std::filesystem::path& dump, const DatabaseName& database,
                                          std::uint64_t limit) {
  const auto longest = longest_statement(dump);
  if (!longest) return Err{BackupError::load_failed(-1)};
  if (!statement_fits(*longest, limit)) {
    return Err{BackupError::statement_too_long(database.str(), *longest, limit)};
  }
  return core::Unit{};
}

std::uint32_t saturate32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

}  // namespace

RestorePlacement RestorePlacement::under(const std::filesystem::path& home_root,
                                         const std::filesystem::path& chain_stop,
                                         const std::filesystem::path& scratch_root,
                                         const AccountName& account, const BackupId& id) {
  RestorePlacement p;
  p.home_root = home_root;
  p.chain_stop = chain_stop;
  p.scratch_root = scratch_root;
  p.scratch_dir = scratch_root / "backup" / id.str();
  p.restore_root = home_root / ".qorin-restore";
  p.staging = p.restore_root / (account.str() + "." + id.str());
  p.previous = p.restore_root / (account.str() + ".previous." + id.str());
  p.marker = p.restore_root / (account.str() + "." + id.str() + ".swap");
  return p;
}

RestorePlacement RestorePlacement::standard(const AccountName& account, const BackupId& id) {
  using core::agent_paths::AgentPaths;
  RestorePlacement p;
  p.scratch_dir = AgentPaths::backup_scratch_dir(id);
  p.restore_root = std::filesystem::path(AgentPaths::kRestoreRoot);
  p.staging = AgentPaths::restore_staging_dir(account, id);
  p.previous = AgentPaths::restore_previous_dir(account, id);
  p.marker = restore_marker_path(account, id);
  return p;
}

bool durable_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (detail::file_calls().renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0) return false;
  // Both directories: a power loss must not bring back the old names once
  // the rename was reported done. The rename has happened whatever the
  // syncs say, and the steps that follow must act on that.
  sync_directory(from.parent_path());
  if (to.parent_path() != from.parent_path()) sync_directory(to.parent_path());
  return true;
}

BackupResult<std::vector<SelectedDatabase>> resolve_databases(
    const std::vector<ManifestDatabase>& manifest_databases, const std::vector<DatabaseName>& allowed) {
  std::vector<SelectedDatabase> selected;
  selected.reserve(manifest_databases.size());
  for (const ManifestDatabase& entry : manifest_databases) {
    const DatabaseName* match = nullptr;
    for (const DatabaseName& name : allowed) {
      if (name.str() == entry.name) {
        match = &name;
        break;
      }
    }
    if (match == nullptr) return Err{BackupError::unlisted_database(escape_member_name(entry.name))};
    selected.emplace_back(*match, entry);
  }
  return selected;
}

BackupResult<void> require_sidecar_agrees(const std::filesystem::path& sidecar_path,
                                          const BackupManifest& manifest,
                                          const std::string& artifact_sha256) {
  const BackupState state = read_sidecar(sidecar_path);
  if (!state.readable()) return Err{BackupError(Kind::ManifestSidecarMismatch)};
  const ReadableBackup& r = state.readable_backup();
  if (!(r.manifest == manifest) || r.artifact_sha256 != artifact_sha256) {
    return Err{BackupError(Kind::ManifestSidecarMismatch)};
  }
  return core::Unit{};
}

BackupError unwind(const BackupHost& host, const std::vector<ReplacedDatabase>& replaced,
                   const std::filesystem::path& rollback_directory, const std::string& failing_database,
                   RollbackLedger& ledger) {
  std::vector<std::string> rolled_back;
  std::vector<std::string> not_rolled_back;
  const std::filesystem::path set_dir = rollback_directory.parent_path();
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
    const std::filesystem::path dump = rollback_directory / (it->name.str() + ".sql");
    if (!it->existed) {
      // A database the restore created goes back to not existing.
      const bool ok = undo_creation(host, set_dir, ledger, it->name);
      detail::reach(Step::Unwound, dump.native());
      (ok ? rolled_back : not_rolled_back).push_back(it->name.str());
      continue;
    }
    // From here until its dump is back what the name holds is the daemon's
    // own: a kill leaves the reload due.
    (void)record_step(set_dir, ledger, it->name, DumpState::Reloading);
    bool ok = false;
    bool refused_for_good = false;
    if (host.drop_database(it->name)) {
      auto loaded = host.load_dump(it->name, dump, load_mark(ledger, it->name));
      ok = static_cast<bool>(loaded);
      refused_for_good = !ok && load_refusal_is_final(loaded.error());
    }
    // Its dump has served: the database holds its earlier contents again.
    if (ok) {
      retire_dump(dump);
      std::erase_if(ledger.databases, [&](const LedgerEntry& e) { return e.database == it->name.str(); });
      (void)write_ledger(set_dir, ledger);
    } else if (refused_for_good) {
      // The server refused the dump's own content: no later try would load
      // it. It stays as the only copy, for an operator, and what the
      // failed load made (the database was dropped before it) goes.
      (void)host.drop_database(it->name);
      (void)record_step(set_dir, ledger, it->name, DumpState::Kept);
    }
    // Any other failure (a tenant's lock, a statement's time, a lost
    // session) passes: the reload stays due, and the running daemon's
    // retry loads the dump again.
    detail::reach(Step::Unwound, dump.native());
    (ok ? rolled_back : not_rolled_back).push_back(it->name.str());
  }
  if (not_rolled_back.empty()) return BackupError::rolled_back(failing_database, std::move(rolled_back));
  return BackupError::rollback_incomplete(failing_database, std::move(rolled_back),
                                          std::move(not_rolled_back));
}

BackupResult<void> finalise(const RestorePlacement& places, const AccountName& account, const BackupId&,
                            RestoreSink& sink) {
  sink.report(RestoreStage::Finalising, 95);
  const std::filesystem::path home = places.live_home(account);
  if (::chown(home.c_str(), places.uid, places.web_gid) != 0) return Err{BackupError(Kind::StagingUnusable)};
  if (::chmod(home.c_str(), 0750) != 0) return Err{BackupError(Kind::StagingUnusable)};
  detail::reach(Step::OwnerSet, home.native());
  remove_tree(places.previous);
  detail::reach(Step::ParkedRemoved, places.previous.native());
  sink.report(RestoreStage::Finalising, 99);
  return core::Unit{};
}

BackupResult<RestoreOutcome> restore_backup(const BackupHost& host, const AccountName& account,
                                            const BackupId& backup_id,
                                            const core::validation::LocalBackupRoot& root,
                                            const std::vector<DatabaseName>& allowed,
                                            const std::string& expected_sha256, std::uint32_t web_group_id,
                                            RestoreSink& sink) {
  return restore_backup(host, account, backup_id, root, allowed, expected_sha256, web_group_id, sink,
                        RestorePlacement::standard(account, backup_id));
}

BackupResult<RestoreOutcome> restore_backup(const BackupHost& host, const AccountName& account,
                                            const BackupId& backup_id,
                                            const core::validation::LocalBackupRoot& root,
                                            const std::vector<DatabaseName>& allowed,
                                            const std::string& expected_sha256, std::uint32_t web_group_id,
                                            RestoreSink& sink, RestorePlacement places) {
  // 1. The account's lock, then the id: both held to the end. The scratch
  // directory is the id's whatever the account, so a creation or another
  // restore of the same id on any account must not run beside this one.
  auto lock = accounts::take_account_lock(account);
  if (!lock) return Err{BackupError(Kind::Busy)};
  auto claim = claim_backup_id(backup_id);
  if (!claim) return Err{BackupError(Kind::Busy)};

  // 2, 3.
  auto account_dir = prepare_account_directory(root, account);
  if (!account_dir) return Err{std::move(account_dir).error()};
  auto ids = host.account_identity(account);
  if (!ids) return Err{std::move(ids).error()};

  // 4.
  places.uid = ids->uid;
  places.gid = ids->gid;
  places.web_gid = web_group_id;
  const std::filesystem::path artifact = *account_dir / (backup_id.str() + ".tar.gz");
  const std::filesystem::path sidecar = *account_dir / (backup_id.str() + ".meta.json");
  const std::filesystem::path& scratch = places.scratch_dir;
  const std::filesystem::path rollback = scratch / "rollback";
  const std::filesystem::path home = places.live_home(account);
  sink.report(RestoreStage::Verifying, 0);

  // From step 5 on every return removes the staging tree and the scratch
  // directory, but for what the ledger still needs: the pre-restore dumps
  // that are the only copy of a database's earlier contents, or wait to be
  // loaded back (databases dropped and neither rolled back nor left holding
  // that content again).
  std::vector<ReplacedDatabase> replaced;
  // Until the home is swapped in, the databases this restore replaces go
  // back with its home if it is cut short.
  RollbackLedger ledger{1, account.str(), places.uid, {}, true};
  // Until step 7 has set an earlier restore's rollback set aside, the
  // scratch directory is not this restore's to remove.
  bool scratch_ours = false;
  const auto finish = [&](BackupResult<RestoreOutcome> result) {
    remove_tree(places.staging);
    if (!scratch_ours) return result;
    if (result) {
      remove_tree(scratch);
    } else {
      keep_what_the_ledger_needs(scratch);
    }
    return result;
  };
  const auto fail = [&](BackupError error) { return finish(Err{std::move(error)}); };

  // 5, 6.
  struct stat st {};
  if (::lstat(artifact.c_str(), &st) != 0) return fail(BackupError(Kind::NoSuchBackup));
  auto sum = checksum_file(artifact);
  if (!sum) return fail(std::move(sum).error());
  if (sum->sha256 != expected_sha256) return fail(BackupError(Kind::ChecksumMismatch));

  // 7. A scratch directory whose rollback set is not empty belongs to a
  // restore that died or could not roll back; it is set aside, never removed.
  if (auto r = require_root_only_chain(places.chain_stop, places.scratch_root, scratch, 0, false); !r) {
    return fail(std::move(r).error());
  }
  if (!set_aside_rollback_set(scratch, host.now_unix())) return fail(BackupError(Kind::ScratchUnusable));
  scratch_ours = true;
  // What earlier restores of this account (this uid: never a former account
  // of the same name) left goes back first; a restore never runs over a
  // reload still due, nor piles a set onto too many only copies.
  if (auto r = require_settled_sets(host, places, account); !r) {
    return fail(std::move(r).error());
  }
  remove_tree(scratch);
  if (!make_private_directories(scratch)) return fail(BackupError(Kind::ScratchUnusable));
  if (auto r = require_root_only_chain(places.chain_stop, places.scratch_root, scratch, 0, true); !r) {
    return fail(std::move(r).error());
  }
  detail::reach(Step::RestoreScratchReady, scratch.native());

  // 8-13.
  if (auto r = scan_members(host, artifact); !r) return fail(std::move(r).error());
  auto manifest = read_manifest(host, artifact, scratch, account);
  if (!manifest) return fail(std::move(manifest).error());
  if (auto r = require_sidecar_agrees(sidecar, *manifest, sum->sha256); !r) return fail(std::move(r).error());
  auto selected = resolve_databases(manifest->databases, allowed);
  if (!selected) return fail(std::move(selected).error());
  // The staging tree becomes the account's beside its live home, and the
  // quota charges both: a home that cannot fit is refused here, before
  // anything is extracted, with what it needs. What it needs is what the
  // home cost on disk when it was backed up (blocks, each inode once), so
  // many small files count their blocks and a sparse file only its data;
  // older manifests give only the apparent size.
  const std::optional<QuotaRoom> room = host.quota_room(account);
  if (room) {
    const std::uint64_t needed = manifest->home_allocated_bytes.value_or(manifest->home_bytes);
    if (needed > room->free_bytes()) return fail(BackupError::quota_too_small(room->free_bytes(), needed));
    const auto free_inodes = room->free_inodes();
    if (free_inodes && manifest->home_inodes && *manifest->home_inodes > *free_inodes) {
      return fail(BackupError::inode_quota_too_small(*free_inodes, *manifest->home_inodes));
    }
  }
  if (auto r = extract_databases_as_root(host, artifact, scratch, *selected); !r) {
    return fail(std::move(r).error());
  }
  // What the backup brings must load whole before anything is dropped for
  // it; the present state of each database is checked once it is dumped.
  std::uint64_t limit = 0;
  if (!selected->empty()) {
    const auto asked = host.statement_limit();
    if (!asked) return fail(BackupError::load_failed(-1));
    limit = *asked;
  }
  for (const auto& [database, entry] : *selected) {
    if (auto r = require_statements_fit(extracted_dump_path(scratch, database), database, limit); !r) {
      return fail(std::move(r).error());
    }
  }
  if (auto r = extract_home_as_account(host, artifact, places.staging, account, places.uid, places.gid); !r) {
    return fail(std::move(r).error());
  }
  // The tar that unpacks it is charged as the agent's worker, and root's
  // hand-over to the account checks no limit: a home that grew after it
  // was measured for its backup could land over the quota unchecked. What
  // the staging tree brought is read back before anything live changes.
  if (const auto after = room ? host.quota_room(account) : std::nullopt) {
    const auto grown = [](std::uint64_t now, std::uint64_t was) { return now > was ? now - was : 0; };
    if (after->used_bytes > after->limit_bytes) {
      return fail(BackupError::quota_too_small(room->free_bytes(), grown(after->used_bytes, room->used_bytes)));
    }
    if (after->inode_limit != 0 && after->inodes_used > after->inode_limit) {
      return fail(BackupError::inode_quota_too_small(room->free_inodes().value_or(0),
                                                     grown(after->inodes_used, room->inodes_used)));
    }
  }
  detail::reach(Step::StagingExtracted, places.staging.native());

  // 14, 15.
  sink.report(RestoreStage::Verifying, 10);
  const std::size_t n = selected->size();
  if (!make_private_directories(rollback)) return fail(BackupError(Kind::ScratchUnusable));
  if (!write_ledger(scratch, ledger)) return fail(BackupError(Kind::ScratchUnusable));
  detail::reach(Step::RollbackReady, rollback.native());
  std::uint64_t needed = 0;
  for (const auto& [name, entry] : *selected) {
    needed = entry.bytes > std::numeric_limits<std::uint64_t>::max() - needed
                 ? std::numeric_limits<std::uint64_t>::max()
                 : needed + entry.bytes;
  }
  if (auto r = require_scratch_room(rollback, needed); !r) return fail(std::move(r).error());
  sink.report(RestoreStage::RestoringDatabases, 30);

  // 16. Each step of a database is in the ledger before it is taken, so
  // that whatever a kill leaves is known: a duplicate, a reload due, or the
  // only copy of content no database holds. From here to the end no
  // creation of these names runs (it would be taken for the restore's own,
  // or revoke the grants the restored database needs).
  std::vector<std::string> names;
  for (const auto& s : *selected) names.push_back(s.first.str());
  const db::DatabaseNameLock names_held(std::move(names));
  bool first_dump = true;
  for (std::size_t i = 1; i <= n; ++i) {
    const DatabaseName& database = (*selected)[i - 1].first;
    const std::filesystem::path pre_restore = rollback / (database.str() + ".sql");
    const std::filesystem::path extracted = extracted_dump_path(scratch, database);
    const std::optional<bool> exists = host.database_exists(database);
    bool ok = true;
    if (exists == false) {
      // A database that does not exist has no present state to keep: the
      // backup's dump creates it, and a rollback, or the start after a
      // kill before the swap, drops it again. The ledger records it as the
      // restore's own load, so that a database of that name the tenant
      // makes meanwhile is never taken for it.
      ok = record_step(scratch, ledger, database, DumpState::Loading, true);
      if (ok) replaced.push_back({database, false});
      if (ok) ok = static_cast<bool>(host.load_dump(database, extracted, load_mark(ledger, database)));
      if (ok) ok = record_step(scratch, ledger, database, DumpState::Loaded);
      if (ok) detail::reach(Step::Loaded, extracted.native());
    } else {
      // Exists, or the server could not say: its present state is dumped
      // first (a database that is in fact missing then fails its dump and
      // nothing is dropped).
      auto ceiling = scratch_dump_ceiling(rollback, places.dump_cap);
      ok = static_cast<bool>(ceiling) && record_step(scratch, ledger, database, DumpState::Dumping);
      if (ok) ok = static_cast<bool>(dump_database(host, database, rollback, *ceiling));
      if (ok) ok = make_dump_durable(pre_restore, rollback, scratch, first_dump);
      if (ok) first_dump = false;
      if (ok) ok = record_step(scratch, ledger, database, DumpState::Dumped);
      if (ok) detail::reach(Step::PreRestoreDumped, pre_restore.native());
      if (ok) {
        if (auto r = require_statements_fit(pre_restore, database, limit); !r) {
          BackupError undone = unwind(host, replaced, rollback, database.str(), ledger);
          return fail(undone.kind() == Kind::RolledBack ? std::move(r).error() : std::move(undone));
        }
      }
      if (ok) ok = record_step(scratch, ledger, database, DumpState::Dropping);
      if (ok) {
        ok = static_cast<bool>(host.drop_database(database));
        replaced.push_back({database, true});
        if (ok) ok = record_step(scratch, ledger, database, DumpState::Dropped);
        if (ok) detail::reach(Step::Dropped, pre_restore.native());
        if (ok) ok = record_step(scratch, ledger, database, DumpState::Loading);
        if (ok) ok = static_cast<bool>(host.load_dump(database, extracted, load_mark(ledger, database)));
        if (ok) ok = record_step(scratch, ledger, database, DumpState::Loaded);
        if (ok) detail::reach(Step::Loaded, pre_restore.native());
      }
    }
    if (!ok) return fail(unwind(host, replaced, rollback, database.str(), ledger));
    sink.report(RestoreStage::RestoringDatabases, static_cast<std::uint32_t>(30 + 40 * i / n));
  }

  // 17.
  auto again = host.account_identity(account);
  if (!again) return fail(std::move(again).error());
  if (again->uid != places.uid || again->gid != places.gid) return fail(BackupError(Kind::IdentityChanged));

  // The crontab stays as it is; the command files its entries name go into
  // the staged tree, so that the swap itself carries them: a kill at any
  // point of the swap, finished by the start-up, leaves each entry running
  // what ListCronEntries last answered.
  auto cron_commands = keep_cron_commands(host, account);
  const bool cron_carried = carry_cron_commands(host, cron_commands, places.staging);

  // 18. A home that is gone (removed by hand, lost with a disk) has
  // nothing to park: the marker says so, and the staged tree goes straight
  // to the home path.
  struct stat home_st {};
  const bool home_absent = ::lstat(home.c_str(), &home_st) != 0 && errno == ENOENT;
  if (auto r = write_restore_marker(places.marker, account, backup_id, places.uid, web_group_id, 0750, home_absent);
      !r) {
    return fail(std::move(r).error());
  }
  detail::reach(Step::MarkerWritten, places.marker.native());

  // 19, 20. A home that cannot be moved (a mount point, another file
  // system, busy) leaves the live home as it was: the marker goes and the
  // databases go back with it, as at every step before the swap, so that
  // the account is whole old and its next restore runs at once.
  const auto home_not_swapped = [&] {
    remove_restore_marker(places.marker);
    BackupError undone = unwind(host, replaced, rollback, "the home swap", ledger);
    return fail(undone.kind() == Kind::RolledBack ? BackupError(Kind::StagingUnusable) : std::move(undone));
  };
  sink.report(RestoreStage::RestoringFiles, 70);
  if (home_absent) {
    sink.report(RestoreStage::RestoringFiles, 82);
    if (!durable_rename(places.staging, home)) return home_not_swapped();
  } else {
    if (!durable_rename(home, places.previous)) return home_not_swapped();
    detail::reach(Step::HomeParked, places.previous.native());
    sink.report(RestoreStage::RestoringFiles, 82);
    if (!durable_rename(places.staging, home)) {
      if (durable_rename(places.previous, home)) return home_not_swapped();
      // The marker stays: the start-up puts the parked home back.
      return fail(BackupError::home_parked(places.previous.string()));
    }
  }
  detail::reach(Step::StagingMovedIn, home.native());
  // The home is the restored one: the databases stay with it. Should this
  // not be recorded, the marker stays to say so (the start-up finds the
  // swap finished), since the scratch outlives the marker's removal.
  ledger.swap_pending = false;
  const bool swap_recorded = write_ledger(scratch, ledger);

  // 21, 22.
  sink.report(RestoreStage::RestoringFiles, 95);
  if (auto r = finalise(places, account, backup_id, sink); !r) return fail(std::move(r).error());
  if (cron_carried) {
    cron_commands.reset();
  } else {
    put_cron_commands_back(host, std::move(cron_commands));
  }
  if (swap_recorded) remove_restore_marker(places.marker);
  detail::reach(Step::MarkerRemoved, places.marker.native());
  return finish(RestoreOutcome{saturate32(n), saturate32(n), true});
}

}  // namespace qorin::ops::backup
