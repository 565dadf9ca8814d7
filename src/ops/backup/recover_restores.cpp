#include "ops/backup/recover_restores.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "core/priv/account_child.hpp"
#include "core/priv/uid_processes.hpp"
#include "core/process/host_data.hpp"
#include "core/text/utf8.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/model/swap_state.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/backup/regular_file.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/remove_tree.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/backup/settle_set.hpp"
#include "ops/backup/step_hook.hpp"

namespace qorin::ops::backup {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecoveryTarget = "qorin_ops::backup::recover_restores";

void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

struct Recorder {
  std::vector<RecoveryEvent>* events;
  void operator()(int number, log::Level level, std::string_view message, std::string subject,
                  std::initializer_list<log::Field> fields) const {
    log::emit(level, kRecoveryTarget, message, fields);
    if (events != nullptr) events->push_back({number, std::move(subject)});
  }
};

bool root_alone(const fs::path& root, bool* queried = nullptr) {
  struct stat st {};
  const bool ok = ::lstat(root.c_str(), &st) == 0;
  if (queried != nullptr) *queried = ok;
  return ok && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

// Entry names of a directory in listing order; nothing when it cannot be
// listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool is_present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The agent's worker uid, which owns a staging tree while tar unpacks
// into it and until root hands it over; nothing when no ids are reserved.
std::optional<std::uint32_t> worker_uid() {
  const auto& reserved = core::privs::child_settings().reserved;
  if (!reserved) return std::nullopt;
  return reserved->worker_uid;
}

}  // namespace

bool is_discarded(std::string_view name) { return name.size() > kDiscarded.size() && name.ends_with(kDiscarded); }

void discard_tree(const fs::path& path) {
  fs::path discarded = path;
  discarded += std::string(kDiscarded);
  // An earlier discard of the same name not removed yet goes first.
  if (is_present(discarded)) remove_tree(discarded);
  if (!durable_rename(path, discarded)) remove_tree(path);
}

void remove_discarded_trees(const fs::path& restore_root) {
  if (!root_alone(restore_root)) return;
  auto names = list_names(restore_root);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_discarded(name)) continue;
    const fs::path entry = restore_root / name;
    if (!remove_tree(entry)) {
      log::warn(kRecoveryTarget, "a discarded restore tree could not be removed; it is tried again at the next start",
                {{"path", entry.string()}});
    }
  }
  sync_directory(restore_root);
}

// Applies the marker's owner, group and mode to the home; the mode even
// when the owner could not be set.
bool reown(const RestoreMarker& marker, const fs::path& home) {
  const bool owned = ::chown(home.c_str(), marker.owner_uid, marker.home_gid) == 0;
  const bool moded = ::chmod(home.c_str(), marker.home_mode) == 0;
  return owned && moded;
}

// Removes a directory with its content (a link to one: the link), or the
// entry itself.
void remove_entry(const fs::path& path, RecoveryReport& report, const Recorder& record) {
  if (!remove_tree(path)) {
    record(20, log::Level::Warn, "a bulk scratch entry could not be removed at startup", path.string(),
           {{"path", path.string()}});
    return;
  }
  bump(report.scratch_entries_removed);
}

namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

void handle_marker(const RecoveryPlaces& places, const fs::path& marker_path, RecoveryReport& report,
                   const Recorder& record, const BackupHost* host) {
  auto marker = read_restore_marker(marker_path);
  if (!marker) {
    record(4, log::Level::Error,
           "a restore marker could not be read or is of an unknown version; nothing was reconciled from it",
           marker_path.string(), {{"path", marker_path.string()}});
    bump(report.refused);
    return;
  }
  auto account = core::validation::AccountName::parse(marker->account);
  auto id = core::validation::BackupId::parse(marker->backup_id);
  if (!account || !id) {
    record(5, log::Level::Error,
           "a restore marker names an account or a backup this agent would never have written; nothing was "
           "reconciled from it",
           marker_path.string(), {{"path", marker_path.string()}});
    bump(report.refused);
    return;
  }
  const std::string name = account->str();
  auto lock = accounts::take_account_lock(*account);
  if (lock && host != nullptr) {
    // The marker's trees are the account's that wrote it: an account of the
    // same name made since (another uid) must never get them as its home.
    auto ids = host->account_identity(*account);
    if (!ids || ids->uid != marker->owner_uid) {
      record(25, log::Level::Error,
             "a restore marker names an account that no longer exists under the user id it was written for; "
             "NOTHING was touched, including the marker",
             name, {{"account", name}, {"owner_uid", std::to_string(marker->owner_uid)}});
      bump(report.refused);
      return;
    }
  }
  if (!lock) {
    record(6, log::Level::Warn, "an interrupted restore was not reconciled: the account's backup lock is held",
           name, {{"account", name}});
    bump(report.refused);
    return;
  }
  const fs::path home = places.home_root / name;
  const fs::path previous = places.restore_root / (name + ".previous." + id->str());
  const fs::path staging = places.restore_root / (name + "." + id->str());
  const std::string parked = previous.string();

  const auto drop_marker = [&] {
    remove_restore_marker(marker_path);
    detail::reach(testing::Step::RecoveryMarkerRemoved, marker_path.native());
  };
  const SwapState::Kind state = SwapState::classify(home, previous, staging);
  // The restored home is in place: its databases stay as they are. Recorded
  // before the marker goes, which is what says so until then: a marker
  // removed without the record would have the next start roll the
  // databases back under the restored home.
  const auto swap_done = [&] {
    if (record_swap_done(places.scratch_root / "backup" / id->str(), marker->owner_uid)) {
      drop_marker();
      return;
    }
    record(30, log::Level::Error,
           "an interrupted restore's home is in place but that its databases stay could not be recorded; the "
           "marker was kept and the next start records it",
           name, {{"account", name}});
  };
  // A restore of an account whose home was gone moves its staged tree to
  // the home path in one rename and parks nothing.
  if (marker->home_was_absent && state == SwapState::StagingOnly) {
    if (durable_rename(staging, home)) {
      const bool owned = reown(*marker, home);
      swap_done();
      bump(report.swaps_completed);
      record(21, log::Level::Warn,
             "a restore of an account that had no home was completed at startup; the account has its restored "
             "home",
             name, {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
    } else {
      bump(report.refused);
      record(22, log::Level::Error,
             "a restore of an account that had no home could not be completed; its staged home is at the path "
             "named here and needs an operator",
             name, {{"account", name}, {"staged", staging.string()}});
    }
    return;
  }
  if (marker->home_was_absent && state == SwapState::Finished) {
    // The home there is the staged tree this restore moved in; it may not
    // have its owner and mode yet.
    const bool owned = reown(*marker, home);
    swap_done();
    bump(report.swaps_completed);
    record(11, log::Level::Warn, "an interrupted restore was finished: the home was already in place", name,
           {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
    return;
  }
  switch (state) {
    // Where the home stays the old one, the marker goes before anything
    // else: a kill after it leaves an unmarked staging tree (removed at the
    // next start) and the databases rolled back, where one before it would
    // leave a marker beside a home alone, which reads as a finished swap.
    case SwapState::HomeNotMoved:
      drop_marker();
      discard_tree(staging);
      bump(report.swaps_abandoned);
      record(7, log::Level::Warn, "an interrupted restore had not moved the home; its staging tree was removed",
             name, {{"account", name}});
      break;
    case SwapState::BetweenRenames:
    case SwapState::StagingOnly:
      if (durable_rename(staging, home)) {
        const bool owned = reown(*marker, home);
        // Removed once the daemon serves: a large home takes minutes.
        if (is_present(previous)) discard_tree(previous);
        swap_done();
        bump(report.swaps_completed);
        record(8, log::Level::Warn,
               "a restore interrupted between its two renames was completed at startup; the account has its "
               "restored home",
               name, {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
      } else if (durable_rename(previous, home)) {
        const bool owned = reown(*marker, home);
        drop_marker();
        discard_tree(staging);
        bump(report.swaps_rolled_back);
        record(9, log::Level::Error,
               "a restore interrupted between its two renames could not be completed; the account's PREVIOUS "
               "home was put back and the restore must be retried",
               name, {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
      } else {
        bump(report.refused);
        record(10, log::Level::Error,
               "a restore interrupted between its two renames could not be completed OR reversed; the "
               "account's home is parked at the path named here and needs an operator",
               name, {{"account", name}, {"parked", parked}});
      }
      break;
    case SwapState::SwappedPreviousParked: {
      const bool owned = reown(*marker, home);
      discard_tree(previous);
      swap_done();
      bump(report.swaps_completed);
      record(11, log::Level::Warn, "an interrupted restore was finished: the home was already in place", name,
             {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
      break;
    }
    case SwapState::Finished:
      swap_done();
      bump(report.swaps_already_done);
      break;
    case SwapState::UnexpectedHome:
      drop_marker();
      discard_tree(staging);
      bump(report.refused);
      record(12, log::Level::Error,
             "an interrupted restore found a home that this agent did not put back; the live home was NOT "
             "touched and the previous home is still parked at the path named here",
             name, {{"account", name}, {"parked", parked}});
      break;
    case SwapState::NothingLeft:
      drop_marker();
      bump(report.refused);
      record(13, log::Level::Error,
             "an interrupted restore left neither a home nor a parked copy of one; this account has no home "
             "directory and the agent has nothing to put back",
             name, {{"account", name}});
      break;
    case SwapState::NoReplacement:
      if (durable_rename(previous, home)) {
        const bool owned = reown(*marker, home);
        drop_marker();
        bump(report.swaps_rolled_back);
        record(14, log::Level::Error,
               "an interrupted restore left no replacement home; the account's PREVIOUS home was put back and "
               "the restore must be retried",
               name, {{"account", name}, {"ownership_reapplied", bool_text(owned)}});
      } else {
        bump(report.refused);
        record(15, log::Level::Error,
               "an interrupted restore's parked home could not be put back; it is at the path named here and "
               "needs an operator",
               name, {{"account", name}, {"parked", parked}});
      }
      break;
    case SwapState::NotADirectory:
      bump(report.refused);
      record(16, log::Level::Error,
             "an interrupted restore names something that is not a directory; NOTHING was touched, including "
             "the marker",
             name, {{"account", name}});
      break;
  }
}

// A staging tree without a marker is a restore's that died before its
// swap: it goes when its name is an account's restore ("<account>.<id>"),
// the account's present uid or the agent's worker owns it (a restore
// killed while tar unpacked it or before it was handed over: no account
// wrote to it), and no marker of it is left (one left was refused above
// and waits for an operator). It is discarded, removed once the daemon
// serves. Gives whether it went.
bool remove_unmarked_staging(const RecoveryPlaces& places, const std::string& name, const Recorder& record,
                             const BackupHost* host, bool& workers_ended) {
  const auto dot = name.find('.');
  if (host == nullptr || dot == std::string::npos) return false;
  auto account = core::validation::AccountName::parse(name.substr(0, dot));
  auto id = core::validation::BackupId::parse(name.substr(dot + 1));
  if (!account || !id) return false;
  const fs::path entry = places.restore_root / name;
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto worker = worker_uid();
  const bool workers = worker && st.st_uid == *worker;
  if (!workers) {
    auto ids = host->account_identity(*account);
    if (!ids || st.st_uid != ids->uid) return false;
  }
  if (is_present(places.restore_root / (name + ".swap"))) return false;
  // A restore of the account running now owns its staging tree.
  auto lock = accounts::take_account_lock(*account);
  if (!lock) return false;
  if (workers && !workers_ended) {
    // A tar the killed daemon started may still be writing into the tree;
    // no worker of this daemon runs yet.
    const auto& reserved = core::privs::child_settings().reserved;
    (void)core::privs::kill_every_process_as(core::privs::AccountIds{reserved->worker_uid, reserved->gid});
    workers_ended = true;
  }
  discard_tree(entry);
  const std::string account_name = account->str();
  record(7, log::Level::Warn, "an interrupted restore had not moved the home; its staging tree was removed",
         account_name, {{"account", account_name}});
  return true;
}

void recover_staging_root(const RecoveryPlaces& places, RecoveryReport& report, const Recorder& record,
                          const BackupHost* host) {
  const std::string root = places.restore_root.string();
  bool queried = false;
  const bool alone = root_alone(places.restore_root, &queried);
  // No staging root: no restore ever ran here, nothing to reconcile.
  if (!queried && errno == ENOENT) return;
  if (!alone) {
    record(1, log::Level::Error,
           "the restore staging root is not root's alone; interrupted restores were NOT reconciled", root,
           {{"root", root}});
    report.refused = 1;
    return;
  }
  auto names = list_names(places.restore_root);
  if (!names) {
    record(2, log::Level::Error,
           "the restore staging root could not be listed; interrupted restores were NOT reconciled", root,
           {{"root", root}});
    report.refused = 1;
    return;
  }
  std::vector<fs::path> unmarked;
  for (const std::string& name : *names) {
    const fs::path entry = places.restore_root / name;
    if (!core::text::is_valid_utf8(name)) {
      unmarked.push_back(entry);
    } else if (is_discarded(name)) {
      // Removed once the daemon serves (remove_discarded_trees).
      continue;
    } else if (name.size() >= 13 && name.ends_with(".swap.partial")) {
      ::unlink(entry.c_str());
    } else if (name.size() >= 5 && name.ends_with(".swap")) {
      handle_marker(places, entry, report, record, host);
    } else {
      unmarked.push_back(entry);
    }
  }
  // What the markers' handling moved or removed is no longer there to be
  // left for an operator, nor is a staging tree that is an account's own.
  bool workers_ended = false;
  std::erase_if(unmarked, [&](const fs::path& entry) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 && errno == ENOENT) return true;
    return core::text::is_valid_utf8(entry.filename().native()) &&
           remove_unmarked_staging(places, entry.filename().string(), record, host, workers_ended);
  });
  for (const fs::path& entry : unmarked) {
    record(3, log::Level::Warn,
           "an entry in the restore staging root has no marker; it was left in place for an operator, because "
           "which account it belongs to cannot be established as a fact",
           entry.string(), {{"path", entry.string()}});
  }
  report.unmarked_left = static_cast<std::uint32_t>(std::min<std::size_t>(unmarked.size(), UINT32_MAX));
}

std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

// Counts and records each database of the account `name` that a settlement
// loaded back from its pre-restore dump, and each whose dump the server
// refused (kept at its path, never tried again); records each database a
// restore that never reached its swap had created, dropped again.
void count_reloaded(const Settlement& s, const fs::path& set_dir, const std::string& name,
                    RecoveryReport& report, const Recorder& record) {
  for (const std::string& db : s.dropped) {
    record(29, log::Level::Warn,
           "a restore killed before its home swap had created a database that did not exist before it; the "
           "database was dropped again, so that the account's home and databases are both as they were",
           name, {{"account", name}, {"database", db}});
  }
  for (const auto& [db, kept] : s.kept_before_drop) {
    record(32, log::Level::Warn,
           "a database that a killed restore had loaded, and that the account could write into since, was "
           "dumped before it was dropped; its rows as they were then, writes made since the restore included, "
           "are kept for an operator in the dump at the path named here",
           name, {{"account", name}, {"database", db}, {"path", kept}});
  }
  for (const std::string& db : s.reloaded) {
    bump(report.databases_reloaded);
    record(23, log::Level::Warn,
           "a killed restore had left a database dropped, half loaded, or holding the backup's contents under "
           "the home it never swapped in; its contents from before the restore were loaded back",
           name, {{"account", name}, {"database", db}});
  }
  for (const std::string& db : s.given_up) {
    const fs::path dump = dump_in_set(set_dir, db);
    struct stat st {};
    const bool has_dump = ::lstat(dump.c_str(), &st) == 0;
    record(33, log::Level::Error,
           has_dump ? "a killed restore's reload failed on every try and was given up; the database was left as it "
                      "is, and its contents from before the restore are kept in the dump at the path named here "
                      "for an operator"
                    : "a killed restore's undoing of a database it had created failed on every try and was given "
                      "up; the database was left as it is for an operator",
           name, {{"account", name}, {"database", db}, {"tries", std::to_string(kReloadTries)},
                  {"path", has_dump ? dump.string() : std::string()}});
  }
  for (const std::string& db : s.left_alone) {
    const fs::path dump = dump_in_set(set_dir, db);
    struct stat st {};
    if (::lstat(dump.c_str(), &st) == 0) {
      record(31, log::Level::Error,
             "a restore killed after a database's drop and before its load found the database made again (it "
             "bears no mark of the restore's load): it was left as it is, and its contents from before the "
             "restore are kept in the dump at the path named here",
             name, {{"account", name}, {"database", db}, {"path", dump.string()}});
    } else {
      record(31, log::Level::Warn,
             "a restore killed before its load created a database found the database made again (it bears no "
             "mark of the restore's load): it was left as it is",
             name, {{"account", name}, {"database", db}});
    }
  }
  for (const std::string& db : s.reload_failed) {
    record(24, log::Level::Error,
           "a restore killed between a database's drop and its load left it missing, and its contents from "
           "before the restore could not be loaded back; its pre-restore dump is kept at the path named here",
           name, {{"account", name}, {"database", db}, {"path", dump_in_set(set_dir, db).string()}});
  }
}

void record_pending(const Recorder& record, const std::string& name, const fs::path& set_dir) {
  record(26, log::Level::Warn,
         "a reload is pending: a killed restore's dumps wait for the database server to load them back; it is "
         "retried while the agent runs and at every start, and the account's restores are refused meanwhile",
         name, {{"account", name}, {"path", set_dir.string()}});
}

// Settles a set that has a ledger, for the uid it names only. Gives
// whether anything of it is left.
struct SetOutcome {
  bool left = false;
  bool only_copy = false;
};
SetOutcome settle_recorded_set(const fs::path& set_dir, const fs::path& restore_root, RecoveryReport& report,
                               const Recorder& record, const BackupHost* host, bool reload_now) {
  // The account the events name, read before settling may remove the set.
  const auto before = read_ledger(set_dir);
  AccountSettling settling;
  if (host != nullptr) settling = lock_and_settle_set_or_defer(*host, set_dir, restore_root, true, reload_now);
  if (settling.kind == AccountSettling::Kind::Deferred) {
    const std::string name = before ? before->account : set_dir.filename().string();
    bump(report.reloads_pending);
    record_pending(record, name, set_dir);
    return {true, true};
  }
  if (settling.kind == AccountSettling::Kind::Busy) {
    // A restore of the account runs now and settles the set itself: its
    // steps are not this start's to judge.
    auto read = read_ledger(set_dir);
    if (!read) return {};
    if (reload_due(*read)) bump(report.reloads_pending);
    return {true, holds_only_copy(*read) || reload_due(*read)};
  }
  if (host == nullptr || settling.kind == AccountSettling::Kind::Foreign) {
    // Without its own account (deleted, or another uid under the name now)
    // nothing is loaded from it; it stays for an operator, like any set
    // that may hold an only copy.
    auto read = read_ledger(set_dir);
    if (!read) return {};
    RollbackLedger ledger = retire_duplicates(set_dir, std::move(*read));
    if (ledger.databases.empty()) return {};
    if (settling.kind == AccountSettling::Kind::Foreign) {
      record(27, log::Level::Warn,
             "a killed restore's dumps belong to an account that no longer exists under their user id; nothing "
             "was loaded from them and they were kept for an operator",
             set_dir.string(),
             {{"path", set_dir.string()}, {"account", ledger.account}, {"uid", std::to_string(ledger.uid)}});
    }
    if (reload_due(ledger)) bump(report.reloads_pending);
    return {true, holds_only_copy(ledger) || reload_due(ledger)};
  }
  if (settling.kind == AccountSettling::Kind::Gone) return {};
  const Settlement& s = settling.settlement;
  const std::string name = before ? before->account : set_dir.filename().string();
  count_reloaded(s, set_dir, name, report, record);
  if (s.reload_due) {
    bump(report.reloads_pending);
    record_pending(record, name, set_dir);
  }
  if (s.removed) return {};
  return {true, s.only_copy || s.reload_due};
}

void reap_scratch(const RecoveryPlaces& places, RecoveryReport& report, const Recorder& record,
                  const BackupHost* host, bool reload_now) {
  const fs::path& root = places.scratch_root;
  bool queried = false;
  if (!root_alone(root, &queried)) {
    if (queried) {
      record(17, log::Level::Error, "the bulk scratch root is not root's alone; it was NOT reaped", root.string(),
             {{"root", root.string()}});
      bump(report.refused);
    }
    return;
  }
  auto names = list_names(root);
  if (!names) return;
  bool saw_backup = false;
  for (const std::string& name : *names) {
    if (name == "backup") {
      saw_backup = true;
    } else {
      remove_entry(root / name, report, record);
    }
  }
  // Sets of an earlier agent, without a ledger: the age retention.
  std::vector<fs::path> unrecorded;
  std::uint32_t recorded_kept = 0;
  // Sets that hold only copies, per account and uid.
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> only_copies;
  if (saw_backup) {
    const fs::path backup = root / "backup";
    auto ids = list_names(backup);
    if (!ids) return;
    for (const std::string& id : *ids) {
      const fs::path entry = backup / id;
      // The scratch of a creation or restore running now (issued while the
      // start-up still runs) is theirs: its id is held for it while it is
      // looked at.
      std::optional<BackupIdClaim> claim;
      if (auto live = core::validation::BackupId::parse(id)) {
        claim = claim_backup_id(*live);
        if (!claim) continue;
      }
      auto children = is_real_directory(entry) ? list_names(entry) : std::nullopt;
      if (!children) {
        remove_entry(entry, report, record);
        continue;
      }
      std::optional<fs::path> rollback;
      const bool has_ledger =
          std::find(children->begin(), children->end(), std::string(kLedgerName)) != children->end();
      for (const std::string& child : *children) {
        std::error_code ec;
        if (child == "rollback" && fs::is_directory(entry / child, ec)) {
          rollback = entry / child;
        } else if (!(has_ledger && child == kLedgerName)) {
          remove_entry(entry / child, report, record);
        }
      }
      auto ledger = has_ledger ? read_ledger(entry) : std::nullopt;
      std::optional<std::vector<std::string>> dumps;
      if (rollback) dumps = list_names(*rollback);
      // Databases a restore created have no dump: their ledger alone says
      // what is to be undone.
      const bool created = ledger && std::any_of(ledger->databases.begin(), ledger->databases.end(),
                                                 [](const LedgerEntry& e) { return e.created; });
      if (!rollback || !dumps || (dumps->empty() && !created)) {
        remove_entry(entry, report, record);
        continue;
      }
      if (ledger) {
        const std::pair<std::string, std::uint32_t> owner{ledger->account, ledger->uid};
        const SetOutcome outcome = settle_recorded_set(entry, places.restore_root, report, record, host, reload_now);
        if (!outcome.left) continue;
        ++recorded_kept;
        dumps = list_names(*rollback);
        if (outcome.only_copy) only_copies[owner].push_back(entry.string());
      }
      if (!dumps || dumps->empty()) continue;
      for (std::string& d : *dumps) d = core::text::utf8_lossy(d);
      record(18, log::Level::Warn,
             "a killed restore left pre-restore database dumps behind; they are the ONLY copy of those "
             "databases' state before the restore dropped them, and they were kept",
             rollback->string(), {{"path", rollback->string()}, {"dumps", joined(*dumps)}});
      if (!ledger) unrecorded.push_back(*rollback);
    }
  }
  for (const auto& [owner, sets] : only_copies) {
    if (sets.size() < kOnlyCopySetsLimit) continue;
    record(28, log::Level::Warn,
           "an account has piled up kept sets of pre-restore dumps that are the only copy of its databases' "
           "earlier contents; they are never removed by the agent, and its restores are refused until an "
           "operator has dealt with them",
           owner.first, {{"account", owner.first}, {"sets", joined(sets)}});
  }
  // Oldest first, by the rollback directory's own modification time.
  std::vector<std::pair<std::int64_t, fs::path>> dated;
  for (const fs::path& set : unrecorded) {
    struct stat st {};
    const std::int64_t mtime = ::lstat(set.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec : 0;
    dated.emplace_back(mtime, set);
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t remaining = dated.size();
  for (std::size_t i = 0; remaining > kRollbackSetsKept; ++i, --remaining) {
    record(19, log::Level::Warn,
           "more killed restores are on this host than the retention keeps; the OLDEST set of pre-restore "
           "database dumps was removed",
           dated[i].second.string(), {{"path", dated[i].second.string()}});
    remove_entry(dated[i].second, report, record);
  }
  report.rollback_sets_kept = static_cast<std::uint32_t>(remaining) + recorded_kept;
}

}  // namespace

RecoveryReport recover_in(const RecoveryPlaces& places, std::vector<RecoveryEvent>* events,
                          const BackupHost* host, bool reload_now) {
  RecoveryReport report;
  const Recorder record{events};
  recover_staging_root(places, report, record, host);
  reap_scratch(places, report, record, host, reload_now);
  return report;
}

SetRetry lock_and_retry_set_reloads(const BackupHost& host, const FoundSet& set, const RecoveryPlaces& places,
                                    std::vector<RecoveryEvent>* events) {
  if (!set.ledger || !reload_due(*set.ledger)) return {};
  const AccountSettling settling = lock_and_settle_set_or_defer(host, set.dir, places.restore_root);
  // A restore of the account running now settles its sets itself.
  if (settling.kind == AccountSettling::Kind::Busy) return {0, true};
  if (settling.kind != AccountSettling::Kind::Settled) return {};
  RecoveryReport report;
  count_reloaded(settling.settlement, set.dir, set.ledger->account, report, Recorder{events});
  return {report.databases_reloaded, settling.settlement.reload_due};
}

std::uint32_t retry_pending_reloads(const BackupHost& host, const RecoveryPlaces& places,
                                    std::vector<RecoveryEvent>* events, bool* still_due) {
  std::uint32_t reloaded = 0;
  bool due = false;
  for (const FoundSet& set : find_sets(places.scratch_root)) {
    const SetRetry tried = lock_and_retry_set_reloads(host, set, places, events);
    reloaded += tried.reloaded;
    due = due || tried.still_due;
  }
  if (still_due != nullptr) *still_due = due;
  return reloaded;
}

RecoveryReport recover_restores(const distro::DistroAdapter& adapter) {
  const ProcessBackupHost host(adapter);
  return recover_in(RecoveryPlaces{}, nullptr, &host, false);
}

}  // namespace qorin::ops::backup
