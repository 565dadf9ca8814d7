// Ending an account's processes on a scripted process table: who is never
// signalled, how many rounds run (each a kill as the account, then root's
// kill of what still holds the ids), what the answer counts, and when the
// rounds give up.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_host.hpp"
#include "ops/accounts/account_processes.hpp"

namespace qorin::ops::accounts {
namespace {

using testing::FakeSystemHost;
using Calls = std::vector<std::string>;

TEST(EndAccountProcesses, IdsOutsideTheHostingRangeAreNeverSignalledNorRead) {
  struct Case {
    core::privs::AccountIds ids;
    const char* login_defs;
  };
  const Case cases[] = {
      {{0, 1001}, ""},
      {{1001, 0}, ""},
      {{0, 0}, ""},
      {{999, 1001}, ""},                                // a system user's uid
      {{1001, 999}, ""},                                // a system group
      {{1500, 1500}, "UID_MIN 2000\nGID_MIN 1000\n"},  // the host's own floors
      {{1500, 1500}, "UID_MIN 1000\nGID_MIN 2000\n"},
  };
  for (const auto& c : cases) {
    FakeSystemHost host;
    host.processes.found = {5, 0};
    auto r = end_account_processes(host, c.ids, c.login_defs, LateStarters::Counted);
    ASSERT_FALSE(r) << c.ids.uid << ":" << c.ids.gid;
    EXPECT_EQ(r.error(), ProcessCullError::not_hosting_ids());
    EXPECT_EQ(host.calls, Calls{});
  }
}

TEST(EndAccountProcesses, KillsUntilNothingIsLeftAndAnswersWhatRootsFirstKillReached) {
  const std::string kill = "kill -1 as 1001:1001";
  const std::string root = "root kills 1001:1001";
  struct Case {
    std::vector<std::uint32_t> found;
    std::uint32_t want;
    Calls calls;
  };
  const Case cases[] = {
      // Nothing seen: the account's own kill still goes out, for what a
      // reading of /proc cannot see (a fork chain, a zombie first thread).
      {{0}, 0, {root, kill, root}},
      {{28, 0}, 28, {root, kill, root}},
      // Processes still exiting, out of the account's reach, or started by
      // a root daemon after the kill: another round.
      {{28, 3, 1, 0}, 28, {root, kill, root, kill, root, kill, root}},
  };
  for (const auto& c : cases) {
    FakeSystemHost host;
    host.processes.found = c.found;
    auto r = end_account_processes(host, {1001, 1001}, "", LateStarters::Counted);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(host.calls, c.calls);
  }
}

// The set-id walk waits for the account's own processes to be killed once
// (a fork chain would slow it down), and comes before the rounds that
// decide whether anything survived; ids the range refuses are never walked.
TEST(EndAccountProcesses, TheSetIdWalkFollowsTheFirstKillsAndPrecedesTheRounds) {
  const std::string kill = "kill -1 as 1001:1001";
  const std::string root = "root kills 1001:1001";
  const std::string disarm = "disarm 1001:1001 /home/shop";
  struct Case {
    core::privs::AccountIds ids;
    std::vector<std::uint32_t> found;
    Calls calls;
  };
  const Case cases[] = {
      {{1001, 1001}, {8, 0}, {root, kill, disarm, kill, root}},
      {{1001, 1001}, {8, 2, 0}, {root, kill, disarm, kill, root, kill, root}},
      {{999, 1001}, {8, 0}, {}},
  };
  for (const auto& c : cases) {
    FakeSystemHost host;
    host.processes.found = c.found;
    auto r = end_account_processes(host, c.ids, "", LateStarters::Counted, "/home/shop");
    EXPECT_EQ(r.has_value(), !c.calls.empty());
    EXPECT_EQ(host.calls, c.calls);
  }
}

// While the account's pools and cron are live, what a root daemon started
// after a round's kill is killed but ends no round: root's reading takes
// the time of that round's kill. Once nothing may start as the account,
// every process counts.
TEST(EndAccountProcesses, LateStartersEndNoRoundOnlyWhileTheAccountLives) {
  struct Case {
    LateStarters late;
    std::vector<std::optional<std::uint64_t>> want;
  };
  const Case cases[] = {
      // Root's first kill precedes every kill as the account.
      {LateStarters::KilledOnly, {std::nullopt, 100u, 200u}},
      {LateStarters::Counted, {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    FakeSystemHost host;
    host.processes.found = {6, 2, 0};
    ASSERT_TRUE(end_account_processes(host, {1001, 1001}, "", c.late));
    EXPECT_EQ(host.processes.started_by, c.want);
  }
}

TEST(EndAccountProcesses, ProcessesThatOutliveEveryRoundAreAnError) {
  FakeSystemHost host;
  host.processes.found = {9, 2};
  auto r = end_account_processes(host, {1001, 1001}, "", LateStarters::Counted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ProcessCullError::survived(2));
  EXPECT_EQ(r.error().to_string(), "2 processes of the account still ran after 60 kills");
  Calls want{"root kills 1001:1001"};
  for (int i = 0; i < kProcessKillRounds; ++i) {
    want.push_back("kill -1 as 1001:1001");
    want.push_back("root kills 1001:1001");
  }
  EXPECT_EQ(host.calls, want);
}

TEST(EndAccountProcesses, AFailedReadingOrKillEndsTheRoundsAtOnce) {
  struct Case {
    std::vector<std::uint32_t> found;
    std::optional<ProcessCullError> count_error;
    std::optional<ProcessCullError> kill_error;
    std::string want;
    std::size_t calls;
  };
  const Case cases[] = {
      {{}, ProcessCullError::scan_failed(13), std::nullopt,
       "could not list the processes in /proc: errno 13", 1},
      {{3}, std::nullopt, ProcessCullError::kill_failed("fork failed: errno 11"),
       "could not send the kill as the account: fork failed: errno 11", 2},
  };
  for (const auto& c : cases) {
    FakeSystemHost host;
    host.processes.found = c.found;
    host.processes.count_error = c.count_error;
    host.processes.kill_error = c.kill_error;
    auto r = end_account_processes(host, {1001, 1001}, "", LateStarters::Counted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_EQ(host.calls.size(), c.calls);
  }
}

}  // namespace
}  // namespace qorin::ops::accounts
