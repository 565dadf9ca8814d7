// The cron operations against the in-memory host: what each one changes,
// what it refuses, and what it leaves behind when a host step fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/managed_section.hpp"

namespace qorin::ops::cron {
namespace {

using core::validation::CronCommand;
using core::validation::CronSchedule;
using core::validation::EnvVarName;
using core::validation::EnvVarValue;
using testing::account;
using testing::entry_id;
using testing::FakeCronHost;
using testing::kDebian;
using testing::nth_id;

using K = CronError::Kind;

using testing::A;
using testing::B;
using testing::kHead;
using testing::kMarker;
using testing::line;
using testing::pair;

// Each test seeds an in-memory host's crontab and files, sets at most a few host failures, calls
// an operation and compares the resulting table text, files and call list with hand-written
// expectations. The call list is how the order of host steps is checked: creation writes the
// command file before it installs the table, while update and delete install first and touch files
// afterwards. Failure tests rely on the fake returning a set error before it changes anything. The
// last two tests cover concurrent creators and releasing the account lock on another thread.
CronSchedule every_minute() { return CronSchedule::parse("*", "*", "*", "*", "*").value(); }
// Renders as "0 3 * * *", the schedule entry B also has, so creating a nightly entry beside the
// two fixture entries makes the duplicate check look at B's command.
CronSchedule nightly() { return CronSchedule::parse("0", "3", "*", "*", "*").value(); }
CronCommand cmd(std::string_view text) { return CronCommand::parse(text).value(); }
CronEnvironment var(std::string_view name, std::string_view value) {
  return CronEnvironment{EnvVarName::parse(name).value(), EnvVarValue::parse(value).value()};
}

class CronOperations : public ::testing::Test {
 protected:
  // An account with a foreign line and two entries, A (every minute, "echo a")
  // and B (nightly, disabled, "echo b").
  void two_entries() {
    // The "#off# " prefix is what makes B disabled. The line above the marker lies outside the
    // managed section, and every rewrite must carry it over unchanged.
    host_.crontab = "# mine\n" + kHead + pair(A, "* * * * *") + pair(B, "0 3 * * *", "#off# ");
    // The text ends in a newline because the host stores a command that way, so "echo a" compares
    // equal to this file only once the newline is accounted for.
    host_.command_files[A] = "echo a\n";
    host_.command_files[B] = "echo b\n";
  }
  // True as soon as an install was attempted, since the fake records the call before it returns
  // install_error. The installs counter differs: it grows only when an install succeeds.
  bool installed() const {
    auto calls = host_.recorded();
    return std::find(calls.begin(), calls.end(), "install") != calls.end();
  }

  FakeCronHost host_;
};

// ---- create -----------------------------------------------------------------

TEST_F(CronOperations, CreationWritesTheCommandFileThenInstalls) {
  auto id = create_cron_entry(host_, kDebian, account(), nightly(), cmd("php cron.php"), std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, nth_id(1));
  // The file must exist before the table names it, otherwise cron could start an entry whose
  // script is not there yet. No command file is read because the empty table holds nothing to
  // compare with.
  EXPECT_EQ(host_.recorded(),
            (std::vector<std::string>{"read", "new id", "write " + id->str(), "install"}));
  EXPECT_EQ(host_.crontab, kHead + pair(id->str(), "0 3 * * *"));
  EXPECT_EQ(host_.command_files[id->str()], "php cron.php\n");
}

TEST_F(CronOperations, DuplicateScheduleAndCommandIsRefused) {
  two_entries();
  const std::string before = *host_.crontab;
  auto again = create_cron_entry(host_, kDebian, account(), every_minute(), cmd("echo a"), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), CronError(K::EntryExists));
  EXPECT_EQ(again.error().message(), "the account already has that cron entry");
  EXPECT_EQ(host_.crontab, before);
  EXPECT_FALSE(installed());
  // Only the entry with the same schedule was read.
  EXPECT_EQ(host_.recorded(), (std::vector<std::string>{"read", "read command " + A}));

  // The same command at another time is a separate entry: only schedule and command together make
  // a duplicate. Here B shares the nightly schedule, but its command is "echo b".
  auto other_schedule = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo a"), std::nullopt);
  EXPECT_TRUE(other_schedule);
}

TEST_F(CronOperations, EntryWithoutCommandFileIsNoDuplicate) {
  two_entries();
  // With its file gone, A still has the matching schedule but no command to compare, so the new
  // entry is accepted.
  host_.command_files.erase(A);
  EXPECT_TRUE(create_cron_entry(host_, kDebian, account(), every_minute(), cmd("echo a"), std::nullopt));
}

TEST_F(CronOperations, UnreadableCommandFileStopsTheDuplicateCheck) {
  two_entries();
  host_.read_command_error = CronError(K::FilesUnreadable);
  // The command differs from A's, yet creation must stop: while A's file cannot be read, a
  // duplicate cannot be ruled out. Unlike a missing file, a failed read is an error.
  auto r = create_cron_entry(host_, kDebian, account(), every_minute(), cmd("echo c"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::FilesUnreadable));
  EXPECT_FALSE(installed());
}

TEST_F(CronOperations, Allowance) {
  struct Case {
    std::optional<std::uint32_t> max_entries;
    bool accepted;
  };
  // The table starts with two entries and the limit counts the new one too: 3 leaves room for one
  // more, 2 is already used up, and 0 allows none.
  for (const Case c : {Case{std::nullopt, true}, Case{3, true}, Case{2, false}, Case{0, false}}) {
    SCOPED_TRACE(c.max_entries ? std::to_string(*c.max_entries) : "no limit");
    // A fresh host for each case, because an accepted creation leaves a third entry that would
    // upset the next count. It has no command files, so B's equal schedule never counts as a
    // duplicate.
    FakeCronHost host;
    host.crontab = kHead + pair(A, "* * * * *") + pair(B, "0 3 * * *");
    auto r = create_cron_entry(host, kDebian, account(), nightly(), cmd("echo c"), c.max_entries);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), CronError(K::AllowanceUsedUp));
      EXPECT_EQ(host.installs, 0);
    }
  }
}

TEST_F(CronOperations, DuplicateIsReportedBeforeTheAllowance) {
  two_entries();
  // Both refusals apply here: the entry equals A, and two entries already fill an allowance of 2.
  // The caller must get the more specific answer.
  auto r = create_cron_entry(host_, kDebian, account(), every_minute(), cmd("echo a"), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::EntryExists));
}

TEST_F(CronOperations, CreationInASuspendedAccountIsSuspended) {
  host_.crontab = kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n";
  auto id = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo c"), std::nullopt);
  ASSERT_TRUE(id);
  // The new line gets the "#susp# " prefix at once. Without it, the entry would run although the
  // rest of the account's section is suspended.
  EXPECT_EQ(host_.crontab, kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n" +
                               pair(id->str(), "0 3 * * *", "#susp# "));
}

TEST_F(CronOperations, RefusedInstallRemovesTheNewCommandFile) {
  two_entries();
  const std::string before = *host_.crontab;
  host_.install_error = CronError::crontab_refused(1);
  auto r = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo c"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(1));
  EXPECT_EQ(host_.crontab, before);
  EXPECT_EQ(host_.command_files.count(nth_id(1).str()), 0u);
  // Creation has already written the file when the install is refused, so it has to undo that
  // step. The removal comes last and uses the first id the fake hands out.
  EXPECT_EQ(host_.recorded().back(), "remove " + nth_id(1).str());
}

TEST_F(CronOperations, FailedCommandWriteLeavesTheTable) {
  two_entries();
  host_.write_error = CronError(K::CommandFileNotWritten);
  auto r = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo c"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::CommandFileNotWritten));
  EXPECT_FALSE(installed());
}

TEST_F(CronOperations, NoIdNoEntry) {
  host_.id_error = CronError(K::NoEntryId);
  auto r = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo c"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no cron entry id could be generated");
  // The id names the command file, so without one creation ends before any write or install.
  EXPECT_EQ(host_.recorded(), (std::vector<std::string>{"read", "new id"}));
}

// ---- the table that could not be read back ----------------------------------

// Variables of 64-byte names and 934-byte values: 1,000 bytes a line with its
// newline, so 263 of them are past the 262,144 bytes a read keeps.
std::vector<CronEnvironment> maximal_variables(std::size_t count) {
  std::vector<CronEnvironment> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "V" + std::to_string(i);
    // The index stays at the front of the name, as in V0XXX and V10XXX, so padding to 64 bytes
    // keeps the names distinct.
    name.resize(64, 'X');
    // 998 bytes, the longest line cron reads back.
    out.push_back(var(name, std::string(933, 'v')));
  }
  return out;
}

TEST_F(CronOperations, TableTooLargeToReadBackIsNeverInstalled) {
  two_entries();
  const std::string before = *host_.crontab;
  // 263 lines of 999 bytes are 262,737 bytes, past the limit of 262,144 even before the head and
  // the entries are added.
  auto r = set_cron_environment(host_, kDebian, account(), maximal_variables(263));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  EXPECT_EQ(r.error().message(), "crontab refused the table with status -2");
  // The fake would have recorded even a refused install, so the -2 comes from the operation's own
  // size check before the host is asked to install.
  EXPECT_FALSE(installed());
  EXPECT_EQ(host_.crontab, before);

  // 261 of them fit beside the two entries.
  EXPECT_TRUE(set_cron_environment(host_, kDebian, account(), maximal_variables(261)));
}

TEST_F(CronOperations, CreationThatWouldOverflowTheTableLeavesNoCommandFile) {
  // The account's own line takes what an entry would need beside them.
  host_.crontab = "#" + std::string(300, 'x') + "\n" + kHead;
  // The foreign line (302 bytes), the head (94) and 262 variables (261,738) make 262,134 bytes,
  // ten below the limit. An entry needs 281, so the next creation must overflow.
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), maximal_variables(262)));
  // Forgets the install made by the setup above, which would otherwise make installed() true at
  // the end.
  host_.calls.clear();
  auto r = create_cron_entry(host_, kDebian, account(), nightly(), cmd("echo c"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError::crontab_refused(-2));
  // Holds whether the file is never written or is removed again; what matters is that no orphan
  // stays behind.
  EXPECT_TRUE(host_.command_files.empty());
  EXPECT_FALSE(installed());
}

// ---- update, delete, enable ----------------------------------------------------

TEST_F(CronOperations, UnknownIdInstallsNothing) {
  two_entries();
  const auto unknown = entry_id("ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::vector<CronResult<void>> results;
  results.push_back(update_cron_entry(host_, kDebian, account(), unknown, nightly(), cmd("x")));
  results.push_back(delete_cron_entry(host_, kDebian, account(), unknown));
  results.push_back(set_cron_entry_enabled(host_, kDebian, account(), unknown, false));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CronError(K::NoSuchEntry));
    EXPECT_EQ(r.error().message(), "no such cron entry");
  }
  // One read for each operation and nothing more: the id is looked up before any install or file
  // change. This is checked before the output call below, which reads the table as well.
  EXPECT_EQ(host_.recorded(), (std::vector<std::string>{"read", "read", "read"}));
  auto output = get_cron_entry_output(host_, account(), unknown);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), CronError(K::NoSuchEntry));
}

TEST_F(CronOperations, UpdateKeepsStateAndPlaceAndWritesTheCommandAfterTheInstall) {
  two_entries();
  ASSERT_TRUE(update_cron_entry(host_, kDebian, account(), entry_id(B), every_minute(), cmd("echo B")));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "* * * * *") + pair(B, "* * * * *", "#off# "));
  EXPECT_EQ(host_.command_files[B], "echo B\n");
  // The reverse of creation's order. The old command file is overwritten only once the new table
  // is in place, so a refused install leaves schedule and command as they were.
  EXPECT_EQ(host_.recorded(), (std::vector<std::string>{"read", "install", "write " + B}));
}

TEST_F(CronOperations, UpdateWhoseInstallFailsChangesNothing) {
  two_entries();
  const std::string before = *host_.crontab;
  host_.install_error = CronError::crontab_refused(1);
  ASSERT_FALSE(update_cron_entry(host_, kDebian, account(), entry_id(A), nightly(), cmd("echo A")));
  EXPECT_EQ(host_.crontab, before);
  EXPECT_EQ(host_.command_files[A], "echo a\n");
}

TEST_F(CronOperations, UpdateWhoseCommandWriteFailsKeepsTheNewSchedule) {
  two_entries();
  host_.write_error = CronError(K::CommandFileNotWritten);
  auto r = update_cron_entry(host_, kDebian, account(), entry_id(A), nightly(), cmd("echo A"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::CommandFileNotWritten));
  // The install is not rolled back: A now has the nightly schedule but still runs the old command.
  // Callers must treat this error as a half-done update, not as no change.
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "0 3 * * *") + pair(B, "0 3 * * *", "#off# "));
  EXPECT_EQ(host_.command_files[A], "echo a\n");
}

TEST_F(CronOperations, DeleteInstallsThenRemovesTheFiles) {
  two_entries();
  ASSERT_TRUE(delete_cron_entry(host_, kDebian, account(), entry_id(A)));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(B, "0 3 * * *", "#off# "));
  // Installing first means the table no longer names the files by the time they go. The other
  // order could leave a scheduled line pointing at a missing script.
  EXPECT_EQ(host_.recorded(), (std::vector<std::string>{"read", "install", "remove " + A}));
  EXPECT_EQ(host_.command_files.count(A), 0u);
}

TEST_F(CronOperations, DeleteWhoseInstallFailsKeepsTheFiles) {
  two_entries();
  const std::string before = *host_.crontab;
  host_.install_error = CronError::crontab_refused(-1);
  ASSERT_FALSE(delete_cron_entry(host_, kDebian, account(), entry_id(A)));
  EXPECT_EQ(host_.crontab, before);
  // The entry is still in the table after the refused install, so it still needs its command file.
  EXPECT_EQ(host_.command_files.count(A), 1u);
}

TEST_F(CronOperations, DeleteWhoseRemovalFailsHasStillDeletedTheEntry) {
  two_entries();
  host_.remove_error = CronError(K::FilesNotRemoved);
  auto r = delete_cron_entry(host_, kDebian, account(), entry_id(A));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the entry's files could not be removed");
  // An error here does not mean the entry survived; only its files are left over.
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(B, "0 3 * * *", "#off# "));
}

TEST_F(CronOperations, EnablingAnEnabledEntryInstallsAgain) {
  two_entries();
  ASSERT_TRUE(set_cron_entry_enabled(host_, kDebian, account(), entry_id(A), true));
  // The table is written although its state does not change, so the call is not skipped as a
  // no-op.
  EXPECT_EQ(host_.installs, 1);
  ASSERT_TRUE(set_cron_entry_enabled(host_, kDebian, account(), entry_id(B), true));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "* * * * *") + pair(B, "0 3 * * *"));
  ASSERT_TRUE(set_cron_entry_enabled(host_, kDebian, account(), entry_id(A), false));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "* * * * *", "#off# ") + pair(B, "0 3 * * *"));
}

// ---- environment and suspension ---------------------------------------------------

TEST_F(CronOperations, EnvironmentIsReplacedInOrderWithDuplicates) {
  two_entries();
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), {var("B", "2"), var("A", "1"), var("B", "3")}));
  // Variables go after the head and before the entries. Order and repeated names are kept, not
  // sorted or merged.
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + "B=2\nA=1\nB=3\n" + pair(A, "* * * * *") +
                               pair(B, "0 3 * * *", "#off# "));
  auto env = get_cron_environment(host_, account());
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (std::vector<CronEnvironment>{var("B", "2"), var("A", "1"), var("B", "3")}));

  // An empty list clears all the variables but leaves the fixed MAILTO and SHELL lines of the
  // head.
  ASSERT_TRUE(set_cron_environment(host_, kDebian, account(), {}));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "* * * * *") + pair(B, "0 3 * * *", "#off# "));
}

TEST_F(CronOperations, SuspendingAnAccountWithoutCrontab) {
  ASSERT_TRUE(set_account_cron_suspended(host_, kDebian, account(), true));
  // The section is created with no entries just to hold the suspension mark, so entries added
  // later start out suspended.
  EXPECT_EQ(host_.crontab, kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n");
}

TEST_F(CronOperations, SuspensionPrefixesEveryLineAndResumingLiftsIt) {
  two_entries();
  ASSERT_TRUE(set_account_cron_suspended(host_, kDebian, account(), true));
  // Suspension goes in front of the disabled prefix instead of replacing it. That is how resuming
  // can restore B as disabled rather than switching it on.
  EXPECT_EQ(host_.crontab, "# mine\n" + kMarker + "\n# qorin-suspended\nMAILTO=\"\"\nSHELL=/bin/sh\n" +
                               pair(A, "* * * * *", "#susp# ") + pair(B, "0 3 * * *", "#susp# #off# "));
  auto inspection = inspect_account_cron(host_, account());
  ASSERT_TRUE(inspection);
  // Two entries, both suspended, and one line outside the managed section.
  EXPECT_EQ(*inspection, (CronInspection{2, 2, 1}));

  ASSERT_TRUE(set_account_cron_suspended(host_, kDebian, account(), false));
  EXPECT_EQ(host_.crontab, "# mine\n" + kHead + pair(A, "* * * * *") + pair(B, "0 3 * * *", "#off# "));
}

// ---- reading ----------------------------------------------------------------------

TEST_F(CronOperations, AccountWithoutCrontabReadsEmpty) {
  // A missing crontab is read as an empty one, not reported as an error.
  auto listed = list_cron_entries(host_, account());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  auto env = get_cron_environment(host_, account());
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty());
  auto inspection = inspect_account_cron(host_, account());
  ASSERT_TRUE(inspection);
  EXPECT_EQ(*inspection, (CronInspection{0, 0, 0}));
}

TEST_F(CronOperations, ListingCarriesCommandsAndEachLinesOwnFlags) {
  two_entries();
  // There is no suspension mark below the head, yet A's line has the prefix: the listing must take
  // the flags from each line, not from the section.
  host_.crontab = "# mine\n\n" + kHead + pair(A, "* * * * *", "#susp# ") + pair(B, "0 3 * * *", "#off# ");
  host_.command_files.erase(B);
  auto listed = list_cron_entries(host_, account());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].command, std::optional<std::string>("echo a"));
  EXPECT_TRUE((*listed)[0].suspended);
  EXPECT_TRUE((*listed)[0].enabled);
  // An entry whose command file is missing is still listed, without a command.
  EXPECT_EQ((*listed)[1].command, std::nullopt);
  EXPECT_FALSE((*listed)[1].suspended);
  EXPECT_FALSE((*listed)[1].enabled);
  // Only A is suspended now, and the blank line after "# mine" counts as a second line outside the
  // section.
  EXPECT_EQ(*inspect_account_cron(host_, account()), (CronInspection{2, 1, 2}));

  host_.read_command_error = CronError(K::FilesUnreadable);
  auto failed = list_cron_entries(host_, account());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CronError(K::FilesUnreadable));
}

TEST_F(CronOperations, OutputOfAnEntry) {
  two_entries();
  auto never_ran = get_cron_entry_output(host_, account(), entry_id(A));
  ASSERT_TRUE(never_ran);
  // Neither output nor a run record exists yet, which gives an empty result rather than an error.
  EXPECT_EQ(*never_ran, CronEntryOutput{});
  // Call 0 is the table read that confirms the entry exists; call 1 asks for at most 65,536 bytes
  // of output.
  EXPECT_EQ(host_.recorded().at(1), "output " + A + " 65536");

  host_.outputs[A] = "hello\n";
  const CronRunRecord record{3, std::chrono::sys_seconds(std::chrono::seconds(1700000000))};
  host_.records[A] = record;
  auto ran = get_cron_entry_output(host_, account(), entry_id(A));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, std::optional<std::string>("hello\n"));
  EXPECT_EQ(ran->last_run, std::optional<CronRunRecord>(record));

  host_.record_error = CronError(K::FilesUnreadable);
  // The output itself is still readable, but a failed record read fails the whole call, so no
  // partial result is returned.
  EXPECT_FALSE(get_cron_entry_output(host_, account(), entry_id(A)));
}

TEST_F(CronOperations, ReadFailureEndsEveryOperationUnchanged) {
  two_entries();
  host_.read_error = CronError::crontab_refused(-2);
  const auto id = entry_id(A);
  EXPECT_EQ(create_cron_entry(host_, kDebian, account(), nightly(), cmd("x"), std::nullopt).error(),
            CronError::crontab_refused(-2));
  EXPECT_FALSE(update_cron_entry(host_, kDebian, account(), id, nightly(), cmd("x")));
  EXPECT_FALSE(delete_cron_entry(host_, kDebian, account(), id));
  EXPECT_FALSE(set_cron_entry_enabled(host_, kDebian, account(), id, false));
  EXPECT_FALSE(set_cron_environment(host_, kDebian, account(), {}));
  EXPECT_FALSE(set_account_cron_suspended(host_, kDebian, account(), true));
  EXPECT_FALSE(list_cron_entries(host_, account()));
  EXPECT_FALSE(get_cron_environment(host_, account()));
  EXPECT_FALSE(get_cron_entry_output(host_, account(), id));
  EXPECT_FALSE(inspect_account_cron(host_, account()));
  const auto calls = host_.recorded();
  // Each operation stops at its first step, so nothing is written, removed or installed after a
  // failed read.
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c == "read"; }));
}

// ---- concurrency -------------------------------------------------------------------

TEST_F(CronOperations, ConcurrentCreatorsSeeEachOthersEntries) {
  constexpr int kCreators = 8;
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      // The commands differ, so no creator is refused as a duplicate; only the allowance of 5 can
      // turn one away.
      auto r = create_cron_entry(host_, kDebian, account(), nightly(),
                                 cmd("job " + std::to_string(i)), 5);
      if (r) {
        ++created;
      } else if (r.error() == CronError(K::AllowanceUsedUp)) {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exact counts need the whole read, check and install to run as one step per account. The fake's
  // mutex covers single calls only; if two creators read the same table, one install would
  // overwrite the other's entry.
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(host_.document().entries.size(), 5u);
}

TEST(CronLock, GuardMayBeReleasedOnAnotherThread) {
  auto guard = std::make_unique<CronLockGuard>(cron_lock(account("moved")));
  // The lambda is mutable so that it can reset the guard it owns, and the join makes sure the
  // release has happened before the lock is taken again.
  std::thread([g = std::move(guard)]() mutable { g.reset(); }).join();
  // Taken again at once: the release on the other thread freed it.
  auto again = cron_lock(account("moved"));
  // Only a lower bound, since other accounts' locks may be in the table too.
  EXPECT_GE(ACCOUNT_LOCKS.size(), 1u);
}

}  // namespace
}  // namespace qorin::ops::cron
