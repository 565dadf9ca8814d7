// A restore against a scripted host: the order of its reports and host
// calls, what each failure leaves of the home, the databases' rollback set
// and the scratch directory, and the swap itself on a private home tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backup_id.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/backup_id_claims.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/model/backup_json.hpp"
#include "ops/backup/read_sidecar.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/step_hook.hpp"
#include "ops/db/database_name_lock.hpp"
#include "restorable_backup.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using K = BackupError::Kind;
using core::validation::DatabaseName;

constexpr auto V = RestoreStage::Verifying;
constexpr auto RD = RestoreStage::RestoringDatabases;
constexpr auto RF = RestoreStage::RestoringFiles;
constexpr auto F = RestoreStage::Finalising;

class Sink : public RestoreSink {
 public:
  void report(RestoreStage stage, std::uint32_t percent) override { reports.emplace_back(stage, percent); }
  std::vector<std::pair<RestoreStage, std::uint32_t>> reports;
};

// The names in a directory, sorted; empty when it cannot be listed.
std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<DatabaseName> dbs(int n) {
  std::vector<DatabaseName> out;
  for (int i = 1; i <= n; ++i) out.push_back(database_of("alice", "db" + std::to_string(i)));
  return out;
}

// A backup made by create_backup through the fake host, then restored
// through the same host, whose extraction plays tar: the manifest from the
// sidecar, each dump as the fake dump wrote it, and a home holding one file.
class Restore : public ::testing::Test {
 public:
  void make_backup(int databases) {
    names_ = dbs(databases);
    ASSERT_NO_FATAL_FAILURE(make_restorable_backup(
        host, tree, kId, names_,
        [](const fs::path& home) { write_whole_file(home / "restored.txt", "new\n", O_CREAT | O_TRUNC); }, sha_));
    std::ofstream(tree.home() / "old.txt") << "old\n";
  }
  BackupResult<RestoreOutcome> restore(std::optional<std::vector<DatabaseName>> allowed = std::nullopt,
                                       std::optional<std::string> sha = std::nullopt) {
    return restore_backup(host, account_named("alice"), backup_id(kId), tree.root(), allowed ? *allowed : names_,
                          sha ? *sha : sha_, 33, sink, places());
  }
  RestorePlacement places() const {
    return RestorePlacement::under(tree.top() / "home", tree.top(), tree.scratch_root(), account_named("alice"),
                                   backup_id(kId));
  }
  fs::path scratch() const { return places().scratch_dir; }
  fs::path rollback() const { return scratch() / "rollback"; }
  bool home_is_old() const { return present(tree.home() / "old.txt") && !present(tree.home() / "restored.txt"); }
  bool home_is_new() const { return !present(tree.home() / "old.txt") && present(tree.home() / "restored.txt"); }
  std::vector<std::string> database_calls() const {
    std::vector<std::string> out;
    for (const auto& c : host.calls()) {
      if (c.starts_with("drop_database") || c.starts_with("load_dump") || c.starts_with("dump_database")) {
        out.push_back(c);
      }
    }
    return out;
  }
  void expect_no_leftovers(const char* what) const {
    EXPECT_FALSE(present(places().staging)) << what;
    EXPECT_FALSE(present(places().previous)) << what;
    EXPECT_FALSE(present(places().marker)) << what;
  }

  BackupTree tree;
  FakeBackupHost host;
  Sink sink;
  std::vector<DatabaseName> names_;
  std::string sha_;
};

TEST_F(Restore, WithoutDatabasesSwapsTheHomeInAndReportsEveryStage) {
  make_backup(0);
  auto r = restore();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (RestoreOutcome{0, 0, true}));
  EXPECT_EQ(sink.reports, (std::vector<std::pair<RestoreStage, std::uint32_t>>{
                              {V, 0}, {V, 10}, {RD, 30}, {RF, 70}, {RF, 82}, {RF, 95}, {F, 95}, {F, 99}}));
  EXPECT_TRUE(home_is_new());
  struct stat st {};
  ASSERT_EQ(::lstat(tree.home().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 33u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  expect_no_leftovers("success");
  EXPECT_FALSE(present(scratch()));
  // No pass over the archive for dumps that are not there.
  std::vector<std::string> extracted;
  for (const auto& c : host.calls()) {
    if (c.starts_with("extract ")) extracted.push_back(c.substr(8, c.find(' ', 8) - 8));
  }
  EXPECT_EQ(extracted, (std::vector<std::string>{"manifest.json", "home"}));
}

// A creation of a name the restore replaces waits for the restore's end:
// held from the first dump on, it never makes a database the restore would
// take for its own, nor revokes the grants the restored one needs.
TEST_F(Restore, ACreationOfANameTheRestoreReplacesWaitsForItsEnd) {
  make_backup(1);
  std::future<void> creation;
  bool waited = false;
  host.on_load = [&](const DatabaseName&, const fs::path&) -> BackupResult<void> {
    creation = std::async(std::launch::async, [] { const db::DatabaseNameLock held("alice_db1"); });
    waited = creation.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    return core::Unit{};
  };
  auto r = restore();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(waited);
  creation.get();
}

TEST_F(Restore, ThreeDatabasesAreReplacedEachBehindItsOwnDump) {
  make_backup(3);
  auto r = restore();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (RestoreOutcome{3, 3, true}));
  const std::vector<std::pair<RestoreStage, std::uint32_t>> middle(sink.reports.begin() + 3,
                                                                   sink.reports.begin() + 6);
  EXPECT_EQ(middle, (std::vector<std::pair<RestoreStage, std::uint32_t>>{{RD, 43}, {RD, 56}, {RD, 70}}));
  const auto calls = database_calls();
  ASSERT_EQ(calls.size(), 3u * 3 + 3);  // three creation dumps, then dump, drop, load each
  EXPECT_EQ(calls[3], "dump_database alice_db1 " + (rollback() / "alice_db1.sql").string());
  EXPECT_EQ(calls[4], "drop_database alice_db1");
  EXPECT_EQ(calls[5], "load_dump alice_db1 " + (scratch() / "databases" / "alice_db1.sql").string());
  EXPECT_FALSE(present(scratch()));
}

TEST_F(Restore, ALoadFailureOnTheSecondRollsBothBackNewestFirst) {
  make_backup(3);
  int loads = 0;
  host.on_load = [&](const DatabaseName&, const fs::path&) -> BackupResult<void> {
    if (++loads == 2) return core::Err{BackupError::load_failed(1)};
    return core::Unit{};
  };
  auto r = restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackupError::rolled_back("alice_db2", {"alice_db2", "alice_db1"}));
  auto calls = database_calls();
  calls.erase(calls.begin(), calls.begin() + 3);
  const std::string rb = rollback().string();
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "dump_database alice_db1 " + rb + "/alice_db1.sql", "drop_database alice_db1",
                       "load_dump alice_db1 " + (scratch() / "databases/alice_db1.sql").string(),
                       "dump_database alice_db2 " + rb + "/alice_db2.sql", "drop_database alice_db2",
                       "load_dump alice_db2 " + (scratch() / "databases/alice_db2.sql").string(),
                       "drop_database alice_db2", "load_dump alice_db2 " + rb + "/alice_db2.sql",
                       "drop_database alice_db1", "load_dump alice_db1 " + rb + "/alice_db1.sql"}));
  EXPECT_TRUE(home_is_old());
  expect_no_leftovers("rolled back");
  // Every database holds its earlier contents again: no dump is an only
  // copy, and nothing of the scratch stays.
  EXPECT_FALSE(present(scratch()));
}

// Only the dump of the database that was not rolled back stays. Its load's
// own error number says what becomes of it: refused for its content, it is
// kept for an operator and never tried again; ended for a passing reason,
// its reload stays due for the running daemon's retry.
TEST_F(Restore, ARollbackThatFailsNamesWhatWasNotRolledBack) {
  const struct {
    const char* what;
    std::uint32_t error;
    DumpState after;
  } cases[] = {
      {"a syntax error", 1064, DumpState::Kept},
      {"a row over the packet limit", 1153, DumpState::Kept},
      {"a tenant's lock held past the wait", 1205, DumpState::Reloading},
      {"a statement past its time", 1969, DumpState::Reloading},
      {"its session killed", 1927, DumpState::Reloading},
  };
  make_backup(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(scratch());
    int loads = 0;
    host.on_load = [&](const DatabaseName&, const fs::path&) -> BackupResult<void> {
      ++loads;
      if (loads == 2 || loads == 4) return core::Err{BackupError::load_failed(1, c.error)};
      return core::Unit{};
    };
    auto r = restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::rollback_incomplete("alice_db2", {"alice_db2"}, {"alice_db1"}));
    EXPECT_EQ(entries_of(scratch()), (std::vector<std::string>{"ledger.json", "rollback"}));
    EXPECT_EQ(entries_of(rollback()), std::vector<std::string>{"alice_db1.sql"});
    // Each load records its own mark: only name and step are compared.
    const auto after = read_ledger(scratch())->databases;
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].database, "alice_db1");
    EXPECT_EQ(after[0].state, c.after);
    EXPECT_TRUE(after[0].mark.starts_with("qorin-load-"));
  }
}

TEST_F(Restore, APreRestoreDumpOverItsCeilingDropsNothing) {
  make_backup(1);
  auto p = places();
  p.dump_cap = 2;
  auto r = restore_backup(host, account_named("alice"), backup_id(kId), tree.root(), names_, sha_, 33, sink, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackupError::rolled_back("alice_db1", {}));
  for (const auto& c : host.calls()) EXPECT_FALSE(c.starts_with("drop_database")) << c;
  EXPECT_TRUE(home_is_old());
}

// Failures before any database is touched: the home untouched, and
// neither staging nor scratch left.
TEST_F(Restore, RefusalsBeforeAnythingLiveLeaveNothing) {
  make_backup(2);
  std::string last_changed = sha_;
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::vector<DatabaseName>> allowed;
    std::optional<std::string> sha;
    BackupError expected;
  };
  const Case cases[] = {
      {"checksum differs in its last character", [] {}, std::nullopt, last_changed, BackupError(K::ChecksumMismatch)},
      {"a member outside the layout",
       [&] {
         host.on_list = [](const fs::path&) -> BackupResult<std::vector<std::string>> {
           return std::vector<std::string>{"home/", "etc/passwd"};
         };
       },
       std::nullopt, std::nullopt, BackupError::member_outside_layout("etc/passwd")},
      {"a database not allowed", [] {}, std::vector<DatabaseName>{dbs(2)[1], database_of("alice", "other")},
       std::nullopt, BackupError::unlisted_database("alice_db1")},
      {"a sidecar that disagrees",
       [&] {
         auto state = read_sidecar(tree.account_dir() / (kId + ".meta.json"));
         auto readable = state.readable_backup();
         readable.manifest.home_bytes += 1;
         write_whole_file(tree.account_dir() / (kId + ".meta.json"),
                          to_pretty_json(BackupSummary{kId, 1, BackupState(readable)}), O_TRUNC);
       },
       std::nullopt, std::nullopt, BackupError(K::ManifestSidecarMismatch)},
      {"no such backup", [&] { fs::remove(tree.account_dir() / (kId + ".tar.gz")); }, std::nullopt, std::nullopt,
       BackupError(K::NoSuchBackup)},
  };
  const auto lister = host.on_list;
  for (const Case& c : cases) {
    host.on_list = lister;
    c.arrange();
    auto r = restore(c.allowed, c.sha);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    for (const auto& call : host.calls()) EXPECT_FALSE(call.starts_with("drop_database")) << c.what;
    EXPECT_TRUE(home_is_old()) << c.what;
    expect_no_leftovers(c.what);
    EXPECT_FALSE(present(scratch())) << c.what;
  }
}

TEST(ResolveDatabases, EscapesAndCutsTheUnlistedName) {
  const std::vector<ManifestDatabase> manifest{{"alice_a\nb", 1, ""}};
  auto r = resolve_databases(manifest, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackupError::unlisted_database("alice_a\\nb"));
  auto long_name = resolve_databases({{std::string(100, 'x'), 1, ""}}, {});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().text(), std::string(96, 'x'));
}

// Failures after the databases are replaced: the rollback set stays, as it
// holds their only earlier copy; but a home that could not be swapped (the
// home not parked, or the staged tree not moved in and the home put back)
// is as it was, and its databases go back with it at once.
TEST_F(Restore, FailuresAfterTheDatabasesKeepTheRollbackSet) {
  struct Case {
    const char* what;
    std::function<void(Restore&)> arrange;
    BackupError expected;
    bool home_old;
    bool kept = true;  // the rollback set stays
  };
  static int refuse_nth = 0;
  static int renames = 0;
  static const FileCalls refusing{::fdatasync, ::fsync, [](int od, const char* o, int nd, const char* n) {
                                    if (++renames == refuse_nth) {
                                      errno = EIO;
                                      return -1;
                                    }
                                    return ::renameat(od, o, nd, n);
                                  }};
  const Case cases[] = {
      {"identity changed",
       [](Restore& t) {
         auto calls = std::make_shared<int>(0);
         t.host.on_identity = [calls](const auto&) -> BackupResult<core::privs::AccountIds> {
           return core::privs::AccountIds{++*calls == 1 ? 1234u : 1235u, 1234};
         };
       },
       BackupError(K::IdentityChanged), true},
      {"marker unwritable", [](Restore&) { refuse_nth = 1; }, BackupError(K::StagingUnusable), true},
      {"home not parked", [](Restore&) { refuse_nth = 2; }, BackupError(K::StagingUnusable), true, false},
      {"staging not moved in, home put back", [](Restore&) { refuse_nth = 3; }, BackupError(K::StagingUnusable),
       true, false},
  };
  for (const Case& c : cases) {
    Restore* self = this;
    fs::remove_all(tree.account_dir());
    fs::remove_all(places().restore_root);
    fs::remove_all(tree.scratch_root());
    make_backup(1);
    refuse_nth = 0;
    renames = 0;
    c.arrange(*self);
    set_file_calls(&refusing);
    auto r = restore();
    set_file_calls(nullptr);
    host.on_identity = [](const auto&) -> BackupResult<core::privs::AccountIds> {
      return core::privs::AccountIds{1234, 1234};
    };
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_EQ(home_is_old(), c.home_old) << c.what;
    EXPECT_EQ(present(rollback() / "alice_db1.sql"), c.kept) << c.what;
    const std::vector<std::string> kept_entries{"ledger.json", "rollback"};
    EXPECT_EQ(entries_of(scratch()), c.kept ? kept_entries : std::vector<std::string>()) << c.what;
    EXPECT_FALSE(present(places().staging)) << c.what;
    EXPECT_FALSE(present(places().marker)) << c.what;
    fs::remove(tree.home() / "old.txt");
  }
}

TEST_F(Restore, AFailedPutBackLeavesTheHomeParked) {
  make_backup(0);
  static int renames = 0;
  static const FileCalls refusing{::fdatasync, ::fsync, [](int od, const char* o, int nd, const char* n) {
                                    if (++renames >= 3) {
                                      errno = EIO;
                                      return -1;
                                    }
                                    return ::renameat(od, o, nd, n);
                                  }};
  set_file_calls(&refusing);
  auto r = restore();
  set_file_calls(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackupError::home_parked(places().previous.string()));
  EXPECT_FALSE(present(tree.home()));
  EXPECT_TRUE(present(places().previous / "old.txt"));
  EXPECT_TRUE(present(places().marker));
}

// A scratch directory left by an earlier restore with pre-restore dumps in
// it is set aside under a new name, never removed.
TEST_F(Restore, AnEarlierRollbackSetIsKeptAside) {
  make_backup(0);
  fs::create_directories(rollback());
  ::chmod(scratch().c_str(), 0700);
  write_whole_file(rollback() / "alice_db1.sql", "only copy\n", O_CREAT);
  auto r = restore();
  ASSERT_TRUE(r) << r.error().to_string();
  fs::path kept = scratch();
  kept += ".kept-1700000000";
  EXPECT_EQ(slurp(kept / "rollback" / "alice_db1.sql"), "only copy\n");
}

// A database that an earlier, killed restore of this account dropped is
// loaded back from the dump that restore kept (its ledger says the DROP
// ran) before anything else: only for the uid the set was made for (a set
// of a former account of the same name is never loaded), and only into a
// database the server positively lacks. Until that reload has been done the
// restore is refused, naming the set, with nothing touched. A dump that can
// never go back whole (cut short, or refused by a server that answers) is
// kept for an operator and tried no more: the restore goes on.
TEST_F(Restore, ADatabaseAKilledRestoreLeftDroppedIsLoadedBackFirst) {
  make_backup(1);
  const std::string end = "\n-- Dump completed on 2026-12-12 10:00:00\n";
  struct Case {
    const char* what;
    std::optional<bool> exists;
    bool complete;
    bool load_fails;
    bool put_back;  // the kept dump is loaded
    bool succeeds;
    bool kept;  // the set stays, its dump kept and no longer due
    std::uint32_t error = 1064;  // the server's error number the failing load ends on
  };
  const Case cases[] = {
      {"missing, complete dump", false, true, false, true, true, false},
      {"the server cannot say", std::nullopt, true, false, false, false, false},
      {"missing, dump cut short", false, false, false, false, true, true},
      {"missing, the load is refused", false, true, true, true, true, true},
      // A passing failure: the reload stays due, and the restore waits for it.
      {"missing, the load waits past a lock", false, true, true, true, false, false, 1205},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree.scratch_root() / "backup");
    // 100: a former account of the name (another uid); 200: this one's.
    for (const auto& [when, uid] : {std::pair{"100", 999u}, std::pair{"200", 1234u}}) {
      fs::path set = scratch();
      set += std::string(".kept-") + when;
      fs::create_directories(set / "rollback");
      write_whole_file(set / "rollback" / "alice_db1.sql", std::string("-- from ") + when + (c.complete ? end : "\n"),
                       O_CREAT | O_TRUNC);
      ASSERT_TRUE(write_ledger(set, {1, "alice", uid, {{"alice_db1", DumpState::Dropped}}}));
    }
    ::chmod(tree.scratch_root().c_str(), 0700);
    ::chmod((tree.scratch_root() / "backup").c_str(), 0700);
    fs::path newest = scratch();
    newest += ".kept-200";
    const std::string kept_dump = (newest / "rollback" / "alice_db1.sql").string();
    std::optional<bool> exists = c.exists;
    host.on_exists = [&](const DatabaseName&) { return exists; };
    host.on_load = [&](const DatabaseName&, const fs::path& path) -> BackupResult<void> {
      if (c.load_fails && path == kept_dump) return core::Err{BackupError::load_failed(1, c.error)};
      if (path == kept_dump) exists = true;
      return core::Unit{};
    };
    const auto before = host.calls().size();
    auto r = restore();
    const std::vector<std::string> all = host.calls();
    std::vector<std::string> calls;
    for (std::size_t i = before; i < all.size(); ++i) {
      const std::string& call = all[i];
      if (call.starts_with("drop") || call.starts_with("load") || call.starts_with("dump") ||
          call.starts_with("database_exists")) {
        calls.push_back(call);
      }
    }
    const std::string dump = "dump_database alice_db1 " + (rollback() / "alice_db1.sql").string();
    const std::string drop = "drop_database alice_db1";
    const std::string load = "load_dump alice_db1 " + (scratch() / "databases" / "alice_db1.sql").string();
    std::vector<std::string> want{"database_exists alice_db1"};
    if (c.put_back) want.push_back("load_dump alice_db1 " + kept_dump);
    // After a refusal the server is asked what the failed load made; it
    // made nothing here, so nothing is dropped.
    if (c.load_fails && c.kept) want.push_back("database_exists alice_db1");
    // Then the restore itself: a database still missing is only loaded.
    if (c.succeeds && exists == true) want.insert(want.end(), {"database_exists alice_db1", dump, drop, load});
    if (c.succeeds && exists == false) want.insert(want.end(), {"database_exists alice_db1", load});
    EXPECT_EQ(calls, want);
    EXPECT_EQ(static_cast<bool>(r), c.succeeds);
    if (!r) {
      EXPECT_EQ(r.error(), BackupError::reload_pending({newest.string()}));
    }
    if (!r || c.kept) {
      EXPECT_EQ(slurp(newest / "rollback" / "alice_db1.sql"), "-- from 200" + (c.complete ? end : "\n"));
    } else {
      EXPECT_FALSE(present(newest));
    }
    if (c.kept) {
      const auto after = read_ledger(newest)->databases;
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0].database, "alice_db1");
      EXPECT_EQ(after[0].state, DumpState::Kept);
    }
    fs::path older = scratch();
    older += ".kept-100";
    EXPECT_EQ(slurp(older / "rollback" / "alice_db1.sql"), "-- from 100" + (c.complete ? end : "\n"));
  }
}

// Each rename of the swap is followed by a sync of both directories it
// touched, so that a power loss after a reported success cannot bring back
// the home that was replaced.
std::vector<std::string> g_file_calls;
bool g_fail_dump_sync = false;
std::string fd_path(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "?" : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(Restore, EverySwapRenameIsFollowedBySyncsOfBothDirectories) {
  make_backup(0);
  static const FileCalls recording{
      ::fdatasync,
      [](int fd) {
        g_file_calls.push_back("fsync " + fd_path(fd));
        return ::fsync(fd);
      },
      [](int od, const char* o, int nd, const char* n) {
        g_file_calls.push_back(std::string("rename ") + fs::path(o).filename().string() + " " +
                               fs::path(n).filename().string());
        return ::renameat(od, o, nd, n);
      }};
  g_file_calls.clear();
  set_file_calls(&recording);
  auto r = restore();
  set_file_calls(nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string home_root = (tree.top() / "home").string();
  const std::string restore_root = places().restore_root.string();
  const std::string swap = kId + ".swap";
  EXPECT_EQ(g_file_calls,
            (std::vector<std::string>{"fsync " + restore_root + "/alice." + swap + ".partial",
                                      "rename alice." + swap + ".partial alice." + swap, "fsync " + restore_root,
                                      "rename alice alice.previous." + kId, "fsync " + home_root,
                                      "fsync " + restore_root, "rename alice." + kId + " alice",
                                      "fsync " + restore_root, "fsync " + home_root}));
}

// A pre-restore dump is on disk, with the directory entries leading to it,
// before its database is dropped: after a power loss it is the only copy.
// A sync that fails drops nothing.
TEST_F(Restore, APreRestoreDumpIsSyncedBeforeItsDatabaseIsDropped) {
  make_backup(2);
  static const FileCalls recording{
      ::fdatasync,
      [](int fd) {
        const std::string what = "fsync " + fd_path(fd);
        g_file_calls.push_back(what);
        if (what.ends_with("alice_db1.sql") && g_fail_dump_sync) {
          errno = EIO;
          return -1;
        }
        return ::fsync(fd);
      },
      ::renameat};
  host.on_drop = [](const DatabaseName& db) -> BackupResult<void> {
    g_file_calls.push_back("drop " + db.str());
    return core::Unit{};
  };
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the dump's sync fails" : "every sync succeeds");
    g_file_calls.clear();
    g_fail_dump_sync = fail;
    set_file_calls(&recording);
    auto r = restore();
    set_file_calls(nullptr);
    std::vector<std::string> until_swap;
    for (const auto& c : g_file_calls) {
      if (c.ends_with(".partial")) break;  // the marker's own
      until_swap.push_back(c);
    }
    const std::string rb = rollback().string();
    if (fail) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BackupError::rolled_back("alice_db1", {}));
      // Nothing dropped; the dump, never an only copy, went with the scratch.
      ASSERT_FALSE(until_swap.empty());
      EXPECT_EQ(until_swap.front(), "fsync " + rb + "/alice_db1.sql");
      EXPECT_EQ(std::count_if(until_swap.begin(), until_swap.end(),
                              [](const std::string& c) { return c.starts_with("drop"); }),
                0);
      EXPECT_FALSE(present(rollback() / "alice_db1.sql"));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(until_swap, (std::vector<std::string>{
                                "fsync " + rb + "/alice_db1.sql", "fsync " + rb, "fsync " + scratch().string(),
                                "fsync " + scratch().parent_path().string(), "drop alice_db1",
                                "fsync " + rb + "/alice_db2.sql", "fsync " + rb, "drop alice_db2"}));
    }
  }
}

// A creation of the same id does the same.
TEST_F(Restore, ACreationOfTheSameIdKeepsAnEarlierRollbackSetAside) {
  fs::create_directories(rollback());
  ::chmod(tree.scratch_root().c_str(), 0700);
  ::chmod((tree.scratch_root() / "backup").c_str(), 0700);
  ::chmod(scratch().c_str(), 0700);
  ::chmod(rollback().c_str(), 0700);
  write_whole_file(rollback() / "alice_db1.sql", "only copy\n", O_CREAT);
  make_backup(0);
  fs::path kept = scratch();
  kept += ".kept-1700000000";
  EXPECT_EQ(slurp(kept / "rollback" / "alice_db1.sql"), "only copy\n");
}

TEST_F(Restore, ASecondRestoreOfTheAccountIsBusyWithoutAReport) {
  make_backup(0);
  auto held = accounts::take_account_lock(account_named("alice"));
  ASSERT_TRUE(held);
  auto r = restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Busy);
  EXPECT_TRUE(sink.reports.empty());
}

// The scratch directory is the id's, whatever the account: while another
// operation holds the id, a restore is Busy before it reports or touches
// anything.
TEST_F(Restore, AnIdAnotherOperationHoldsIsBusyWithoutAReport) {
  make_backup(1);
  fs::create_directories(rollback());
  ::chmod(scratch().c_str(), 0700);
  write_whole_file(rollback() / "alice_db1.sql", "the other operation's\n", O_CREAT);
  auto held = claim_backup_id(backup_id(kId));
  ASSERT_TRUE(held);
  const auto before = host.calls().size();
  auto r = restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Busy);
  EXPECT_TRUE(sink.reports.empty());
  EXPECT_EQ(host.calls().size(), before);
  EXPECT_EQ(slurp(rollback() / "alice_db1.sql"), "the other operation's\n");
  EXPECT_TRUE(home_is_old());
  // The restore released what it took: once the id is free it runs.
  held.reset();
  auto again = restore();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(claim_backup_id(backup_id(kId)));
}

// A refusal before the restore has set an earlier restore's rollback set
// aside must not remove that set with the scratch directory.
TEST_F(Restore, AnEarlierRollbackSetSurvivesARefusalBeforeTheScratchIsMade) {
  make_backup(0);
  fs::create_directories(rollback());
  write_whole_file(rollback() / "alice_db1.sql", "only copy\n", O_CREAT);
  std::string wrong = sha_;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto r = restore(std::nullopt, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BackupError(K::ChecksumMismatch));
  EXPECT_EQ(slurp(rollback() / "alice_db1.sql"), "only copy\n");
}

// A database that no longer exists (dropped by hand) has no present state
// to dump: the backup's dump creates it, and a rollback drops it again, as
// it did not exist before.
TEST_F(Restore, ADatabaseThatNoLongerExistsIsCreatedAndDroppedAgainOnARollback) {
  struct Case {
    const char* what;
    std::string missing;   // the database the server lacks
    std::string fail_load;  // the database whose backup load fails ("" none)
    std::vector<std::string> calls;  // after the creation's two dumps
    std::optional<BackupError> error;
  };
  make_backup(2);
  const std::string rb = rollback().string() + "/";
  const std::string ex = (scratch() / "databases").string() + "/";
  const Case cases[] = {
      {"the first is missing",
       "alice_db1",
       "",
       {"load_dump alice_db1 " + ex + "alice_db1.sql", "dump_database alice_db2 " + rb + "alice_db2.sql",
        "drop_database alice_db2", "load_dump alice_db2 " + ex + "alice_db2.sql"},
       std::nullopt},
      {"the first is missing, the second's load fails",
       "alice_db1",
       "alice_db2",
       {"load_dump alice_db1 " + ex + "alice_db1.sql", "dump_database alice_db2 " + rb + "alice_db2.sql",
        "drop_database alice_db2", "load_dump alice_db2 " + ex + "alice_db2.sql", "drop_database alice_db2",
        "load_dump alice_db2 " + rb + "alice_db2.sql", "drop_database alice_db1"},
       BackupError::rolled_back("alice_db2", {"alice_db2", "alice_db1"})},
      {"the second is missing and its load fails",
       "alice_db2",
       "alice_db2",
       {"dump_database alice_db1 " + rb + "alice_db1.sql", "drop_database alice_db1",
        "load_dump alice_db1 " + ex + "alice_db1.sql", "load_dump alice_db2 " + ex + "alice_db2.sql",
        "drop_database alice_db2", "drop_database alice_db1", "load_dump alice_db1 " + rb + "alice_db1.sql"},
       BackupError::rolled_back("alice_db2", {"alice_db2", "alice_db1"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.on_exists = [&](const DatabaseName& db) -> std::optional<bool> { return db.str() != c.missing; };
    host.on_load = [&](const DatabaseName& db, const fs::path& path) -> BackupResult<void> {
      if (db.str() == c.fail_load && path.string().starts_with(ex)) return core::Err{BackupError::load_failed(1)};
      return core::Unit{};
    };
    const auto before = database_calls().size();
    auto r = restore();
    std::vector<std::string> calls = database_calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(home_is_old());
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, (RestoreOutcome{2, 2, true}));
    }
    // Every database holds what it held before or the backup's: nothing
    // of the scratch stays.
    EXPECT_FALSE(present(scratch()));
    if (!c.error) {
      fs::remove_all(tree.home());
      fs::create_directories(tree.home());
      std::ofstream(tree.home() / "old.txt") << "old\n";
    }
  }
}

// A home that is gone (removed by hand) has nothing to park: the staged
// tree is renamed to the home path, behind a marker that says so.
std::optional<RestoreMarker> g_marker_seen;
TEST_F(Restore, AHomeThatIsGoneIsRestoredByOneRename) {
  make_backup(0);
  fs::remove_all(tree.home());
  g_marker_seen.reset();
  static fs::path marker_path;
  marker_path = places().marker;
  set_step_hook([](Step step, const std::string&) {
    if (step != Step::MarkerWritten) return;
    auto m = read_restore_marker(marker_path);
    if (m) g_marker_seen = *m;
  });
  auto r = restore();
  set_step_hook(nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(home_is_new());
  struct stat st {};
  ASSERT_EQ(::lstat(tree.home().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 33u);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  expect_no_leftovers("success");
  ASSERT_TRUE(g_marker_seen);
  EXPECT_TRUE(g_marker_seen->home_was_absent);
  EXPECT_EQ(sink.reports, (std::vector<std::pair<RestoreStage, std::uint32_t>>{
                              {V, 0}, {V, 10}, {RD, 30}, {RF, 70}, {RF, 82}, {RF, 95}, {F, 95}, {F, 99}}));

  // The one rename fails: the account is left as it was, without a home,
  // and no marker is left for the start-up to misread.
  fs::remove_all(tree.home());
  static const FileCalls refusing{::fdatasync, ::fsync, [](int od, const char* o, int nd, const char* n) {
                                    if (fs::path(o).filename() == "alice." + kId) {
                                      errno = EXDEV;
                                      return -1;
                                    }
                                    return ::renameat(od, o, nd, n);
                                  }};
  set_file_calls(&refusing);
  auto refused = restore();
  set_file_calls(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BackupError(K::StagingUnusable));
  EXPECT_FALSE(present(tree.home()));
  expect_no_leftovers("the rename failed");
}

// After a failure only the pre-restore dumps that are the only copy of a
// database's earlier contents stay, at once: no extracted dumps, no
// manifest, no dump of a database that was rolled back. Retried failures
// add at most one such set each, until a set awaits its reload or the only
// copies reach their limit: then restores are refused and add none.
TEST_F(Restore, FailedRestoresKeepOnlyTheDumpsNoDatabaseHoldsAgain) {
  struct Case {
    const char* what;
    std::function<void(Restore&)> arrange;
    std::vector<std::string> dumps_left;  // in each failure's set; empty: no set
    std::size_t sets;  // the first set awaiting a reload, or the only copies up to their limit, stop the rest
  };
  const Case cases[] = {
      {"every database rolled back",
       [](Restore& t) {
         t.host.on_load = [](const DatabaseName& db, const fs::path& path) -> BackupResult<void> {
           if (db.str() == "alice_db2" && path.string().find("/databases/") != std::string::npos) {
             return core::Err{BackupError::load_failed(1)};
           }
           return core::Unit{};
         };
       },
       {},
       0},
      // The server refuses the first one's dump for its content: kept,
      // never tried again, so the sets are only copies up to their limit.
      {"the first could not be rolled back",
       [](Restore& t) {
         t.host.on_load = [](const DatabaseName& db, const fs::path& path) -> BackupResult<void> {
           const bool backup = path.string().find("/databases/") != std::string::npos;
           if (db.str() == "alice_db2" && backup) return core::Err{BackupError::load_failed(1)};
           if (db.str() == "alice_db1" && !backup) return core::Err{BackupError::load_failed(1, 1064)};
           return core::Unit{};
         };
       },
       {"alice_db1.sql"},
       kOnlyCopySetsLimit},
      // The server goes away before the first one's dump is back: it awaits
      // its reload, and restores are refused.
      {"the server went away during the rollback",
       [](Restore& t) {
         auto gone = std::make_shared<bool>(false);
         t.host.on_load = [gone](const DatabaseName& db, const fs::path& path) -> BackupResult<void> {
           const bool backup = path.string().find("/databases/") != std::string::npos;
           if (db.str() == "alice_db2" && backup) return core::Err{BackupError::load_failed(1)};
           if (db.str() == "alice_db1" && !backup) *gone = true;
           if (*gone) return core::Err{BackupError::load_failed(1)};
           return core::Unit{};
         };
         t.host.on_exists = [gone](const DatabaseName&) -> std::optional<bool> {
           if (*gone) return std::nullopt;
           return true;
         };
       },
       {"alice_db1.sql"},
       1},
      {"the identity changed after both were replaced",
       [](Restore& t) {
         // Another uid once the databases are replaced, for that restore.
         auto loaded = std::make_shared<bool>(false);
         t.host.on_load = [loaded](const DatabaseName&, const fs::path&) -> BackupResult<void> {
           *loaded = true;
           return core::Unit{};
         };
         t.host.on_identity = [loaded](const auto&) -> BackupResult<core::privs::AccountIds> {
           const bool changed = *loaded;
           *loaded = false;
           return core::privs::AccountIds{changed ? 1235u : 1234u, 1234};
         };
       },
       {"alice_db1.sql", "alice_db2.sql"},
       kOnlyCopySetsLimit},
  };
  make_backup(2);
  constexpr int kFailures = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree.scratch_root() / "backup");
    c.arrange(*this);
    for (int i = 0; i < kFailures; ++i) ASSERT_FALSE(restore());
    std::vector<std::string> sets;
    for (const std::string& name : entries_of(tree.scratch_root() / "backup")) {
      const fs::path set = tree.scratch_root() / "backup" / name;
      EXPECT_EQ(entries_of(set), (std::vector<std::string>{"ledger.json", "rollback"})) << name;
      EXPECT_EQ(entries_of(set / "rollback"), c.dumps_left) << name;
      sets.push_back(name);
    }
    EXPECT_EQ(sets.size(), c.sets);
    EXPECT_TRUE(home_is_old());
    host.on_load = [](const DatabaseName&, const fs::path&) -> BackupResult<void> { return core::Unit{}; };
    host.on_identity = [](const auto&) -> BackupResult<core::privs::AccountIds> {
      return core::privs::AccountIds{1234, 1234};
    };
    host.on_exists = [](const DatabaseName&) -> std::optional<bool> { return true; };
  }
}

// Where quotas are enforced, a home that would not fit beside the live one
// under the account's limit is refused before anything is extracted, with
// what is free and what is needed: the blocks and inodes the home took when
// it was backed up, where an inode limit is set.
TEST_F(Restore, AHomeLargerThanTheFreeQuotaIsRefusedBeforeStaging) {
  write_whole_file(tree.home() / "site.bin", std::string(10000, 'x'), O_CREAT | O_TRUNC);
  make_backup(1);
  const BackupManifest manifest =
      read_sidecar(tree.account_dir() / (kId + ".meta.json")).readable_backup().manifest;
  ASSERT_TRUE(manifest.home_allocated_bytes && manifest.home_inodes);
  const std::uint64_t needed = *manifest.home_allocated_bytes;
  const std::uint64_t inodes = *manifest.home_inodes;
  ASSERT_GT(needed, 0u);
  ASSERT_GE(inodes, 2u);  // the home and its file at least
  constexpr std::uint64_t kNoBlockLimit = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::optional<QuotaRoom> room;
    std::optional<BackupError> error;
  };
  const Case cases[] = {
      {"no quota enforced", std::nullopt, std::nullopt},
      {"exactly enough free", QuotaRoom{needed + 4096, 4096}, std::nullopt},
      {"one byte short", QuotaRoom{needed + 4095, 4096}, BackupError::quota_too_small(needed - 1, needed)},
      {"already over the limit", QuotaRoom{4096, 8192}, BackupError::quota_too_small(0, needed)},
      {"exactly enough inodes free", QuotaRoom{kNoBlockLimit, 4096, inodes + 7, 7}, std::nullopt},
      {"one inode short", QuotaRoom{kNoBlockLimit, 4096, inodes + 6, 7},
       BackupError::inode_quota_too_small(inodes - 1, inodes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.on_quota = [&](const core::validation::AccountName&) { return c.room; };
    const auto before = host.calls().size();
    auto r = restore();
    std::vector<std::string> touched;
    const auto all = host.calls();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].starts_with("extract home") || all[i].starts_with("extract databases") ||
          all[i].starts_with("drop") || all[i].starts_with("load") || all[i].starts_with("dump")) {
        touched.push_back(all[i]);
      }
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(touched.empty()) << touched.front();
      EXPECT_TRUE(home_is_old());
      expect_no_leftovers(c.what);
      EXPECT_FALSE(present(scratch()));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(home_is_new());
      fs::remove(tree.home() / "restored.txt");
      std::ofstream(tree.home() / "old.txt") << "old\n";
    }
  }
}

// The worker that unpacks the home is not held to the account's quota, nor
// is root's hand-over: a staging tree that lands the account over its limit
// (the home grew after it was measured for its backup) is refused before
// any database or the live home changes, with what was free and what the
// tree took.
TEST_F(Restore, AStagedHomeThatLandsOverTheQuotaIsRefusedBeforeAnythingLive) {
  write_whole_file(tree.home() / "site.bin", std::string(10000, 'x'), O_CREAT | O_TRUNC);
  make_backup(1);
  constexpr std::uint64_t kNoBlockLimit = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    QuotaRoom before;
    QuotaRoom after;
    std::optional<BackupError> error;
  };
  const Case cases[] = {
      {"within the limit", QuotaRoom{1 << 30, 4096}, QuotaRoom{1 << 30, 1 << 29}, std::nullopt},
      {"over the block limit", QuotaRoom{1 << 30, 4096}, QuotaRoom{1 << 30, (1 << 30) + 1},
       BackupError::quota_too_small((1 << 30) - 4096, (1 << 30) + 1 - 4096)},
      {"over the inode limit", QuotaRoom{kNoBlockLimit, 4096, 100, 10}, QuotaRoom{kNoBlockLimit, 8192, 100, 101},
       BackupError::inode_quota_too_small(90, 91)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    host.on_quota = [&](const core::validation::AccountName&) -> std::optional<QuotaRoom> {
      return asked++ == 0 ? c.before : c.after;
    };
    const auto before = host.calls().size();
    auto r = restore();
    EXPECT_EQ(asked, 2);
    std::vector<std::string> live;
    const auto all = host.calls();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].starts_with("drop") || all[i].starts_with("load") || all[i].starts_with("dump")) {
        live.push_back(all[i]);
      }
    }
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(live.empty()) << live.front();
      EXPECT_TRUE(home_is_old());
      expect_no_leftovers(c.what);
      EXPECT_FALSE(present(scratch()));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(home_is_new());
      fs::remove(tree.home() / "restored.txt");
      std::ofstream(tree.home() / "old.txt") << "old\n";
    }
  }
}

// Four older sets that hold the only copy of databases' earlier contents,
// then a run of restores that fail and roll every database back: the
// start-up reaping keeps the four, as the failures left nothing that could
// count in their place.
TEST_F(Restore, RolledBackFailuresNeverPushAnOnlyCopyOutOfTheKeptSets) {
  make_backup(1);
  const fs::path backup_dir = tree.scratch_root() / "backup";
  std::vector<fs::path> only_copies;
  for (int i = 0; i < 4; ++i) {
    const fs::path set = backup_dir / ("1111111" + std::to_string(i) + "-1111-4111-8111-111111111111");
    fs::create_directories(set / "rollback");
    write_whole_file(set / "rollback" / "alice_db1.sql", "only copy " + std::to_string(i) + "\n", O_CREAT);
    const struct timeval old[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    ::utimes((set / "rollback").c_str(), old);
    only_copies.push_back(set / "rollback" / "alice_db1.sql");
  }
  ::chmod(backup_dir.c_str(), 0700);
  ::chmod(tree.scratch_root().c_str(), 0700);
  host.on_load = [](const DatabaseName&, const fs::path& path) -> BackupResult<void> {
    if (path.string().find("/databases/") != std::string::npos) return core::Err{BackupError::load_failed(1)};
    return core::Unit{};
  };
  for (int i = 0; i < 6; ++i) {
    auto r = restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::rolled_back("alice_db1", {"alice_db1"}));
  }
  RecoveryPlaces at;
  at.home_root = tree.top() / "home";
  at.restore_root = places().restore_root;
  at.scratch_root = tree.scratch_root();
  const RecoveryReport report = recover_in(at);
  EXPECT_EQ(report.rollback_sets_kept, 4u);
  for (const fs::path& dump : only_copies) EXPECT_TRUE(present(dump)) << dump;
}

}  // namespace
}  // namespace qorin::ops::backup
