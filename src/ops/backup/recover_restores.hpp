// Run once at start-up, before anything is served: settles every restore
// whose home swap the daemon's death interrupted (by its marker and what
// exists at the three paths of the swap), then reaps the backup scratch
// tree, keeping only the pre-restore dump sets of killed restores (the only
// copy of those databases' earlier contents), the newest four of them. A
// restore removes each dump whose database it rolled back, so a set whose
// every database was rolled back is empty and reaped before any set that
// holds an only copy is counted.
// A database such a restore dropped and had not loaded yet is missing:
// when the account still exists, its pre-restore dump is loaded back and
// then removed, as a rollback does; a database the restore created is left
// as the restore left it.
// Never fails: every problem is logged and counted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/backup/backup_host.hpp"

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

  bool operator==(const RecoveryReport&) const = default;
};

// The places the recovery works on: the agent's own, or a test's.
struct RecoveryPlaces {
  std::filesystem::path home_root = "/home";
  std::filesystem::path restore_root = "/home/.qorin-restore";
  std::filesystem::path scratch_root = "/var/lib/qorin-scratch";
};

// The events, numbered as the operators' documentation numbers them (1 to
// 24); each is also logged with its level, text and fields.
struct RecoveryEvent {
  int number = 0;
  std::string subject;  // the account, or the path the event names first

  bool operator==(const RecoveryEvent&) const = default;
};

// How many pre-restore dump sets the reaping keeps.
inline constexpr std::size_t kRollbackSetsKept = 4;

// Databases are reloaded with the adapter's clients.
RecoveryReport recover_restores(const distro::DistroAdapter& adapter);

// The same on `places`; every event is also appended to `events` when given.
// Databases are reloaded only when a `host` is given.
RecoveryReport recover_in(const RecoveryPlaces& places, std::vector<RecoveryEvent>* events = nullptr,
                          const BackupHost* host = nullptr);

}  // namespace qorin::ops::backup
