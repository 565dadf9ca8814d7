// The start-up recovery on a private tree: each swap state's action, the
// markers it refuses and leaves, the reaping of the scratch tree with its
// rollback sets and their retention, and that a second run changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backup_id.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/reload_retry.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "ops/backup/rollback_set.hpp"
#include "fake_host.hpp"
#include "support/eventually.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;


class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorin-recovery.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    places_.home_root = top_ / "home";
    places_.restore_root = top_ / "home" / ".qorin-restore";
    places_.scratch_root = top_ / "scratch";
    fs::create_directories(places_.restore_root);
    ::chmod(places_.restore_root.c_str(), 0711);
  }
  void TearDown() override { fs::remove_all(top_); }

  fs::path home() const { return places_.home_root / "alice"; }
  fs::path previous() const { return places_.restore_root / ("alice.previous." + kId); }
  fs::path staging() const { return places_.restore_root / ("alice." + kId); }
  fs::path marker() const { return places_.restore_root / ("alice." + kId + ".swap"); }
  void tree_at(const fs::path& p, const std::string& tag) const {
    fs::create_directories(p);
    std::ofstream(p / "which") << tag;
  }
  std::string which(const fs::path& p) const { return present(p / "which") ? slurp(p / "which") : "-"; }
  void write_marker() const {
    ASSERT_TRUE(write_restore_marker(marker(), account_named("alice"), backup_id(kId), 1234, 33, 0750));
  }
  RecoveryReport run() {
    events_.clear();
    return recover_in(places_, &events_);
  }
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (const auto& e : events_) out.push_back(e.number);
    return out;
  }

  fs::path top_;
  RecoveryPlaces places_;
  std::vector<RecoveryEvent> events_;
};

TEST_F(Recovery, EachSwapStateEndsAsItsActionSays) {
  struct Case {
    const char* what;
    bool home, parked, staged;
    // What is at the home, parked and staging paths afterwards ("-": nothing).
    std::string home_after, parked_after, staged_after;
    bool marker_after;
    int event;  // 0: none
    RecoveryReport counts;
  };
  // Unmarked entries are the staging and parked trees still there once the
  // marker was handled: none that its handling moved or removed.
  const Case cases[] = {
      {"never moved", true, false, true, "old", "-", "-", false, 7, {.swaps_abandoned = 1}},
      {"between renames", false, true, true, "new", "-", "-", false, 8, {.swaps_completed = 1}},
      {"staging only", false, false, true, "new", "-", "-", false, 8, {.swaps_completed = 1}},
      {"swapped, previous parked", true, true, false, "new", "-", "-", false, 11, {.swaps_completed = 1}},
      {"finished", true, false, false, "new", "-", "-", false, 0, {.swaps_already_done = 1}},
      {"unexpected home", true, true, true, "new", "old", "-", false, 12, {.refused = 1}},
      {"nothing left", false, false, false, "-", "-", "-", false, 13, {.refused = 1}},
      {"no replacement", false, true, false, "old", "-", "-", false, 14, {.swaps_rolled_back = 1}},
  };
  for (const Case& c : cases) {
    fs::remove_all(places_.home_root / "alice");
    for (const auto& name : names_in(places_.restore_root)) fs::remove_all(places_.restore_root / name);
    if (c.home) tree_at(home(), c.parked ? "new" : (c.staged ? "old" : "new"));
    if (c.parked) tree_at(previous(), "old");
    if (c.staged) tree_at(staging(), "new");
    write_marker();
    RecoveryReport report = run();
    const std::uint32_t left = (c.parked_after != "-" ? 1u : 0u) + (c.staged_after != "-" ? 1u : 0u);
    RecoveryReport expected = c.counts;
    expected.unmarked_left = left;
    EXPECT_EQ(report, expected) << c.what;
    std::vector<int> marker_events;
    std::uint32_t left_warnings = 0;
    for (int n : numbers()) {
      if (n != 3) marker_events.push_back(n);
      if (n == 3) ++left_warnings;
    }
    EXPECT_EQ(marker_events, c.event ? std::vector<int>{c.event} : std::vector<int>{}) << c.what;
    EXPECT_EQ(left_warnings, left) << c.what;
    EXPECT_EQ(which(home()), c.home_after) << c.what;
    EXPECT_EQ(which(previous()), c.parked_after) << c.what;
    EXPECT_EQ(which(staging()), c.staged_after) << c.what;
    EXPECT_EQ(present(marker()), c.marker_after) << c.what;
    if (c.home_after != "-" && c.event != 12 && c.event != 0 && c.event != 7) {
      struct stat st {};
      ASSERT_EQ(::lstat(home().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1234u) << c.what;
      EXPECT_EQ(st.st_gid, 33u) << c.what;
      EXPECT_EQ(st.st_mode & 07777, 0750u) << c.what;
    }
    // A second run finds nothing of this swap left to do.
    RecoveryReport again = run();
    EXPECT_EQ(again, RecoveryReport{.unmarked_left = left}) << c.what;
    EXPECT_EQ(which(home()), c.home_after) << c.what;
  }
}

// A marker of a restore whose account had no home: its staged tree goes to
// the home path alone (nothing was parked), and a home already moved in
// gets the marker's owner and mode, which the killed restore may not have
// set yet. A home the restore did not put there is left alone.
TEST_F(Recovery, AMarkerOfARestoreWithoutAHomeIsCompletedByOneRename) {
  struct Case {
    const char* what;
    bool home, staged;
    std::string home_after;
    int event;
    RecoveryReport counts;
  };
  const Case cases[] = {
      {"staging only", false, true, "new", 21, {.swaps_completed = 1}},
      {"moved in, owner not yet set", true, false, "new", 11, {.swaps_completed = 1}},
      {"a home appeared meanwhile", true, true, "appeared", 7, {.swaps_abandoned = 1}},
      {"nothing left", false, false, "-", 13, {.refused = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    for (const auto& name : names_in(places_.restore_root)) fs::remove_all(places_.restore_root / name);
    if (c.home) tree_at(home(), c.staged ? "appeared" : "new");
    if (c.home) ::chmod(home().c_str(), 0700);
    if (c.staged) tree_at(staging(), "new");
    ASSERT_TRUE(write_restore_marker(marker(), account_named("alice"), backup_id(kId), 1234, 33, 0750, true));
    // The staged tree is gone in every case: nothing is left unmarked.
    RecoveryReport report = run();
    EXPECT_EQ(report, c.counts);
    EXPECT_EQ(numbers(), std::vector<int>{c.event});
    EXPECT_EQ(which(home()), c.home_after);
    EXPECT_FALSE(present(staging()));
    EXPECT_FALSE(present(marker()));
    struct stat st {};
    if (c.home_after == "new") {
      ASSERT_EQ(::lstat(home().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 33u);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    RecoveryReport again = run();
    EXPECT_EQ(again, RecoveryReport{});
  }
}

TEST_F(Recovery, MarkersItCannotTrustAreLeftInPlace) {
  const fs::path target = top_ / "target";
  fs::create_directories(target);
  fs::create_directory_symlink(target, home());
  tree_at(staging(), "new");
  write_marker();
  // A marker of another version, and one naming an account no agent writes.
  const fs::path v2 = places_.restore_root / "bob.x.swap";
  std::ofstream(v2) << R"({"version":2,"account":"bob","backup_id":"x","owner_uid":1,"home_gid":1,"home_mode":1})";
  const fs::path bad = places_.restore_root / "Bad.x.swap";
  std::ofstream(bad) << R"({"version":1,"account":"../etc","backup_id":"x","owner_uid":1,"home_gid":1,"home_mode":1})";
  const fs::path partial = places_.restore_root / "carol.x.swap.partial";
  std::ofstream(partial) << "{";

  for (int round = 0; round < 2; ++round) {
    RecoveryReport r = run();
    EXPECT_EQ(r.refused, 3u);
    EXPECT_EQ(r.unmarked_left, 1u);  // the staging tree
    std::vector<int> n = numbers();
    std::sort(n.begin(), n.end());
    EXPECT_EQ(n, (std::vector<int>{3, 4, 5, 16}));
    EXPECT_TRUE(present(marker()));
    EXPECT_TRUE(present(v2));
    EXPECT_TRUE(present(bad));
    EXPECT_FALSE(present(partial));
    EXPECT_EQ(which(staging()), "new");
    EXPECT_TRUE(fs::is_symlink(home()));
  }
}

// A marker is acted on only for the uid it was written for: an account of
// the same name made since (another uid), or none, never gets the staged
// tree as its home; everything stays for an operator, marker included.
TEST_F(Recovery, AMarkerOfAFormerAccountOfTheNameTouchesNothing) {
  tree_at(previous(), "old");
  tree_at(staging(), "new");
  write_marker();  // owner 1234
  testing::FakeBackupHost host;
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "made again under another uid" : "deleted");
    host.on_identity = [&](const auto&) -> BackupResult<core::privs::AccountIds> {
      if (!exists) return core::Err{BackupError(BackupError::Kind::IdentityUnavailable)};
      return core::privs::AccountIds{1299, 1299};
    };
    events_.clear();
    const RecoveryReport r = recover_in(places_, &events_, &host);
    EXPECT_EQ(r.refused, 1u);
    EXPECT_EQ(r.swaps_completed + r.swaps_rolled_back, 0u);
    const std::vector<int> seen = numbers();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 25), 1);
    EXPECT_TRUE(present(marker()));
    EXPECT_FALSE(present(home()));
    EXPECT_EQ(which(staging()), "new");
    EXPECT_EQ(which(previous()), "old");
  }
}

TEST_F(Recovery, AHeldLockLeavesTheSwapForTheNextStart) {
  tree_at(previous(), "old");
  tree_at(staging(), "new");
  write_marker();
  {
    auto held = accounts::take_account_lock(account_named("alice"));
    ASSERT_TRUE(held);
    RecoveryReport r = run();
    EXPECT_EQ(r.refused, 1u);
    EXPECT_TRUE(present(marker()));
    EXPECT_EQ(which(staging()), "new");
  }
  RecoveryReport r = run();
  EXPECT_EQ(r.swaps_completed, 1u);
  EXPECT_EQ(which(home()), "new");
}

TEST_F(Recovery, AStagingRootThatIsNotRootsAloneIsRefusedWhole) {
  write_marker();
  ::chmod(places_.restore_root.c_str(), 0771);
  RecoveryReport r = run();
  EXPECT_EQ(r.refused, 1u);
  EXPECT_EQ(numbers(), std::vector<int>{1});
  EXPECT_TRUE(present(marker()));

  // A missing root is a host where no restore ever ran, as a missing
  // scratch root: passed over without a word.
  fs::remove_all(places_.restore_root);
  r = run();
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(numbers().empty());
}

// A staging tree left without a marker (its restore died in the database
// step, before the swap) is charged to the account for ever unless it goes:
// it does when its name is the account's restore and the account's present
// uid owns it; anything else stays for an operator (E3).
TEST_F(Recovery, AStagingTreeWithoutAMarkerGoesWhenItIsTheAccountsOwn) {
  struct Case {
    const char* what;
    std::string name;
    uid_t owner;
    bool marker_left;  // a marker that could not be read, left in place
    bool removed;
  };
  const Case cases[] = {
      {"the account's own", "alice." + kId, 1234, false, true},
      {"another uid's", "alice." + kId, 999, false, false},
      {"not a restore's name", "alice.notes", 1234, false, false},
      {"its marker left for an operator", "alice." + kId, 1234, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : fs::directory_iterator(places_.restore_root)) fs::remove_all(entry.path());
    const fs::path tree = places_.restore_root / c.name;
    tree_at(tree, "staged");
    ASSERT_EQ(::chown(tree.c_str(), c.owner, c.owner), 0);
    if (c.marker_left) std::ofstream(places_.restore_root / (c.name + ".swap")) << "not a marker";
    FakeBackupHost host;
    events_.clear();
    recover_in(places_, &events_, &host);
    EXPECT_EQ(present(tree), !c.removed);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), RecoveryEvent{7, "alice"}), c.removed ? 1 : 0);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), RecoveryEvent{3, tree.string()}), c.removed ? 0 : 1);
  }
}

// Six sets, aged one day apart. Sets whose ledger records that their
// databases were dropped hold the only copy of content no database holds:
// every one is kept however many there are, and the account is warned
// about (E28). Sets of an earlier agent, without a ledger, cannot show what
// they hold: the newest four of those remain.
TEST_F(Recovery, OnlyCopiesAreAllKeptAndUnrecordedSetsKeepTheNewestFour) {
  struct Case {
    const char* what;
    bool recorded;
    std::size_t removed;  // the oldest ones
    int warned;           // E28
  };
  const Case cases[] = {
      {"only copies, recorded as such", true, 0, 1},
      {"sets of an earlier agent", false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(places_.scratch_root);
    const fs::path backup = places_.scratch_root / "backup";
    fs::create_directories(backup);
    ::chmod(places_.scratch_root.c_str(), 0700);
    std::ofstream(places_.scratch_root / "stray") << "x";
    // A creation's scratch: no rollback.
    fs::create_directories(backup / "a" / "databases");
    std::ofstream(backup / "a" / "manifest.json") << "{}";
    // An empty rollback directory holds nothing worth keeping.
    fs::create_directories(backup / "b" / "rollback");
    std::vector<fs::path> sets;
    for (int i = 0; i < 6; ++i) {
      const fs::path id = backup / ("set" + std::to_string(i));
      fs::create_directories(id / "rollback");
      fs::create_directories(id / "databases");
      std::ofstream(id / "rollback" / "alice_z.sql") << "z";
      std::ofstream(id / "rollback" / "alice_a.sql") << "a";
      if (c.recorded) {
        ASSERT_TRUE(write_ledger(id, {1, "alice", 1234, {{"alice_z", DumpState::Loaded},
                                                         {"alice_a", DumpState::Loaded}}}));
      }
      const struct timespec times[2] = {{1700000000 + i * 86400, 0}, {1700000000 + i * 86400, 0}};
      ::utimensat(AT_FDCWD, (id / "rollback").c_str(), times, AT_SYMLINK_NOFOLLOW);
      sets.push_back(id / "rollback");
    }
    RecoveryReport r = run();
    EXPECT_EQ(r.rollback_sets_kept, 6u - c.removed);
    std::vector<RecoveryEvent> removed;
    std::map<int, int> counted;
    for (const auto& e : events_) {
      if (e.number == 19) removed.push_back(e);
      ++counted[e.number];
    }
    EXPECT_EQ(counted[18], 6);
    EXPECT_EQ(counted[28], c.warned);
    std::vector<RecoveryEvent> oldest;
    for (std::size_t i = 0; i < c.removed; ++i) oldest.push_back({19, sets[i].string()});
    EXPECT_EQ(removed, oldest);
    EXPECT_FALSE(present(places_.scratch_root / "stray"));
    EXPECT_FALSE(present(backup / "a"));
    EXPECT_FALSE(present(backup / "b"));
    for (std::size_t i = c.removed; i < 6; ++i) {
      EXPECT_EQ(names_in(sets[i]), (std::vector<std::string>{"alice_a.sql", "alice_z.sql"}));
      EXPECT_FALSE(present(sets[i].parent_path() / "databases"));
      EXPECT_EQ(present(sets[i].parent_path() / "ledger.json"), c.recorded);
    }
    // stray; a's two children, then a; b; six "databases"; the removed sets.
    EXPECT_EQ(r.scratch_entries_removed, 1u + 2 + 1 + 1 + 6 + c.removed);

    // The next start keeps the same sets and removes the emptied parents.
    r = run();
    EXPECT_EQ(r.rollback_sets_kept, 6u - c.removed);
    EXPECT_EQ(r.scratch_entries_removed, c.removed);
  }
}

// What a kill leaves, by the ledger alone (no database server here): a
// dump of a database never dropped, or one cut while it was written, is a
// duplicate and goes at once; a set whose every dump went is removed; one
// whose database was dropped waits for its reload (counted, never removed).
TEST_F(Recovery, DuplicateDumpsAreRetiredAtOnceAndDueReloadsKept) {
  const fs::path backup = places_.scratch_root / "backup";
  fs::create_directories(backup);
  ::chmod(places_.scratch_root.c_str(), 0700);
  struct Case {
    const char* set;
    DumpState state;
    bool kept;
  };
  const Case cases[] = {
      {"partial", DumpState::Dumping, false},
      {"never-dropped", DumpState::Dumped, false},
      {"maybe-dropped", DumpState::Dropping, true},
      {"dropped", DumpState::Dropped, true},
      {"replaced", DumpState::Loaded, true},
  };
  for (const Case& c : cases) {
    const fs::path set = backup / c.set;
    fs::create_directories(set / "rollback");
    std::ofstream(set / "rollback" / "alice_shop.sql") << "-- part";
    ASSERT_TRUE(write_ledger(set, {1, "alice", 1234, {{"alice_shop", c.state}}}));
  }
  const RecoveryReport r = run();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(present(backup / c.set), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_ledger(backup / c.set)->databases.at(0).state, c.state);
    }
  }
  EXPECT_EQ(r.rollback_sets_kept, 3u);
  EXPECT_EQ(r.reloads_pending, 2u);
}

// Start-up before serving asks nothing of the database server: each set
// with a reload due is left pending for the running daemon. There, each
// account's reload runs on its own worker: while one account's load is held
// (its tenant holds the name), another account's pending reload is done,
// also one that appears later, and the held one completes once let go.
TEST_F(Recovery, ReloadsWaitForServingAndOneHeldAccountHoldsNoOther) {
  const fs::path backup = places_.scratch_root / "backup";
  fs::create_directories(backup);
  ::chmod(places_.scratch_root.c_str(), 0700);
  const std::map<std::string, std::uint32_t> uids = {{"alice", 1234}, {"bob", 1235}, {"carol", 1236}};
  const auto leave_set = [&](const std::string& account) {
    const fs::path set = backup / (account + "-set");
    fs::create_directories(set / "rollback");
    std::ofstream(set / "rollback" / (account + "_shop.sql")) << "CREATE TABLE t (id INT);\n-- Dump completed\n";
    ASSERT_TRUE(write_ledger(set, {1, account, uids.at(account), {{account + "_shop", DumpState::Dropped}}}));
  };
  leave_set("alice");
  leave_set("bob");
  auto host = std::make_shared<FakeBackupHost>();
  host->on_identity = [&](const core::validation::AccountName& a) -> BackupResult<core::privs::AccountIds> {
    return core::privs::AccountIds{uids.at(a.str()), uids.at(a.str())};
  };
  host->on_exists = [](const auto&) -> std::optional<bool> { return false; };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> alice_held{false};
  host->on_load = [&](const auto& db, const auto&) -> BackupResult<void> {
    if (db.str() == "alice_shop") {
      alice_held = true;
      released.wait();
    }
    return core::Unit{};
  };

  const RecoveryReport r = recover_in(places_, &events_, host.get(), false);
  EXPECT_EQ(r.reloads_pending, 2u);
  EXPECT_EQ(r.databases_reloaded, 0u);
  const std::vector<int> seen = numbers();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 26), 2);
  for (const std::string& call : host->calls()) {
    EXPECT_FALSE(call.starts_with("database_exists") || call.starts_with("drop_database") ||
                 call.starts_with("load_dump") || call.starts_with("end_running_drop"))
        << call;
  }

  ReloadRetry retry(host, places_, std::chrono::milliseconds(50));
  const auto gone = [&](const std::string& account) {
    return test::eventually([&] { return !present(backup / (account + "-set")); }, std::chrono::seconds(60),
                            std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(test::eventually([&] { return alice_held.load(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(10)));
  EXPECT_TRUE(gone("bob"));
  leave_set("carol");
  EXPECT_TRUE(gone("carol"));
  EXPECT_TRUE(present(backup / "alice-set"));
  release.set_value();
  EXPECT_TRUE(gone("alice"));
  retry.stop();
}

TEST_F(Recovery, AScratchRootOthersCanWriteIsNotReaped) {
  fs::create_directories(places_.scratch_root);
  ::chmod(places_.scratch_root.c_str(), 0777);
  std::ofstream(places_.scratch_root / "stray") << "x";
  RecoveryReport r = run();
  EXPECT_EQ(r.refused, 1u);
  EXPECT_EQ(numbers(), std::vector<int>{17});
  EXPECT_TRUE(present(places_.scratch_root / "stray"));
}


// A set whose only reload due waits on its restore's marker (left in place
// for an operator) costs the running daemon's retry no lock and no server
// question at any round; once the marker is gone, the next round loads the
// database back with the home the restore never swapped in.
TEST_F(Recovery, ASetWaitingOnAMarkerLeftForAnOperatorIsPassedOverUntilTheMarkerGoes) {
  const fs::path set = places_.scratch_root / "backup" / kId;
  fs::create_directories(set / "rollback");
  ::chmod(places_.scratch_root.c_str(), 0700);
  std::ofstream(set / "rollback" / "alice_shop.sql") << "CREATE TABLE t (id INT);\n-- Dump completed\n";
  ASSERT_TRUE(write_ledger(set, {1, "alice", 1234, {{"alice_shop", DumpState::Loaded, false, "qorin-load-1"}}, true}));
  write_marker();
  auto host = std::make_shared<FakeBackupHost>();
  host->marks["alice_shop"] = "qorin-load-1";
  {
    ReloadRetry retry(host, places_, std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    retry.stop();
  }
  EXPECT_EQ(host->calls(), std::vector<std::string>{});
  EXPECT_EQ(read_ledger(set)->databases.at(0).state, DumpState::Loaded);

  ASSERT_TRUE(fs::remove(marker()));
  ReloadRetry retry(host, places_, std::chrono::milliseconds(10));
  EXPECT_TRUE(test::eventually([&] { return !present(set); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(10)));
  retry.stop();
  const std::vector<std::string> calls = host->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "load_dump alice_shop " + (set / "rollback" / "alice_shop.sql").string()),
            calls.end());
}

// A reload whose load fails for a reason that passes, the same way on
// every try (a statement past its time, a full disk): each try is counted
// in the ledger, and after kReloadTries of them the reload is given up: the
// database is left as it is (nothing dropped), the dump stays as an only
// copy for an operator, with one error event naming it, and no later round
// tries it or takes the account's lock for it.
TEST_F(Recovery, AReloadThatFailsTheSameWayOnEveryTryIsGivenUpAndItsDumpKept) {
  struct Case {
    const char* what;
    std::uint32_t error;  // the load's error number
    bool dump_fails;      // the copy before the drop fails instead (a full disk)
  };
  const Case cases[] = {
      {"a statement past its time", 1969, false},
      {"a lock held past the wait", 1205, false},
      {"the copy before the drop never fits", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events_.clear();
    fs::remove_all(places_.scratch_root);
    const fs::path set = places_.scratch_root / "backup" / kId;
    fs::create_directories(set / "rollback");
    ::chmod(places_.scratch_root.c_str(), 0700);
    const fs::path dump = set / "rollback" / "alice_shop.sql";
    std::ofstream(dump) << "CREATE TABLE t (id INT);\n-- Dump completed\n";
    // Cut after its load had made the database: what the name holds is the
    // daemon's own, to be replaced on every try.
    ASSERT_TRUE(write_ledger(set, {1, "alice", 1234, {{"alice_shop", DumpState::Reloading, false, "qorin-load-1"}}}));
    FakeBackupHost host;
    host.marks["alice_shop"] = "qorin-load-1";
    host.on_exists = [](const auto&) -> std::optional<bool> { return true; };
    host.on_dump = [&](const auto&, const fs::path& path) -> BackupResult<std::uint64_t> {
      if (c.dump_fails) return core::Err{BackupError::dump_failed(2)};
      std::ofstream(path) << "-- nothing but the daemon's own, empty tables\n";
      return 1;
    };
    host.on_load = [&](const auto&, const auto&) -> BackupResult<void> {
      return core::Err{BackupError::load_failed(1, c.error)};
    };
    std::uint32_t tried = 0;
    for (std::uint32_t round = 1; round <= kReloadTries + 2; ++round) {
      const FoundSet found{set, read_ledger(set)};
      const SetRetry r = lock_and_retry_set_reloads(host, found, places_, &events_);
      EXPECT_EQ(r.still_due, round < kReloadTries) << round;
      const auto ledger = read_ledger(set);
      ASSERT_TRUE(ledger) << round;
      if (round < kReloadTries) {
        EXPECT_EQ(ledger->databases.at(0).tries, round);
      }
      tried = std::max(tried, ledger->databases.at(0).tries);
    }
    EXPECT_EQ(tried, kReloadTries);
    const auto ledger = read_ledger(set);
    EXPECT_EQ(ledger->databases.at(0).state, DumpState::Kept);
    EXPECT_TRUE(present(dump));
    const std::vector<std::string> calls = host.calls();
    const auto count = [&](std::string_view prefix) {
      return std::count_if(calls.begin(), calls.end(), [&](const std::string& x) { return x.starts_with(prefix); });
    };
    EXPECT_EQ(count("load_dump"), c.dump_fails ? 0 : static_cast<long>(kReloadTries));
    // Each load was preceded by the drop of what the last one made; none
    // after the reload was given up.
    EXPECT_EQ(count("drop_database"), c.dump_fails ? 0 : static_cast<long>(kReloadTries));
    EXPECT_EQ(numbers(), std::vector<int>{33});
    // Kept like every only copy: the next start reports it and keeps it.
    events_.clear();
    const RecoveryReport report = recover_in(places_, &events_, &host, false);
    EXPECT_EQ(report.reloads_pending, 0u);
    EXPECT_TRUE(present(dump));
  }
}

// The running daemon's waits between tries of one set: the interval after
// the first failure, then twice as long after each further one, at most
// the longest wait; a settled set is due at once again, and sets wait
// each on their own.
TEST(RetryBackoff, EachFailureDoublesTheWaitUpToTheLongest) {
  using namespace std::chrono;
  RetryBackoff backoff(milliseconds(5000), minutes(1));
  const RetryBackoff::Clock::time_point t0{};
  const fs::path a = "/scratch/backup/a";
  const fs::path b = "/scratch/backup/b";
  EXPECT_TRUE(backoff.due(a, t0));
  auto now = t0;
  for (const int wait_s : {5, 10, 20, 40, 60, 60}) {
    backoff.failed(a, now);
    EXPECT_FALSE(backoff.due(a, now + seconds(wait_s) - milliseconds(1))) << wait_s;
    EXPECT_TRUE(backoff.due(a, now + seconds(wait_s))) << wait_s;
    EXPECT_TRUE(backoff.due(b, now));
    now += seconds(wait_s);
  }
  backoff.settled(a);
  EXPECT_TRUE(backoff.due(a, now));
  backoff.failed(a, now);
  EXPECT_TRUE(backoff.due(a, now + seconds(5)));
}

}  // namespace
}  // namespace qorin::ops::backup
