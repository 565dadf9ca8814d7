// A restore whose process group is killed at each of its durable steps,
// followed by the start-up recovery: from the first rename of the home on
// the end state is the restored one; before the first DROP it is the old
// one (at most with an unmarked staging tree); in between, the pre-restore
// dumps of every replaced database are kept, a database the kill left
// dropped is loaded back from its dump, and a retry of the same backup
// keeps the other dumps too and ends wholly new. A second recovery changes
// nothing.
//
// The host is scripted: databases are files in a directory (drop removes
// one, load copies a dump over it, dump copies it out), the archive plays
// tar. restore_crash_mariadb_test.cpp runs the same matrix with real tar
// and MariaDB in the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>

#include "kill_at_step.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/step_hook.hpp"
#include "restorable_backup.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using core::validation::DatabaseName;

const std::string kId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kDumpEnd = "\n-- Dump completed\n";

class NullSink : public RestoreSink {
 public:
  void report(RestoreStage, std::uint32_t) override {}
};

enum class End { Old, Between, New };

struct Case {
  const char* what;
  Step step;
  int occurrence;
  End end;
  int reloads = 0;  // databases the start loads back from their pre-restore dumps
  bool fail_second_load = false;
};

class RestoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = tree_.top() / "databases";
    fs::create_directories(store_);
    names_ = {database_of("alice", "one"), database_of("alice", "two")};
    ASSERT_NO_FATAL_FAILURE(make_restorable_backup(
        host_, tree_, kId, names_,
        [](const fs::path& home) {
          fs::create_directories(home / "site");
          write_whole_file(home / "which", "new", O_CREAT | O_TRUNC);
          write_whole_file(home / "site" / "index.html", "<p>restored</p>", O_CREAT | O_TRUNC);
        },
        sha_));
    const fs::path store = store_;
    // A dump ends with the closing comment the dump client writes; a load
    // leaves it out again.
    host_.on_dump = [store](const DatabaseName& db, const fs::path& path) -> BackupResult<std::uint64_t> {
      if (!present(store / db.str())) return core::Err{BackupError::dump_failed(2)};
      std::ofstream(path) << slurp(store / db.str()) << kDumpEnd;
      return fs::file_size(path);
    };
    host_.on_exists = [store](const DatabaseName& db) -> std::optional<bool> { return present(store / db.str()); };
    host_.on_drop = [store](const DatabaseName& db) -> BackupResult<void> {
      fs::remove(store / db.str());
      return core::Unit{};
    };
    host_.on_load = [store, this](const DatabaseName& db, const fs::path& path) -> BackupResult<void> {
      if (fail_second_load_ && db.str() == "alice_two" && path.string().find("rollback") == std::string::npos) {
        return core::Err{BackupError::load_failed(1)};
      }
      if (!present(path)) return core::Err{BackupError::load_failed(1)};
      std::string text = slurp(path);
      if (text.ends_with(kDumpEnd)) text.resize(text.size() - kDumpEnd.size());
      std::ofstream(store / db.str()) << text;
      return core::Unit{};
    };
    for (const auto& db : names_) std::ofstream(store_ / db.str()) << "old " << db.str();
    std::ofstream(tree_.home() / "which") << "old";
    ::chmod(tree_.scratch_root().c_str(), 0700);
  }

  RestorePlacement places() const {
    return RestorePlacement::under(tree_.top() / "home", tree_.top(), tree_.scratch_root(), account_named("alice"),
                                   backup_id(kId));
  }
  RecoveryPlaces recovery_places() const {
    RecoveryPlaces p;
    p.home_root = tree_.top() / "home";
    p.restore_root = places().restore_root;
    p.scratch_root = tree_.scratch_root();
    return p;
  }
  BackupResult<RestoreOutcome> restore() {
    NullSink sink;
    return restore_backup(host_, account_named("alice"), backup_id(kId), tree_.root(), names_, sha_, 33, sink,
                          places());
  }
  std::string db(const std::string& name) const {
    return present(store_ / name) ? slurp(store_ / name) : "-";
  }
  std::string home_which() const { return present(tree_.home() / "which") ? slurp(tree_.home() / "which") : "-"; }
  // The backup's home in place, the account's and the web server's, 0750.
  void expect_home_restored() const {
    EXPECT_EQ(home_which(), "new");
    EXPECT_EQ(slurp(tree_.home() / "site" / "index.html"), "<p>restored</p>");
    struct stat st {};
    ASSERT_EQ(::lstat(tree_.home().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 33u);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }

  BackupTree tree_;
  FakeBackupHost host_;
  fs::path store_;
  std::vector<DatabaseName> names_;
  std::string sha_;
  bool fail_second_load_ = false;
};

TEST_F(RestoreCrash, KilledAtEachDurableStepRecoversToItsEndState) {
  const Case cases[] = {
      {"scratch made", Step::RestoreScratchReady, 1, End::Old},
      {"staging extracted", Step::StagingExtracted, 1, End::Old},
      {"rollback directory made", Step::RollbackReady, 1, End::Old},
      {"first pre-restore dump", Step::PreRestoreDumped, 1, End::Old},
      {"first drop", Step::Dropped, 1, End::Between, 1},
      {"first load", Step::Loaded, 1, End::Between, 1},
      {"second pre-restore dump", Step::PreRestoreDumped, 2, End::Between, 1},
      {"second drop", Step::Dropped, 2, End::Between, 2},
      {"second load", Step::Loaded, 2, End::Between, 2},
      {"during the rollback", Step::Unwound, 1, End::Between, 1, true},
      {"marker written", Step::MarkerWritten, 1, End::Between, 2},
      {"home parked", Step::HomeParked, 1, End::New},
      {"staging moved in", Step::StagingMovedIn, 1, End::New},
      {"owner set", Step::OwnerSet, 1, End::New},
      {"parked home removed", Step::ParkedRemoved, 1, End::New},
      {"marker removed", Step::MarkerRemoved, 1, End::New},
  };
  const std::string backup_one = "-- dump of alice_one\n";
  const std::string backup_two = "-- dump of alice_two\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case from the same start: the old home and databases, no leftovers.
    fs::remove_all(tree_.home());
    fs::create_directories(tree_.home());
    ::chmod(tree_.home().c_str(), 0750);
    std::ofstream(tree_.home() / "which") << "old";
    fs::remove_all(places().restore_root);
    fs::remove_all(tree_.scratch_root() / "backup");
    for (const auto& d : names_) std::ofstream(store_ / d.str()) << "old " << d.str();
    fail_second_load_ = c.fail_second_load;

    ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, c.occurrence, [&] { return restore(); }));

    std::vector<RecoveryEvent> events;
    const RecoveryReport first = recover_in(recovery_places(), &events, &host_);
    std::map<int, int> counted;
    for (const auto& e : events) ++counted[e.number];
    // Both existed before: whatever the step, each is there, old or new.
    for (const auto& d : names_) {
      const std::string now = db(d.str());
      EXPECT_TRUE(now == "old " + d.str() || now == "-- dump of " + d.str() + "\n") << d.str() << ": " << now;
    }
    EXPECT_EQ(counted[23], c.reloads);
    EXPECT_EQ(counted[24], 0);
    EXPECT_EQ(first.databases_reloaded, static_cast<std::uint32_t>(c.reloads));

    const fs::path rollback = places().scratch_dir / "rollback";
    {
      // A second start changes nothing.
      const std::string home_before = home_which();
      const std::string one_before = db("alice_one");
      const RecoveryReport second = recover_in(recovery_places(), nullptr, &host_);
      EXPECT_EQ(second.swaps_completed + second.swaps_rolled_back + second.swaps_abandoned +
                    second.swaps_already_done + second.scratch_entries_removed + second.databases_reloaded,
                0u);
      EXPECT_EQ(second.rollback_sets_kept, first.rollback_sets_kept);
      EXPECT_EQ(home_which(), home_before);
      EXPECT_EQ(db("alice_one"), one_before);
    }
    switch (c.end) {
      case End::Old:
        EXPECT_EQ(home_which(), "old");
        EXPECT_EQ(db("alice_one"), "old alice_one");
        EXPECT_EQ(db("alice_two"), "old alice_two");
        // No marker: a staging tree, if any, is left unmarked (E3).
        EXPECT_EQ(first.swaps_completed + first.swaps_rolled_back + first.swaps_abandoned, 0u);
        break;
      case End::Between: {
        // The restore never reached its swap: the databases it replaced go
        // back with its home, loaded from their dumps, which then went.
        EXPECT_EQ(home_which(), "old");
        EXPECT_EQ(db("alice_one"), "old alice_one");
        EXPECT_EQ(db("alice_two"), "old alice_two");
        EXPECT_FALSE(present(rollback / "alice_one.sql"));
        EXPECT_FALSE(present(rollback / "alice_two.sql"));
        EXPECT_EQ(first.rollback_sets_kept, 0u);
        EXPECT_EQ(counted[18], 0);
        if (c.step == Step::MarkerWritten) {
          EXPECT_EQ(first.swaps_abandoned, 1u);  // E7: the staging tree removed
        }
        // A retry of the same backup finds nothing to keep aside and ends
        // wholly new.
        fail_second_load_ = false;
        auto again = restore();
        fs::path kept = places().scratch_dir;
        kept += ".kept-" + std::to_string(host_.now);
        EXPECT_FALSE(present(kept));
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(home_which(), "new");
        EXPECT_EQ(db("alice_one"), backup_one);
        EXPECT_EQ(db("alice_two"), backup_two);
        break;
      }
      case End::New: {
        ASSERT_NO_FATAL_FAILURE(expect_home_restored());
        EXPECT_EQ(db("alice_one"), backup_one);
        EXPECT_EQ(db("alice_two"), backup_two);
        EXPECT_FALSE(present(places().previous));
        EXPECT_FALSE(present(places().marker));
        break;
      }
    }
  }
}

// The account has lost its home and one of its databases (removed by
// hand): the restore creates the database and moves the staged home to the
// home path in one rename. Killed at each step and recovered, the account
// has no home and the lost database missing, or both restored whole, and
// the one that existed is old or new (with the home), never missing. A
// retry then ends wholly new.
TEST_F(RestoreCrash, WithoutAHomeOrADatabaseKilledAtEachStepEndsWithoutOrWhollyNew) {
  struct LostCase {
    const char* what;
    Step step;
    int occurrence;
    bool home_new;
    const char* one;  // "old", "new" or "-"
    const char* two;  // "new" or "-"
    int swap_event;
  };
  const LostCase cases[] = {
      {"scratch made", Step::RestoreScratchReady, 1, false, "old", "-", 0},
      {"staging extracted", Step::StagingExtracted, 1, false, "old", "-", 0},
      {"first pre-restore dump", Step::PreRestoreDumped, 1, false, "old", "-", 0},
      {"first drop", Step::Dropped, 1, false, "old", "-", 0},
      // The databases it replaced or created go back with the home it never
      // swapped.
      {"first load", Step::Loaded, 1, false, "old", "-", 0},
      {"the lost database created", Step::Loaded, 2, false, "old", "-", 0},
      {"marker written", Step::MarkerWritten, 1, true, "new", "new", 21},
      {"staging moved in", Step::StagingMovedIn, 1, true, "new", "new", 11},
      {"owner set", Step::OwnerSet, 1, true, "new", "new", 0},
      {"marker removed", Step::MarkerRemoved, 1, true, "new", "new", 0},
  };
  const std::map<std::string, std::string> named = {
      {"old", "old alice_one"}, {"new", "-- dump of alice_one\n"}, {"-", "-"}};
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree_.home());
    fs::remove_all(places().restore_root);
    fs::remove_all(tree_.scratch_root() / "backup");
    std::ofstream(store_ / "alice_one") << "old alice_one";
    fs::remove(store_ / "alice_two");

    ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, c.occurrence, [&] { return restore(); }));

    std::vector<RecoveryEvent> events;
    recover_in(recovery_places(), &events, &host_);
    std::map<int, int> counted;
    for (const auto& e : events) ++counted[e.number];
    if (c.swap_event != 0) {
      EXPECT_EQ(counted[c.swap_event], 1);
    }
    EXPECT_EQ(counted[10] + counted[13] + counted[15] + counted[16] + counted[22] + counted[24], 0);
    EXPECT_FALSE(present(places().marker));
    if (c.home_new) {
      ASSERT_NO_FATAL_FAILURE(expect_home_restored());
    } else {
      EXPECT_FALSE(present(tree_.home()));
    }
    EXPECT_EQ(db("alice_one"), named.at(c.one));
    EXPECT_EQ(db("alice_two"), c.two == std::string("new") ? "-- dump of alice_two\n" : "-");

    auto again = restore();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(home_which(), "new");
    EXPECT_EQ(db("alice_one"), "-- dump of alice_one\n");
    EXPECT_EQ(db("alice_two"), "-- dump of alice_two\n");
  }
}

}  // namespace
}  // namespace qorin::ops::backup
