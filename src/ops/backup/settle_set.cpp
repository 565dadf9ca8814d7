#include "ops/backup/settle_set.hpp"

#include <algorithm>
#include <optional>

#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/dump_statements.hpp"
#include "ops/backup/load_refusal.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/db/database_name_lock.hpp"

namespace qorin::ops::backup {

namespace fs = std::filesystem;

Settlement settle_set_lock_held(const BackupHost& host, const fs::path& set_dir, RollbackLedger ledger,
                                const fs::path& restore_root) {
  Settlement out;
  // No creation of a name the set records runs while it is settled.
  std::vector<std::string> names;
  for (const LedgerEntry& e : ledger.databases) names.push_back(e.database);
  const db::DatabaseNameLock held(std::move(names));
  ledger = retire_duplicates(set_dir, std::move(ledger));
  auto account = core::validation::AccountName::parse(ledger.account);
  const bool roll_back_loaded = swap_abandoned(set_dir, ledger, restore_root);
  const auto decoded = [&](const std::string& name) -> std::optional<core::validation::DatabaseName> {
    if (!account) return std::nullopt;
    return core::validation::DatabaseName::decode(*account, name);
  };
  // A database the restore created goes back to not existing with the home
  // the restore never swapped in, as the restore's own rollback does; so
  // does what a load of one that was cut short made.
  std::vector<std::string> created;
  for (const LedgerEntry& e : ledger.databases) {
    if (e.created && (e.state == DumpState::Loading || (e.state == DumpState::Loaded && roll_back_loaded))) {
      created.push_back(e.database);
    }
  }
  // A try that failed for a passing reason is counted; true once the
  // reload is given up.
  const auto spend_try = [](LedgerEntry& e) { return ++e.tries >= kReloadTries; };
  for (const std::string& name : created) {
    const auto database = decoded(name);
    if (!database) continue;
    // Only what the restore's load made goes: a database the tenant made
    // under the name since (the load never ran) bears no mark of it, and
    // stays as it is; nothing of it was kept, so the entry is forgotten.
    const std::optional<bool> exists = host.database_exists(*database);
    std::optional<bool> ours = exists;
    if (exists == true) ours = bears_load_mark(host, *ledger.find(name), *database);
    if (!ours) {
      out.unanswered.push_back(name);
      continue;
    }
    const auto forget = [&] {
      std::erase_if(ledger.databases, [&](const LedgerEntry& e) { return e.database == name; });
      (void)write_ledger(set_dir, ledger);
    };
    if (*exists && !*ours) {
      forget();
      out.left_alone.push_back(name);
      continue;
    }
    if (!*exists) {
      (undo_creation(host, set_dir, ledger, *database) ? out.dropped : out.unanswered).push_back(name);
      continue;
    }
    // The restore's own load, reachable by the tenant since: its rows are
    // kept before it goes, and it goes only while it bears the load's mark.
    const auto kept = keep_before_drop(host, set_dir, ledger, *database);
    std::optional<bool> gone;
    if (kept) gone = host.drop_marked_database(*database, ledger.find(name)->mark);
    if (kept && !kept->empty()) out.kept_before_drop.emplace_back(name, kept->string());
    if (!gone) {
      if (spend_try(*ledger.find(name))) {
        forget();
        out.given_up.push_back(name);
      } else {
        (void)write_ledger(set_dir, ledger);
        out.unanswered.push_back(name);
      }
      continue;
    }
    forget();
    (*gone ? out.dropped : out.left_alone).push_back(name);
  }
  // Asked once, before the first load.
  std::optional<std::uint64_t> limit;
  std::vector<std::string> back;  // dumps retired: their databases hold that content
  // Copies kept before a drop are appended as Kept entries: only the
  // entries there before are settled, each looked up again by its index.
  const std::size_t recorded = ledger.databases.size();
  for (std::size_t i = 0; i < recorded; ++i) {
    LedgerEntry* entry = &ledger.databases[i];
    const fs::path dump = dump_in_set(set_dir, entry->database);
    LedgerEntry& e = *entry;
    const auto database = decoded(e.database);
    if (!database || e.created || e.state == DumpState::Kept || (e.state == DumpState::Loaded && !roll_back_loaded)) {
      continue;
    }
    // A DROP whose client died may still run in the server: it is ended
    // before the name is looked at, and what it left is taken as dropped.
    std::optional<bool> ended = false;
    if (e.state == DumpState::Dropping) ended = host.end_running_drop(*database);
    if (!ended) {
      out.unanswered.push_back(e.database);
      continue;
    }
    const std::optional<bool> exists = host.database_exists(*database);
    if (exists && !limit) limit = host.statement_limit();
    if (!exists || !limit) {
      out.unanswered.push_back(e.database);
      continue;
    }
    if (e.state == DumpState::Dropping && *exists && !*ended) {
      // The DROP never ran: the database holds what the dump holds.
      retire_dump(dump);
      back.push_back(e.database);
      continue;
    }
    if (e.state == DumpState::Dropped && *exists) {
      // The daemon loaded nothing into the name after its DROP: the
      // database there now is someone else's (the tenant's, made again
      // while the daemon was down). It stays as it is; the dump is kept.
      e.state = DumpState::Kept;
      out.reload_failed.push_back(e.database);
      continue;
    }
    if (*exists && !(e.state == DumpState::Dropping && *ended)) {
      // Loading, Reloading, or Loaded under an abandoned swap: the name
      // holds the daemon's own load only when the database bears the
      // load's mark. One without it was made by the tenant after the DROP
      // (while the daemon was down): it stays as it is, and the dump is
      // kept beside it for an operator.
      const std::optional<bool> ours = bears_load_mark(host, e, *database);
      if (!ours) {
        out.unanswered.push_back(e.database);
        continue;
      }
      if (!*ours) {
        e.state = DumpState::Kept;
        out.left_alone.push_back(e.database);
        continue;
      }
    }
    const auto longest = dump_completed(dump) ? longest_statement(dump) : std::nullopt;
    if (!longest || !statement_fits(*longest, *limit)) {
      // No load would ever take it back whole: nothing is dropped for it,
      // and it is kept, never tried again.
      e.state = DumpState::Kept;
      out.reload_failed.push_back(e.database);
      continue;
    }
    // From here until the dump is back, what the name holds is the
    // daemon's own (half-loaded, or the backup's content of a restore that
    // never reached its swap): it goes, and the dump goes back whole. The
    // tenant could write into it since the restore: its rows are kept in
    // the set first. What a DROP of the restore's own left (ended above)
    // is the tenant's earlier database, the dump's content, and no client
    // could write into it while the DROP waited.
    const bool half_dropped = e.state == DumpState::Dropping && *ended;
    std::optional<fs::path> kept = fs::path();
    if (*exists && !half_dropped) kept = keep_before_drop(host, set_dir, ledger, *database);
    LedgerEntry& f = ledger.databases[i];  // the keeping may have moved the entries
    if (kept && !kept->empty()) out.kept_before_drop.emplace_back(f.database, kept->string());
    const auto failed_try = [&] {
      if (spend_try(f)) {
        // Given up: whatever the name holds stays as it is, and the dump
        // stays for an operator.
        f.state = DumpState::Kept;
        out.given_up.push_back(f.database);
      } else {
        out.unanswered.push_back(f.database);
      }
    };
    if (!kept) {
      failed_try();
      continue;
    }
    const std::string mark_before = f.mark;
    f.state = DumpState::Reloading;
    if (f.mark.empty()) f.mark = new_load_mark();
    if (!write_ledger(set_dir, ledger)) {
      out.unanswered.push_back(f.database);
      continue;
    }
    if (*exists) {
      std::optional<bool> gone;
      if (half_dropped) {
        gone = static_cast<bool>(host.drop_database(*database)) ? std::optional<bool>(true) : std::nullopt;
      } else {
        gone = host.drop_marked_database(*database, mark_before);
      }
      if (!gone) {
        failed_try();
        continue;
      }
      if (!*gone) {
        // No longer the daemon's own load: made again by another client
        // since the mark was read. It stays; the dump is kept beside it.
        f.state = DumpState::Kept;
        out.left_alone.push_back(f.database);
        continue;
      }
    }
    const auto loaded = host.load_dump(*database, dump, f.mark);
    if (loaded) {
      retire_dump(dump);
      back.push_back(f.database);
      out.reloaded.push_back(f.database);
      continue;
    }
    if (!load_refusal_is_final(loaded.error())) {
      // The load ended for a passing reason (a tenant's lock held past the
      // wait, a statement's time, a lost session, a server gone away): the
      // reload stays due, and the next round drops what this one made;
      // one that fails so on every try is given up.
      failed_try();
      continue;
    }
    // The server refused the dump's own content: what the failed load made
    // (the name was empty before it, and it bears the load's mark) goes,
    // the dump is kept, and no later round tries it again.
    if (host.database_exists(*database).value_or(true)) (void)host.drop_marked_database(*database, f.mark);
    f.state = DumpState::Kept;
    out.reload_failed.push_back(f.database);
  }
  std::erase_if(ledger.databases, [&](const LedgerEntry& e) {
    return std::find(back.begin(), back.end(), e.database) != back.end();
  });
  store_ledger(set_dir, ledger);
  out.removed = ledger.databases.empty();
  out.reload_due = reload_due(ledger);
  out.only_copy = holds_only_copy(ledger);
  return out;
}

AccountSettling lock_and_settle_set_or_defer(const BackupHost& host, const fs::path& set_dir,
                                             const fs::path& restore_root, bool id_held, bool reload_now) {
  auto seen = read_ledger(set_dir);
  if (!seen) return {};
  auto account = core::validation::AccountName::parse(seen->account);
  if (!account) return {AccountSettling::Kind::Foreign, {}};
  auto ids = host.account_identity(*account);
  if (!ids || ids->uid != seen->uid) return {AccountSettling::Kind::Foreign, {}};
  auto lock = accounts::take_account_lock(*account);
  std::optional<BackupIdClaim> claim;
  if (auto id = core::validation::BackupId::parse(set_dir.filename().string()); id && lock && !id_held) {
    claim = claim_backup_id(*id);
    if (!claim) lock.reset();
  }
  if (!lock) return {AccountSettling::Kind::Busy, {}};
  // What was read before the lock may be stale: a restore of the account
  // could have settled or replaced the set meanwhile.
  auto ledger = read_ledger(set_dir);
  if (!ledger || ledger->uid != seen->uid || ledger->account != seen->account) return {};
  if (!reload_now && reload_due(*ledger)) return {AccountSettling::Kind::Deferred, {}};
  return {AccountSettling::Kind::Settled, settle_set_lock_held(host, set_dir, std::move(*ledger), restore_root)};
}

}  // namespace qorin::ops::backup
