// Rollback sets: what a restore keeps of databases' earlier contents. A set
// is a backup id's scratch directory ("<root>/backup/<id>", or one moved
// aside as "<id>.kept-<t>") holding "rollback/<database>.sql" dumps and the
// ledger (model/rollback_ledger.hpp) that says, per dump, whether it is a
// duplicate, a reload still due, or the only copy of content no database
// holds. A set keeps what its reload needs (account, uid, databases, their
// states) until every dump in it is reloaded or retired:
//
// - duplicates (the database was never dropped, or the dump is partial) are
//   retired as soon as anyone looks at the set, from the ledger alone;
// - a reload due is tried whenever the database server answers (at start-up,
//   by the running daemon's retry, before a restore of the same account);
// - only copies are never removed automatically.
//
// Everything is done for the uid the ledger names, never for a later account
// of the same name. Sets without a ledger come from an earlier agent: what
// they hold cannot be established, so they are neither reloaded nor counted
// as only copies, and the start-up's age retention applies to them alone.
//
// Callers hold the account's operation lock while they settle its sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/rollback_ledger.hpp"

namespace qorin::ops::backup {

inline constexpr const char* kLedgerName = "ledger.json";

// How many sets holding only copies one account may have before its
// restores are refused (its sets are never removed for it).
inline constexpr std::size_t kOnlyCopySetsLimit = 4;

// How many tries of one reload may fail for a reason that passes before it
// is given up and its dump kept for an operator.
inline constexpr std::uint32_t kReloadTries = 8;

// The pre-restore dump of `database` in the set at `set_dir`.
std::filesystem::path dump_in_set(const std::filesystem::path& set_dir, const std::string& database);

// Renames `scratch` to `scratch`.kept-<t> when its rollback directory holds
// entries, t being the first of now_unix, now_unix + 1, ... that names
// nothing yet (an earlier set is never replaced). False only when there was such a set and it could not be
// moved (the caller must then not clear the scratch directory).
bool set_aside_rollback_set(const std::filesystem::path& scratch, std::int64_t now_unix);

// A new mark for a database's load ("qorin-load-" and 32 hexadecimal
// digits): recorded in its ledger entry before the load, which makes the
// database bearing it.
std::string new_load_mark();

// Whether a database present under a name the ledger records is the
// daemon's own load (it bears the entry's mark): true or false, nothing
// when the server did not say. An entry without a mark (an earlier agent's)
// is never the daemon's own by this test.
std::optional<bool> bears_load_mark(const BackupHost& host, const LedgerEntry& entry,
                                    const core::validation::DatabaseName& database);

// Whether a dump file ends with the dump client's closing comment: only a
// dump that ran to its end is ever loaded back on its own.
bool dump_completed(const std::filesystem::path& dump);

// Removes a dump that is no longer the only copy of its database's earlier
// contents (the database holds them again, or never lost them).
void retire_dump(const std::filesystem::path& dump);

// The ledger of the set at `set_dir`, written as a synced temporary file
// renamed over "ledger.json" (and the directory synced). False on failure.
bool write_ledger(const std::filesystem::path& set_dir, const RollbackLedger& ledger);
// Writes the ledger, or removes the set when it names nothing any more.
void store_ledger(const std::filesystem::path& set_dir, const RollbackLedger& ledger);
// Nothing when absent or unreadable.
std::optional<RollbackLedger> read_ledger(const std::filesystem::path& set_dir);

// A reload is due for some database of the set (Dropping, Dropped,
// Loading, Reloading, or Loaded while its home swap is pending).
bool reload_due(const RollbackLedger& ledger);
// A reload due that settling the set can act on now: reload_due, less the
// Loaded entries of a restore whose marker is still in `restore_root` (the
// start-up settles that marker, or it waits for an operator; until then
// settling would take the account's lock only to leave them as they are).
bool reload_actionable(const std::filesystem::path& set_dir, const RollbackLedger& ledger,
                       const std::filesystem::path& restore_root);
// Some dump of the set is the only copy of content no database holds
// (Loaded once the home is swapped in, or Kept).
bool holds_only_copy(const RollbackLedger& ledger);

// Whether the set's restore will never reach its home swap: its ledger says
// the swap is pending and no marker of that restore is left in
// `restore_root` (one that is left is the start-up's to settle first).
bool swap_abandoned(const std::filesystem::path& set_dir, const RollbackLedger& ledger,
                    const std::filesystem::path& restore_root);

// Keeps a copy of a database the daemon is about to drop while settling a
// set (its own load, which the tenant could reach and write into since):
// dumps it into the set's rollback directory as "<database>.dropped-<t>.sql"
// (t the first free second from now_unix) and records that as a Kept entry
// of the ledger, so that it stays for an operator like every only copy. A
// dump without a single row is removed instead: it holds nothing a write
// made. Gives the kept dump's path (empty when nothing needed keeping), or
// nothing when it could not be dumped and recorded: nothing may be dropped
// then.
std::optional<std::filesystem::path> keep_before_drop(const BackupHost& host, const std::filesystem::path& set_dir,
                                                      RollbackLedger& ledger,
                                                      const core::validation::DatabaseName& database);

// Undoes a restore's creation of `database`, which the ledger records as
// created by it (it did not exist before): the name goes back to not
// existing, in the restore's own rollback and at a later start alike. It is
// dropped, then forgotten by the ledger, which is rewritten. False when the
// server did not drop it: the entry stays, and the drop is still due.
bool undo_creation(const BackupHost& host, const std::filesystem::path& set_dir, RollbackLedger& ledger,
                   const core::validation::DatabaseName& database);

// Records in the set's ledger, when it is of `uid`, that its restore's
// home is swapped in: its Loaded databases stay as they are. False only
// when a ledger that needed it could not be written: until it is, the
// marker is what says the swap is done, and must stay.
bool record_swap_done(const std::filesystem::path& set_dir, std::uint32_t uid);

// Retires what the ledger alone shows to be duplicates (Dumping, Dumped)
// and forgets entries whose dump is gone, and databases the restore created
// once its home is swapped in (they hold what the restore brought, and
// nothing was kept of them); rewrites the ledger, and removes
// the whole set when nothing is left. Gives the ledger as it now stands.
RollbackLedger retire_duplicates(const std::filesystem::path& set_dir, RollbackLedger ledger);

// A set found under "<scratch_root>/backup".
struct FoundSet {
  std::filesystem::path dir;
  std::optional<RollbackLedger> ledger;  // nothing: an earlier agent's set
};

// Every entry of "<scratch_root>/backup" that is a directory holding a
// ledger or a non-empty "rollback" directory.
std::vector<FoundSet> find_sets(const std::filesystem::path& scratch_root);

// Settles, for the account `account` of user id `uid`, every set of that
// uid (a set whose id is claimed by a running operation is passed over).
// Gives the sets still awaiting a reload and those holding only copies.
struct AccountSets {
  std::vector<std::filesystem::path> reload_due;
  std::vector<std::filesystem::path> only_copies;
  std::uint32_t reloaded = 0;
};
AccountSets settle_account_sets_lock_held(const BackupHost& host, const std::filesystem::path& scratch_root,
                                          const core::validation::AccountName& account, std::uint32_t uid,
                                          const std::filesystem::path& restore_root = "/home/.qorin-restore");

// The sets of user id `uid` awaiting a reload, read from their ledgers
// alone (nothing is run).
std::vector<std::filesystem::path> sets_awaiting_reload(const std::filesystem::path& scratch_root,
                                                        std::uint32_t uid);

// Whether a set under `scratch_root` still counts `database` as its
// restore's own: a reload of it is due (its entry is Dropping, Dropped,
// Loading or Reloading, or Loaded while its home swap is pending). A
// creation of that name is refused meanwhile (ops/db create_database).
bool restore_owns_database(const std::string& database,
                           const std::filesystem::path& scratch_root = "/var/lib/qorin-scratch");

// The sets of the account of this name that await a reload, as the
// account's present uid owns them (an account that does not exist has none).
std::vector<std::filesystem::path> reloads_awaiting(const BackupHost& host,
                                                    const core::validation::AccountName& account,
                                                    const std::filesystem::path& scratch_root = "/var/lib/qorin-scratch");

// Removes what restores kept for an account that is being deleted: every
// set whose ledger names `uid`, and the markers, staging trees and parked
// homes named for `account` in the restore staging root that belong to
// `uid`. Its backups stay. Never fails; what cannot be removed stays.
void forget_account_restores(const core::validation::AccountName& account, std::uint32_t uid,
                             const std::filesystem::path& scratch_root = "/var/lib/qorin-scratch",
                             const std::filesystem::path& restore_root = "/home/.qorin-restore");

}  // namespace qorin::ops::backup
