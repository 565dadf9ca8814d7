/*
 * Keeps the dumps that restores set by and decides from the ledger beside them what each is still
 * good for. A set is a directory with a rollback directory of dumps and one ledger. find_sets
 * collects the sets, and the predicates over the entry states tell whether a reload is due or a
 * dump is the only copy; settling and the listing of due reloads build on those answers. A ledger
 * is replaced whole by write_ledger, and a copy is recorded there before the drop it is made for.
 * Work for an account matches the uid.
 */
#include "ops/backup/rollback_set.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "core/priv/account_child.hpp"
#include "core/process/host_data.hpp"
#include "core/validation/backup.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/dump_statements.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/regular_file.hpp"
#include "ops/backup/remove_tree.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/scratch_dump_ceiling.hpp"
#include "ops/backup/settle_set.hpp"
#include "ops/backup/step_hook.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kNameTries = 1000;
// A ledger names a few databases; anything far larger is not one.
constexpr std::size_t kMaxLedgerBytes = 256 * 1024;

// The names are gathered first, so a caller may remove entries while going through them. Their
// order is unspecified, and a directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The set's backup id when its directory is named by one alone (a running
// operation may use it); nothing for a set moved aside.
std::optional<core::validation::BackupId> live_id(const fs::path& set_dir) {
  auto id = core::validation::BackupId::parse(set_dir.filename().string());
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

// An empty ledger has nothing left to guard, so the whole set goes, its rollback directory
// included. undo_creation calls write_ledger instead and so keeps the directory.
void store_ledger(const fs::path& set_dir, const RollbackLedger& ledger) {
  if (ledger.databases.empty()) {
    remove_tree(set_dir);
    sync_directory(set_dir.parent_path());
    return;
  }
  write_ledger(set_dir, ledger);
}

// The mark is the prefix and 32 hex digits from 16 bytes, 43 characters in all. getrandom may be
// interrupted or give fewer bytes than asked, so the loop goes on from what it has.
std::string new_load_mark() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // Still unique to this load, which is all the mark must be: no tenant
    // reads the ledger.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t parts[2] = {
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++counter};
    std::memcpy(bytes, parts, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mark = "qorin-load-";
  for (const unsigned char b : bytes) {
    mark += kHex[b >> 4];
    mark += kHex[b & 0xf];
  }
  return mark;
}

// Nothing means that the database's mark could not be read, which is not the same as a mark that
// differs. An entry without a mark matches no database, even one whose own mark is empty.
std::optional<bool> bears_load_mark(const BackupHost& host, const LedgerEntry& entry,
                                    const core::validation::DatabaseName& database) {
  const auto mark = host.database_mark(database);
  if (!mark) return std::nullopt;
  return !entry.mark.empty() && *mark == entry.mark;
}

// For shop this is rollback/shop.sql in the set; a copy kept as shop.dropped-1700000000 gets
// rollback/shop.dropped-1700000000.sql, so both can lie side by side.
fs::path dump_in_set(const fs::path& set_dir, const std::string& database) {
  return set_dir / "rollback" / (database + ".sql");
}

// Also true when there is nothing to move: the rollback directory is missing, cannot be opened or
// is empty. At second 1700000000 with that name taken, the suffix becomes .kept-1700000001; after
// 1000 taken names it gives up.
bool set_aside_rollback_set(const fs::path& scratch, std::int64_t now_unix) {
  std::error_code ec;
  fs::directory_iterator it(scratch / "rollback", ec);
  if (ec || it == fs::directory_iterator()) return true;
  // Two sets of one backup id can be set aside within the same second (a
  // restore killed, the daemon restarted and the restore asked again): the
  // rename must not meet the earlier set, which it cannot replace. The next
  // free second keeps the newest set the one with the largest number.
  for (std::int64_t when = now_unix; when < now_unix + kNameTries; ++when) {
    fs::path kept = scratch;
    kept += ".kept-" + std::to_string(when);
    if (fs::exists(fs::symlink_status(kept, ec))) continue;
    return durable_rename(scratch, kept);
  }
  return false;
}

bool dump_completed(const fs::path& dump) {
  const int fd = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char tail[128];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The closing line stands at the end, so the last 128 bytes are enough: a file of 1000 bytes
    // is read from offset 872, one of 50 from 0. An empty file gives no bytes and counts as not
    // completed.
    const off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    n = ::pread(fd, tail, sizeof tail, from);
  }
  ::close(fd);
  return n > 0 && std::string_view(tail, static_cast<std::size_t>(n)).find("\n-- Dump completed") !=
                      std::string_view::npos;
}

void retire_dump(const fs::path& dump) {
  ::unlink(dump.c_str());
  sync_directory(dump.parent_path());
}

// The old ledger stays whole until the rename replaces it. When only the directory sync fails, the
// result is false although the new ledger is already the one that readers see.
bool write_ledger(const fs::path& set_dir, const RollbackLedger& ledger) {
  const std::string text = to_compact_json(ledger);
  const fs::path path = set_dir / kLedgerName;
  fs::path partial = path;
  partial += ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The real calls: a test's stand-ins count the restore's own steps.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(partial.c_str(), path.c_str()) != 0) {
    ::unlink(partial.c_str());
    return false;
  }
  const int dir = ::open(set_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0;
  ::close(dir);
  return ok;
}

std::optional<RollbackLedger> read_ledger(const fs::path& set_dir) {
  auto bytes = read_regular_file(set_dir / kLedgerName, kMaxLedgerBytes);
  if (!bytes) return std::nullopt;
  return parse_rollback_ledger(*bytes);
}

namespace {
// Whether one recorded database still waits for its reload: its drop or
// load was cut, or it loaded under a swap that has not happened.
bool entry_reload_due(const LedgerEntry& e, bool swap_pending) {
  switch (e.state) {
    case DumpState::Dropping:
    case DumpState::Dropped:
    case DumpState::Loading:
    case DumpState::Reloading:
      return true;
    // The database holds the backup's contents but the home has not been swapped, so the earlier
    // contents are still to go back. Once record_swap_done clears the flag, the same entry counts
    // in holds_only_copy instead.
    case DumpState::Loaded:
      return swap_pending;
    case DumpState::Dumping:
    case DumpState::Dumped:
    case DumpState::Kept:
      return false;
  }
  return false;
}
}  // namespace

bool reload_due(const RollbackLedger& ledger) {
  return std::any_of(ledger.databases.begin(), ledger.databases.end(),
                     [&](const LedgerEntry& e) { return entry_reload_due(e, ledger.swap_pending); });
}

// Narrower than reload_due: entries that are merely Loaded under a pending swap wait as long as
// the restore marker exists. Work is possible now once that marker is gone, or when any drop or
// load was cut.
bool reload_actionable(const fs::path& set_dir, const RollbackLedger& ledger, const fs::path& restore_root) {
  if (!reload_due(ledger)) return false;
  if (swap_abandoned(set_dir, ledger, restore_root)) return true;
  return std::any_of(ledger.databases.begin(), ledger.databases.end(), [](const LedgerEntry& e) {
    return e.state == DumpState::Dropping || e.state == DumpState::Dropped || e.state == DumpState::Loading ||
           e.state == DumpState::Reloading;
  });
}

bool holds_only_copy(const RollbackLedger& ledger) {
  return std::any_of(ledger.databases.begin(), ledger.databases.end(), [&](const LedgerEntry& e) {
    if (e.created) return false;  // nothing of it was kept
    return (e.state == DumpState::Loaded && !ledger.swap_pending) || e.state == DumpState::Kept;
  });
}

bool swap_abandoned(const fs::path& set_dir, const RollbackLedger& ledger, const fs::path& restore_root) {
  if (!ledger.swap_pending) return false;
  std::string id = set_dir.filename().string();
  // A set moved aside keeps its id in front: b1.kept-1700000000 is cut to b1, so for account shop
  // the marker looked for is shop.b1.swap.
  if (const auto at = id.find(".kept-"); at != std::string::npos) id.resize(at);
  return !present(restore_root / (ledger.account + "." + id + ".swap"));
}

namespace {

// Whether a dump holds a row: the dump client writes every row in an
// INSERT at the start of a line.
bool dump_holds_rows(const fs::path& dump) {
  const int fd = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // not readable: kept, as if it held some
  constexpr std::string_view kRow = "\nINSERT INTO ";
  std::string window(1 << 16, '\0');
  // A line break is put before the first byte so that an INSERT opening the file matches too.
  std::size_t carried = 1;
  window[0] = '\n';
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, window.data() + carried, window.size() - carried);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string_view seen(window.data(), carried + static_cast<std::size_t>(n));
    if (seen.find(kRow) != std::string_view::npos) {
      found = true;
      break;
    }
    // The tail that could start a match across two reads.
    carried = std::min(seen.size(), kRow.size() - 1);
    std::memmove(window.data(), seen.data() + seen.size() - carried, carried);
  }
  ::close(fd);
  return found;
}

}  // namespace

// Gives the path of the recorded copy, an empty path when the dump held no rows and was removed
// again, or nothing on failure. A caller must tell the last two apart, since an empty path is a
// success.
std::optional<fs::path> keep_before_drop(const BackupHost& host, const fs::path& set_dir, RollbackLedger& ledger,
                                         const core::validation::DatabaseName& database) {
  const fs::path rollback = set_dir / "rollback";
  std::string name;
  fs::path dump;
  for (std::int64_t when = host.now_unix(), tried = 0;; ++when, ++tried) {
    if (tried == kNameTries) return std::nullopt;
    name = database.str() + ".dropped-" + std::to_string(when);
    dump = dump_in_set(set_dir, name);
    // Both must be free: a file may lie there without an entry, or an entry without its file, and
    // an earlier copy must not be overwritten or confused with this one.
    if (!present(dump) && ledger.find(name) == nullptr) break;
  }
  const auto ceiling = scratch_dump_ceiling(rollback, RestorePlacement::kDumpCap);
  if (!ceiling) return std::nullopt;
  const auto dumped = host.dump_database(database, dump);
  if (!dumped || *dumped > *ceiling) {
    ::unlink(dump.c_str());
    return std::nullopt;
  }
  if (!dump_holds_rows(dump)) {
    retire_dump(dump);
    return fs::path();
  }
  // The copy is on disk and recorded before anything is dropped for it.
  ledger.databases.push_back(LedgerEntry{name, DumpState::Kept, false, {}, 0});
  // The dump must be on disk before the ledger names it, or a power loss could leave an entry for
  // a cut file.
  const int fd = ::open(dump.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || !write_ledger(set_dir, ledger)) {
    ledger.databases.pop_back();
    ::unlink(dump.c_str());
    return std::nullopt;
  }
  return dump;
}

// The drop comes first: if it fails, the entry stays and the database is still recorded. The
// result tells of the drop alone, not of the ledger write.
bool undo_creation(const BackupHost& host, const fs::path& set_dir, RollbackLedger& ledger,
                   const core::validation::DatabaseName& database) {
  if (!host.drop_database(database)) return false;
  std::erase_if(ledger.databases, [&](const LedgerEntry& e) { return e.database == database.str(); });
  (void)write_ledger(set_dir, ledger);
  return true;
}

// Also true when there is nothing to record: no readable ledger, one of another uid, or no pending
// swap. False means that the changed ledger could not be written.
bool record_swap_done(const fs::path& set_dir, std::uint32_t uid) {
  auto ledger = read_ledger(set_dir);
  if (!ledger || ledger->uid != uid || !ledger->swap_pending) return true;
  ledger->swap_pending = false;
  return write_ledger(set_dir, *ledger);
}

RollbackLedger retire_duplicates(const fs::path& set_dir, RollbackLedger ledger) {
  std::vector<LedgerEntry> left;
  for (LedgerEntry& e : ledger.databases) {
    // Handled before the check for a dump, because a created database has none and would otherwise
    // be forgotten. Once it is loaded and no swap is pending, nothing is left to undo.
    if (e.created) {
      if (e.state != DumpState::Loaded || ledger.swap_pending) left.push_back(std::move(e));
      continue;
    }
    const fs::path dump = dump_in_set(set_dir, e.database);
    // Without its dump an entry has nothing to reload from. This also covers a stop between
    // retire_dump and store_ledger below, when the file is gone but still recorded.
    if (!present(dump)) continue;
    // No drop has begun in these states, so the live database still holds what was dumped.
    if (e.state == DumpState::Dumping || e.state == DumpState::Dumped) {
      retire_dump(dump);
      continue;
    }
    left.push_back(std::move(e));
  }
  ledger.databases = std::move(left);
  store_ledger(set_dir, ledger);
  return ledger;
}

std::vector<FoundSet> find_sets(const fs::path& scratch_root) {
  std::vector<FoundSet> sets;
  const fs::path backup = scratch_root / "backup";
  for (const std::string& name : names_in(backup)) {
    const fs::path dir = backup / name;
    if (!is_real_directory(dir)) continue;
    auto ledger = read_ledger(dir);
    // A directory without a readable ledger is still reported while its rollback directory has
    // entries, so that such dumps are not overlooked.
    if (!ledger && names_in(dir / "rollback").empty()) continue;
    sets.push_back({dir, std::move(ledger)});
  }
  std::sort(sets.begin(), sets.end(), [](const FoundSet& a, const FoundSet& b) { return a.dir < b.dir; });
  return sets;
}

AccountSets settle_account_sets_lock_held(const BackupHost& host, const fs::path& scratch_root,
                                          const core::validation::AccountName& account, std::uint32_t uid,
                                          const fs::path& restore_root) {
  AccountSets out;
  for (FoundSet& set : find_sets(scratch_root)) {
    if (!set.ledger || set.ledger->uid != uid || set.ledger->account != account.str()) continue;
    std::optional<BackupIdClaim> claim;
    if (auto id = live_id(set.dir)) {
      // Held for the rest of this pass. When the id is already claimed, the set is left alone and
      // appears in none of the results. A set moved aside has no live id and needs no claim.
      claim = claim_backup_id(*id);
      if (!claim) continue;
    }
    const Settlement s = settle_set_lock_held(host, set.dir, std::move(*set.ledger), restore_root);
    out.reloaded += static_cast<std::uint32_t>(s.reloaded.size());
    if (s.reload_due) out.reload_due.push_back(set.dir);
    if (s.only_copy) out.only_copies.push_back(set.dir);
  }
  return out;
}

std::vector<fs::path> sets_awaiting_reload(const fs::path& scratch_root, std::uint32_t uid) {
  std::vector<fs::path> out;
  for (const FoundSet& set : find_sets(scratch_root)) {
    if (set.ledger && set.ledger->uid == uid && reload_due(*set.ledger)) out.push_back(set.dir);
  }
  return out;
}

// Looks through the sets of all accounts, as only the database's name is given. A copy kept as
// shop.dropped-1700000000 does not claim shop.
bool restore_owns_database(const std::string& database, const fs::path& scratch_root) {
  for (const FoundSet& set : find_sets(scratch_root)) {
    if (!set.ledger) continue;
    for (const LedgerEntry& e : set.ledger->databases) {
      if (e.database == database && entry_reload_due(e, set.ledger->swap_pending)) return true;
    }
  }
  return false;
}

std::vector<fs::path> reloads_awaiting(const BackupHost& host, const core::validation::AccountName& account,
                                       const fs::path& scratch_root) {
  auto ids = host.account_identity(account);
  if (!ids) return {};
  std::vector<fs::path> out;
  for (const fs::path& dir : sets_awaiting_reload(scratch_root, ids->uid)) {
    // Read again for the account's name, because the list carries only paths and was matched by
    // uid alone.
    auto ledger = read_ledger(dir);
    if (ledger && ledger->account == account.str()) out.push_back(dir);
  }
  return out;
}

void forget_account_restores(const core::validation::AccountName& account, std::uint32_t uid,
                             const fs::path& scratch_root, const fs::path& restore_root) {
  for (const FoundSet& set : find_sets(scratch_root)) {
    // The uid decides, not the name: a set of another uid stays even if its ledger names the same
    // account.
    if (set.ledger && set.ledger->uid == uid) remove_tree(set.dir);
  }
  // The markers of this uid name their staging trees and parked homes;
  // other trees of the name go when they are the account's own files, or
  // the agent's worker's (a restore of it killed while tar unpacked or
  // before the tree was handed over).
  const auto& reserved = core::privs::child_settings().reserved;
  const std::string prefix = account.str() + ".";
  for (const std::string& name : names_in(restore_root)) {
    if (!name.starts_with(prefix) || !name.ends_with(".swap")) continue;
    const fs::path entry = restore_root / name;
    auto marker = read_restore_marker(entry);
    if (!marker || marker->owner_uid != uid || marker->account != account.str()) continue;
    // For account shop and id b1 these are shop.b1 and shop.previous.b1. The marker goes last, so
    // that a stop in between leaves it to name what remains.
    remove_tree(restore_root / (prefix + marker->backup_id));
    remove_tree(restore_root / (prefix + "previous." + marker->backup_id));
    ::unlink(entry.c_str());
  }
  for (const std::string& name : names_in(restore_root)) {
    if (!name.starts_with(prefix)) continue;
    const fs::path entry = restore_root / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // The worker's uid counts only when reserved ids are set; a directory of any other owner
    // stays.
    const bool worker = reserved && st.st_uid == reserved->worker_uid;
    if (S_ISDIR(st.st_mode) && (st.st_uid == uid || worker)) remove_tree(entry);
    if (name.ends_with(".swap.partial")) ::unlink(entry.c_str());
  }
  sync_directory(restore_root);
}

}  // namespace qorin::ops::backup
