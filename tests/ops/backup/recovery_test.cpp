// The start-up recovery on a private tree: each swap state's action, the
// markers it refuses and leaves, the reaping of the scratch tree with its
// rollback sets and their retention, and that a second run changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ops/accounts/account_lock.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/restore_marker_file.hpp"
#include "tree.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const std::string kId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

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

  fs::remove_all(places_.restore_root);
  r = run();
  EXPECT_EQ(r.refused, 1u);  // a missing root too; a missing scratch root is passed over
  EXPECT_EQ(numbers(), std::vector<int>{1});
}

TEST_F(Recovery, TheScratchKeepsOnlyRollbackSetsTheNewestFour) {
  const fs::path backup = places_.scratch_root / "backup";
  fs::create_directories(backup);
  ::chmod(places_.scratch_root.c_str(), 0700);
  std::ofstream(places_.scratch_root / "stray") << "x";
  // A creation's scratch: no rollback.
  fs::create_directories(backup / "a" / "databases");
  std::ofstream(backup / "a" / "manifest.json") << "{}";
  // An empty rollback directory holds nothing worth keeping.
  fs::create_directories(backup / "b" / "rollback");
  // Six sets, aged one day apart, the first the oldest.
  std::vector<fs::path> sets;
  for (int i = 0; i < 6; ++i) {
    const fs::path id = backup / ("set" + std::to_string(i));
    fs::create_directories(id / "rollback");
    fs::create_directories(id / "databases");
    std::ofstream(id / "rollback" / "z_db.sql") << "z";
    std::ofstream(id / "rollback" / "a_db.sql") << "a";
    const struct timespec times[2] = {{1700000000 + i * 86400, 0}, {1700000000 + i * 86400, 0}};
    ::utimensat(AT_FDCWD, (id / "rollback").c_str(), times, AT_SYMLINK_NOFOLLOW);
    sets.push_back(id / "rollback");
  }
  RecoveryReport r = run();
  EXPECT_EQ(r.rollback_sets_kept, 4u);
  std::vector<RecoveryEvent> removed;
  int kept_events = 0;
  for (const auto& e : events_) {
    if (e.number == 19) removed.push_back(e);
    if (e.number == 18) ++kept_events;
  }
  EXPECT_EQ(kept_events, 6);
  EXPECT_EQ(removed, (std::vector<RecoveryEvent>{{19, sets[0].string()}, {19, sets[1].string()}}));
  EXPECT_FALSE(present(places_.scratch_root / "stray"));
  EXPECT_FALSE(present(backup / "a"));
  EXPECT_FALSE(present(backup / "b"));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(names_in(sets[i]), (std::vector<std::string>{"a_db.sql", "z_db.sql"}));
    EXPECT_FALSE(present(sets[i].parent_path() / "databases"));
  }
  // stray; a's two children, then a; b; six "databases"; two sets.
  EXPECT_EQ(r.scratch_entries_removed, 1u + 2 + 1 + 1 + 6 + 2);

  // The next start keeps the same four and removes the emptied parents.
  r = run();
  EXPECT_EQ(r.rollback_sets_kept, 4u);
  EXPECT_EQ(r.scratch_entries_removed, 2u);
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

}  // namespace
}  // namespace qorin::ops::backup
