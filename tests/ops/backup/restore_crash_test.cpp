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

#include "core/priv/account_child.hpp"
#include "kill_at_step.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/step_hook.hpp"
#include "restorable_backup.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using core::validation::DatabaseName;

const std::string kBackupId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kDumpEnd = "\n-- Dump completed\n";

// The cron entries' ids the fake hands out, in order.
const std::string kEntryA = "00000000-0000-4000-8000-000000000001";
const std::string kEntryB = "00000000-0000-4000-8000-000000000002";

// A cron host whose crontab is in memory (a restore never changes it) and
// whose command files are on disk, in the home or in the tree a restore
// names: what a kill leaves of them is what the files hold.
class DiskCronHost : public cron::testing::FakeCronHost {
 public:
  explicit DiskCronHost(fs::path home) : home_(std::move(home)) {}

  cron::CronResult<void> write_command_file(const cron::CronAccount&, const core::validation::CronEntryId& id,
                                            std::string_view command) const override {
    write_into(home_, id, command);
    return core::Unit{};
  }
  cron::CronResult<void> write_command_files_into(
      const cron::CronAccount&, const std::string& tree,
      const std::vector<std::pair<core::validation::CronEntryId, std::string>>& commands) const override {
    for (const auto& [id, command] : commands) write_into(tree, id, command);
    return core::Unit{};
  }
  cron::CronResult<std::optional<std::string>> read_command_file(
      const cron::CronAccount&, const core::validation::CronEntryId& id) const override {
    const fs::path file = home_ / ".qorin" / "cron" / (id.str() + ".cmd");
    if (!present(file)) return std::optional<std::string>();
    return std::optional<std::string>(slurp(file));
  }

 private:
  static void write_into(const fs::path& tree, const core::validation::CronEntryId& id, std::string_view command) {
    fs::create_directories(tree / ".qorin" / "cron");
    std::ofstream(tree / ".qorin" / "cron" / (id.str() + ".cmd")) << command << '\n';
  }
  fs::path home_;
};

class DiscardingSink : public RestoreSink {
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
        host_, tree_, kBackupId, names_,
        [](const fs::path& home) {
          fs::create_directories(home / "site");
          write_whole_file(home / "which", "new", O_CREAT | O_TRUNC);
          write_whole_file(home / "site" / "index.html", "<p>restored</p>", O_CREAT | O_TRUNC);
          // The backup's command file of an entry changed since.
          fs::create_directories(home / ".qorin" / "cron");
          write_whole_file(home / ".qorin" / "cron" / (kEntryA + ".cmd"), "echo from the backup\n",
                           O_CREAT | O_TRUNC);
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
      fs::remove(store / (db.str() + ".mark"));
      return core::Unit{};
    };
    // The restores run in children: the marks their loads make are kept in
    // the store, beside the databases.
    host_.on_marked = [store](const DatabaseName& db, const std::string& mark) {
      std::ofstream(store / (db.str() + ".mark")) << mark;
    };
    host_.on_mark = [store](const DatabaseName& db) -> std::optional<std::string> {
      return present(store / (db.str() + ".mark")) ? slurp(store / (db.str() + ".mark")) : "";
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
                                   backup_id(kBackupId));
  }
  RecoveryPlaces recovery_places() const {
    RecoveryPlaces p;
    p.home_root = tree_.top() / "home";
    p.restore_root = places().restore_root;
    p.scratch_root = tree_.scratch_root();
    return p;
  }
  BackupResult<RestoreOutcome> restore() {
    DiscardingSink sink;
    return restore_backup(host_, account_named("alice"), backup_id(kBackupId), tree_.root(), names_, sha_, 33,
                          sink, places());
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

  // The old home and databases, and nothing of any restore.
  void start_over() {
    fs::remove_all(tree_.home());
    fs::create_directories(tree_.home());
    ::chmod(tree_.home().c_str(), 0750);
    std::ofstream(tree_.home() / "which") << "old";
    fs::remove_all(places().restore_root);
    fs::remove_all(tree_.scratch_root() / "backup");
    for (const auto& d : names_) std::ofstream(store_ / d.str()) << "old " << d.str();
  }
  // The entries of the restore root that are neither discarded trees nor
  // gone.
  std::vector<std::string> left_in_restore_root() const {
    std::vector<std::string> left;
    for (const auto& name : names_in(places().restore_root)) {
      if (!is_discarded(name)) left.push_back(name);
    }
    return left;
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

// The crontab is not part of a home: the command files its entries name
// are carried across the swap. Killed at each step around the swap and
// recovered, every entry lists the command it was last answered with (the
// file /bin/sh runs), never the backup's; and so after the restore asked
// again, which reads the files of the home then in place.
TEST_F(RestoreCrash, KilledAroundItsHomeSwapEveryCronEntryKeepsItsAnsweredCommand) {
  const auto alice = account_named("alice");
  const auto schedule = [](const char* minute) {
    return core::validation::CronSchedule::parse(minute, "*", "*", "*", "*").value();
  };
  const auto command = [](const char* text) { return core::validation::CronCommand::parse(text).value(); };
  const std::map<std::string, std::string> answered = {{kEntryA, "echo changed after the backup"},
                                                       {kEntryB, "echo made after the backup"}};
  const auto expect_answered = [&](const DiskCronHost& cron, const char* when) {
    SCOPED_TRACE(when);
    auto listed = cron::list_cron_entries(cron, alice);
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& entry : *listed) {
      EXPECT_EQ(entry.command, answered.at(entry.id.str())) << entry.id.str();
      EXPECT_EQ(slurp(tree_.home() / ".qorin" / "cron" / (entry.id.str() + ".cmd")),
                answered.at(entry.id.str()) + "\n");
    }
  };
  const struct {
    const char* what;
    Step step;
  } cases[] = {
      {"marker written", Step::MarkerWritten},   {"home parked", Step::HomeParked},
      {"staging moved in", Step::StagingMovedIn}, {"owner set", Step::OwnerSet},
      {"parked home removed", Step::ParkedRemoved}, {"marker removed", Step::MarkerRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    DiskCronHost cron(tree_.home());
    host_.cron = &cron;
    auto a = cron::create_cron_entry(cron, cron::testing::kDebian, alice, schedule("1"),
                                     command("echo changed after the backup"), std::nullopt);
    auto b = cron::create_cron_entry(cron, cron::testing::kDebian, alice, schedule("2"),
                                     command("echo made after the backup"), std::nullopt);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->str(), kEntryA);
    ASSERT_EQ(b->str(), kEntryB);

    ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, 1, [&] { return restore(); }));
    recover_in(recovery_places(), nullptr, &host_);
    ASSERT_NO_FATAL_FAILURE(expect_answered(cron, "after the start"));

    auto again = restore();
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_NO_FATAL_FAILURE(expect_home_restored());
    ASSERT_NO_FATAL_FAILURE(expect_answered(cron, "after the restore asked again"));
    host_.cron = nullptr;
  }
}

// A home that cannot be moved aside or replaced (a mount point: EBUSY;
// another file system: EXDEV) answers that the staging directory is
// unusable and leaves the account whole old: its databases rolled back, no
// marker, nothing staged; the next restore runs at once.
namespace refusing {
int g_errno = 0;
std::string g_from;  // the rename refused: from this path
int refuse(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  if (g_from == old_name) {
    errno = g_errno;
    return -1;
  }
  return ::renameat(old_dir, old_name, new_dir, new_name);
}
int real_fsync(int fd) { return ::fsync(fd); }
int real_fdatasync(int fd) { return ::fdatasync(fd); }
const FileCalls kRefusing{real_fdatasync, real_fsync, refuse};
}  // namespace refusing

TEST_F(RestoreCrash, AHomeThatCannotBeMovedLeavesTheAccountWholeOldAndRestorableAtOnce) {
  const struct {
    const char* what;
    bool staging;  // the staged tree's move refused, not the home's
    int error;
  } cases[] = {
      {"home is a mount point", false, EBUSY},
      {"home on another file system", false, EXDEV},
      {"staged tree refused after the home was parked", true, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_over();
    refusing::g_errno = c.error;
    refusing::g_from = c.staging ? places().staging.string() : tree_.home().string();
    set_file_calls(&refusing::kRefusing);
    auto refused = restore();
    set_file_calls(nullptr);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), BackupError::Kind::StagingUnusable) << refused.error().to_string();
    EXPECT_EQ(home_which(), "old");
    EXPECT_EQ(db("alice_one"), "old alice_one");
    EXPECT_EQ(db("alice_two"), "old alice_two");
    EXPECT_EQ(left_in_restore_root(), std::vector<std::string>{});
    EXPECT_TRUE(find_sets(tree_.scratch_root()).empty());

    auto again = restore();
    ASSERT_TRUE(again) << again.error().to_string();
    ASSERT_NO_FATAL_FAILURE(expect_home_restored());
    EXPECT_EQ(db("alice_one"), "-- dump of alice_one\n");
  }
}

// The start-up's own cuts. Killed right after it removed the marker of a
// restore that never moved the home, the next start rolls the databases
// back with the home (it never takes the home alone for a finished swap).
TEST_F(RestoreCrash, AStartKilledAfterRemovingAnAbandonedMarkerLeavesTheNextStartWholeOld) {
  start_over();
  ASSERT_NO_FATAL_FAILURE(run_killed_at(Step::MarkerWritten, 1, [&] { return restore(); }));
  ASSERT_NO_FATAL_FAILURE(
      run_killed_at(Step::RecoveryMarkerRemoved, 1, [&] { return recover_in(recovery_places(), nullptr, &host_); }));
  std::vector<RecoveryEvent> events;
  recover_in(recovery_places(), &events, &host_);
  EXPECT_EQ(home_which(), "old");
  EXPECT_EQ(db("alice_one"), "old alice_one");
  EXPECT_EQ(db("alice_two"), "old alice_two");
  EXPECT_EQ(left_in_restore_root(), std::vector<std::string>{});
  for (const auto& e : events) EXPECT_NE(e.number, 3) << e.subject;
}

// A swap finished by the start-up whose "swap done" cannot be written to
// the ledger keeps its marker: the next start records it then, and the
// databases stay with the restored home. The parked home is only renamed
// out of the way before serving, and removed afterwards.
TEST_F(RestoreCrash, AFinishedSwapKeepsItsMarkerUntilTheLedgerSaysSoAndItsParkedHomeGoesAfterServing) {
  start_over();
  ASSERT_NO_FATAL_FAILURE(run_killed_at(Step::HomeParked, 1, [&] { return restore(); }));
  const fs::path blocker = places().scratch_dir / "ledger.json.partial";
  fs::create_directories(blocker);  // the ledger cannot be written

  std::vector<RecoveryEvent> events;
  recover_in(recovery_places(), &events, &host_);
  EXPECT_TRUE(present(places().marker));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RecoveryEvent& e) { return e.number == 30; }));
  ASSERT_NO_FATAL_FAILURE(expect_home_restored());
  EXPECT_EQ(db("alice_one"), "-- dump of alice_one\n");
  // Out of the way under its discarded name, not removed yet.
  EXPECT_FALSE(present(places().previous));
  fs::path discarded = places().previous;
  discarded += std::string(kDiscarded);
  EXPECT_TRUE(present(discarded));

  fs::remove(blocker);
  recover_in(recovery_places(), nullptr, &host_);
  EXPECT_FALSE(present(places().marker));
  recover_in(recovery_places(), nullptr, &host_);
  ASSERT_NO_FATAL_FAILURE(expect_home_restored());
  EXPECT_EQ(db("alice_one"), "-- dump of alice_one\n");
  EXPECT_EQ(db("alice_two"), "-- dump of alice_two\n");

  remove_discarded_trees(places().restore_root);
  EXPECT_EQ(names_in(places().restore_root), std::vector<std::string>{});
}

// A restore killed while the worker unpacked its home, or before the tree
// was handed over, leaves a staging tree of the agent's worker: the start
// discards it (removed once serving), and so does the account's deletion.
TEST_F(RestoreCrash, AStagingTreeTheWorkerStillOwnsGoesAtTheStartAndWithTheAccount) {
  const auto& reserved = core::privs::child_settings().reserved;
  if (!reserved) GTEST_SKIP() << "no reserved ids on this host";
  const auto worker_tree = [&] {
    start_over();
    fs::create_directories(places().staging / "half" / "unpacked");
    ::chmod(places().restore_root.c_str(), 0711);
    std::ofstream(places().staging / "half" / "unpacked" / "file") << "x";
    ASSERT_EQ(::system(("chown -R " + std::to_string(reserved->worker_uid) + ":" + std::to_string(reserved->gid) +
                        " '" + places().staging.string() + "'")
                           .c_str()),
              0);
  };
  ASSERT_NO_FATAL_FAILURE(worker_tree());
  std::vector<RecoveryEvent> events;
  const RecoveryReport report = recover_in(recovery_places(), &events, &host_);
  EXPECT_EQ(report.unmarked_left, 0u);
  EXPECT_EQ(left_in_restore_root(), std::vector<std::string>{});
  remove_discarded_trees(places().restore_root);
  EXPECT_EQ(names_in(places().restore_root), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(worker_tree());
  forget_account_restores(account_named("alice"), 1234, tree_.scratch_root(), places().restore_root);
  EXPECT_EQ(names_in(places().restore_root), std::vector<std::string>{});
}

}  // namespace
}  // namespace qorin::ops::backup
