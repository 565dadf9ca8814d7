// Run once at start-up, before anything is served: settles every restore
// whose home swap the daemon's death interrupted (by its marker and what
// exists at the three paths of the swap; only for the uid the marker was
// written for), then reaps the backup scratch tree down to the rollback
// sets of killed restores (rollback_set.hpp). A set with a ledger is settled
// for its own uid: duplicates retired, reloads due tried (a reload the
// database server cannot take yet stays due, is warned about at every start
// and retried by the running daemon), databases that a restore which never
// reached its swap created dropped again, only copies kept however many there
// are (an account with too many is warned about). Sets of an earlier agent,
// without a ledger, keep the age retention: the newest four remain.
// Never fails: every problem is logged and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "distro/distro.hpp"
#include "ops/backup/backup_host.hpp"
#include "ops/backup/rollback_set.hpp"

namespace qorin::ops::backup {

struct RecoveryReport {
  std::uint32_t swaps_completed = 0;
  std::uint32_t swaps_rolled_back = 0;
  std::uint32_t swaps_already_done = 0;
  std::uint32_t swaps_abandoned = 0;
  std::uint32_t refused = 0;
  std::uint32_t unmarked_left = 0;
  std::uint32_t rollback_sets_kept = 0;
  std::uint32_t scratch_entries_removed = 0;
  std::uint32_t databases_reloaded = 0;
  std::uint32_t reloads_pending = 0;  // sets whose reload is still due

  bool operator==(const RecoveryReport&) const = default;
};

// The places the recovery works on: the agent's own, or a test's.
struct RecoveryPlaces {
  std::filesystem::path home_root = "/home";
  std::filesystem::path restore_root = "/home/.qorin-restore";
  std::filesystem::path scratch_root = "/var/lib/qorin-scratch";
};

// The events, numbered as the operators' documentation numbers them (1 to
// 33); each is also logged with its level, text and fields.
struct RecoveryEvent {
  int number = 0;
  std::string subject;  // the account, or the path the event names first

  bool operator==(const RecoveryEvent&) const = default;
};

// How many pre-restore dump sets of an earlier agent (without a ledger)
// the reaping keeps.
inline constexpr std::size_t kRollbackSetsKept = 4;

// What the start-up takes out of the way rather than removing before it
// serves (a parked home, an abandoned staging tree: minutes for a large
// one) is renamed in the restore staging root to its name with this
// suffix. Only root makes entries there, so whatever ends with it is the
// agent's to remove.
inline constexpr std::string_view kDiscarded = ".discarded";
bool is_discarded(std::string_view name);
// Renames the tree at `path` to its discarded name (a discarded tree of
// that name already there is removed first); removes it at once when it
// cannot be renamed.
void discard_tree(const std::filesystem::path& path);
// Removes every discarded tree in `restore_root` (a root-only directory):
// the running daemon's work once it serves. What cannot be removed is
// logged and left for the next time.
void remove_discarded_trees(const std::filesystem::path& restore_root);

// The daemon's start-up, before it serves: nothing here waits for the
// database server (a tenant's open transaction would hold every account's
// panel work until it commits). Every reload due is left pending for the
// running daemon's retry (reload_retry.hpp), which starts once serving does.
RecoveryReport recover_restores(const distro::DistroAdapter& adapter);

// The same on `places`; every event is also appended to `events` when given.
// Databases are reloaded only when a `host` is given and `reload_now`;
// without it a set with a reload due is counted and logged as pending.
RecoveryReport recover_in(const RecoveryPlaces& places, std::vector<RecoveryEvent>* events = nullptr,
                          const BackupHost* host = nullptr, bool reload_now = true);

// Tries the reloads due in one set, for the uid it names and under its
// account's lock: how many databases were loaded back, and whether a reload
// of it is left due (the account was busy, or the server did not answer).
struct SetRetry {
  std::uint32_t reloaded = 0;
  bool still_due = false;
};
SetRetry lock_and_retry_set_reloads(const BackupHost& host, const FoundSet& set, const RecoveryPlaces& places,
                                    std::vector<RecoveryEvent>* events = nullptr);

// The running daemon's retry: tries every reload still due, each for the
// uid its set names and under its account's lock (a set whose account is
// busy waits for the next round). Gives how many databases were loaded
// back; `still_due` tells whether any reload is left.
std::uint32_t retry_pending_reloads(const BackupHost& host, const RecoveryPlaces& places = {},
                                    std::vector<RecoveryEvent>* events = nullptr, bool* still_due = nullptr);

}  // namespace qorin::ops::backup
