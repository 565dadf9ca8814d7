// Settling one rollback set: what the start-up and the running daemon's
// retry both do with a set whose ledger names its account, and what a
// restore does with its account's sets before it starts (it holds the
// account's lock already). The rules are the ledger's (model/
// rollback_ledger.hpp, rollback_set.hpp): every action follows what was
// recorded before each step of the daemon's own, never what the server or
// the files look like now.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ops/backup/backup_host.hpp"
#include "ops/backup/model/rollback_ledger.hpp"

namespace qorin::ops::backup {

// What settling one set with the database server did.
struct Settlement {
  std::vector<std::string> reloaded;       // loaded back from their dumps, dumps retired
  std::vector<std::string> reload_failed;  // refused, or the name is someone else's: kept, never tried again
  std::vector<std::string> dropped;        // created by a restore that never swapped: dropped again
  std::vector<std::string> left_alone;     // present without the load's mark (the tenant's): kept as they are,
                                           // their dumps (if any) Kept
  std::vector<std::string> unanswered;     // the server could not say, or a load failed for a passing reason: still due
  // Databases dropped to be loaded back (or to undo their creation) whose
  // rows, the tenant's writes since the restore included, were dumped
  // first: the database and the kept dump's path.
  std::vector<std::pair<std::string, std::string>> kept_before_drop;
  // Reloads that failed for a passing reason on kReloadTries tries: given
  // up, the database left as it is and its dump (if any) Kept.
  std::vector<std::string> given_up;
  bool reload_due = false;                 // some reload is still due
  bool only_copy = false;                  // some dump is an only copy (kept)
  bool removed = false;                    // nothing was left: the set is gone
};

// Retires duplicates, then tries every reload due, acting on what the
// ledger records of the daemon's own steps, never on what the name holds:
// a DROP of a Dropping entry still running in the server is ended first and
// the entry taken as dropped; else Dropping with the database present was
// never dropped (retired); Dropped
// with it present is someone else's database made since (kept as it is,
// the dump Kept); Dropping or Dropped with it missing, Loading, Reloading,
// and Loaded of a restore whose swap was abandoned (swap_abandoned) get
// their dump loaded back (Reloading recorded first, what the name holds
// dropped) and the dump retired; but a database present at one of these
// that does not bear the entry's load mark is the tenant's, made after the
// DROP: it is left as it is, and the dump Kept (left_alone). A database the restore created (Loading,
// or Loaded while the swap is abandoned) is dropped (undo_creation) when
// missing or marked by its load; unmarked, it is left alone and forgotten
// (left_alone). A dump with a statement over the server's
// limit is never loaded, and a load the server refuses for its content
// (load_refusal.hpp) is not tried again: either is Kept, and what the failed
// load made is dropped. A server that does not answer, or a load that failed
// for a passing reason (a lock wait, a statement's time, a killed session),
// leaves the reload due, and counts a try: after kReloadTries such tries the
// reload is given up (given_up), the database left as it is and the dump
// Kept. Whatever the daemon drops here could hold the tenant's writes since
// the restore (it was reachable while the daemon was down or before a
// reload): it is dumped into the set first and kept (kept_before_drop),
// and dropped only while it still bears the load's mark, checked in the
// DROP's own session.
Settlement settle_set_lock_held(const BackupHost& host, const std::filesystem::path& set_dir,
                                RollbackLedger ledger,
                                const std::filesystem::path& restore_root = "/home/.qorin-restore");

// How settling a set for the account its ledger names went.
struct AccountSettling {
  enum class Kind {
    Settled,  // settled under the account's lock: see `settlement`
    Foreign,  // the name has no account of the ledger's uid now: nothing done
    Busy,     // the account or the set's id is held by a running operation
    Gone,     // no ledger to act on (the set was settled or changed meanwhile)
    Deferred, // a reload is due and was left for later (`reload_now` false)
  };
  Kind kind = Kind::Gone;
  Settlement settlement;
};

// Settles the set at `set_dir` for the account its ledger names, only when
// that account has the ledger's uid: under the account's lock and the
// set's backup id (when the set is named by one; `id_held`: the caller
// holds it already), with the ledger read again under them. Without
// `reload_now` a set with a reload due is left as it is (Deferred): only a
// set that needs nothing of the database server is settled.
AccountSettling lock_and_settle_set_or_defer(const BackupHost& host, const std::filesystem::path& set_dir,
                                             const std::filesystem::path& restore_root, bool id_held = false,
                                             bool reload_now = true);

}  // namespace qorin::ops::backup
