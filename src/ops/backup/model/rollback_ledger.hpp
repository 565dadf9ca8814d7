// What a restore records beside its pre-restore dumps ("ledger.json" in the
// set's directory, next to "rollback"): whose databases they are (the
// account's name and its user id, so that nothing is ever done for a later
// account of the same name) and, per database, how far the restore got with
// it. Whether a dump is the only copy of content no database holds is read
// from here, never guessed from what the server or the files look like.
//
// A database's steps, in their order; each is recorded (and synced) before
// the step it names is taken, but Loaded, recorded once its load is done:
//   Dumping   the pre-restore dump is being written; the database untouched
//   Dumped    the dump is complete and durable; the database still untouched
//   Dropping  the DROP is about to run (it may or may not have)
//   Dropped   the DROP ran: the database is gone, and the daemon has loaded
//             nothing into that name since
//   Loading   the backup's dump is being loaded: what the name holds is the
//             daemon's own half-done work
//   Loaded    the backup's dump is loaded: the pre-restore dump is the only
//             copy of content no database holds
//   Reloading the pre-restore dump is going back (a rollback or a reload):
//             what the name holds is the daemon's own, to be replaced
//   Kept      the dump could not go back (the server refused its content
//             for good, someone else's database holds the name, or its
//             reload failed on every try): it is the only copy of content no
//             database holds, kept for an operator and never tried again.
//             What settling a set drops to load a database back is dumped
//             first and recorded Kept under a name of its own
//             ("<database>.dropped-<t>", rollback_set.hpp keep_before_drop)
// Dumping and Dumped are duplicates of a database that still holds their
// content (retired at once). Dropping is a duplicate when the database
// exists once no DROP of it runs any more, else a reload is due. Dropped
// with the database missing, Loading and Reloading are reloads due; a
// database present at Dropped was made by someone else since, and is kept.
// Loaded is a reload due too while the ledger says the home swap is still
// pending and no marker of the restore is left: the restore never reached
// its swap, and its databases go back with its home.
//
// A database that did not exist before the restore has no dump: its entry
// is marked `created` and recorded Loading before the restore's load and
// Loaded after it. Until the home is swapped in, such a database goes back
// to not existing with the home (dropped). A database whose name the ledger
// does not record as the restore's own load is never dropped for it: made
// while the daemon was down, it is the tenant's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorin::ops::backup {

enum class DumpState : std::uint8_t { Dumping, Dumped, Dropping, Dropped, Loaded, Kept, Loading, Reloading };

std::string_view dump_state_name(DumpState state);
std::optional<DumpState> dump_state_named(std::string_view name);

struct LedgerEntry {
  std::string database;
  DumpState state = DumpState::Dumping;
  // The database did not exist before the restore, which created it (no
  // dump). Absent (false, it existed) in ledgers of earlier agents, whose
  // created databases are therefore kept.
  bool created = false;
  // What the daemon's loads of this name mark their database with (its
  // comment, made with the database by the load itself), recorded before
  // the first load: a database present at Loading, Reloading or an
  // abandoned swap's Loaded is the daemon's own only when it bears this
  // mark. Empty in ledgers of earlier agents, whose databases can then not
  // be told apart from the tenant's, and are left as they are.
  std::string mark = {};
  // Tries of its reload that failed for a reason that passes (a statement
  // past its time, a full disk): a reload that fails the same way on every
  // try is given up after a bounded number of them, its dump Kept.
  std::uint32_t tries = 0;

  bool operator==(const LedgerEntry&) const = default;
};

struct RollbackLedger {
  // Always 1 when written; nothing else is accepted when read.
  std::uint32_t version = 1;
  std::string account;
  std::uint32_t uid = 0;
  std::vector<LedgerEntry> databases;
  // Written true before the restore touches a database, false once its home
  // is swapped in (by the restore, or by the start-up that completes the
  // swap). Absent (false) in ledgers of earlier agents.
  bool swap_pending = false;

  LedgerEntry* find(std::string_view database) {
    for (LedgerEntry& e : databases) {
      if (e.database == database) return &e;
    }
    return nullptr;
  }

  bool operator==(const RollbackLedger&) const = default;
};

}  // namespace qorin::ops::backup
