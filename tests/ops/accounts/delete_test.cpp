// The steps of an account's deletion on a scripted host: the crontab
// removal's reading of the tool, and the kill-then-userdel rounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_host.hpp"
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

using testing::account;
using testing::exited;
using testing::FakeSystemHost;
using testing::kDebian;
using Calls = std::vector<std::string>;

class Deletion : public ::testing::Test {
 protected:
  Deletion() : host_(std::make_shared<FakeSystemHost>()), ops_(host_, kDebian) {}
  // userdel answers these statuses in turn (the last one from then on).
  void userdel_answers(std::vector<int> statuses) {
    host_->programs["userdel"] = [statuses, n = std::size_t{0}](const std::vector<std::string>&) mutable {
      const int status = statuses[std::min(n++, statuses.size() - 1)];
      return AccountResult<core::utils::CommandOutcome>(
          exited(status, "", status == 8 ? "userdel: user shop is currently used by process 4242\n" : ""));
    };
  }
  std::shared_ptr<FakeSystemHost> host_;
  AccountOperations ops_;
};

TEST_F(Deletion, ACrontabThatIsAlreadyGoneIsNoFailure) {
  struct Case {
    core::utils::CommandOutcome crontab;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {exited(0), ""},
      {exited(1, "", "no crontab for shop\n"), ""},
      {exited(1, "", "crontab: cannot open spool: Permission denied\n"),
       "/usr/bin/crontab failed with status 1"},
      {exited(-1), "/usr/bin/crontab failed with status -1"},
  };
  for (const auto& c : cases) {
    host_->calls.clear();
    host_->answer("crontab", c.crontab);
    auto r = ops_.remove_crontab(account("shop"));
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want) << c.crontab.stderr;
    EXPECT_EQ(host_->calls, Calls{"crontab -u shop -r"});
  }
  host_->programs["crontab"] = [](const std::vector<std::string>&) {
    return AccountResult<core::utils::CommandOutcome>(
        core::Err{AccountError::command_not_started("/usr/bin/crontab", "No such file or directory")});
  };
  EXPECT_EQ(ops_.remove_crontab(account("shop")).error().kind(), AccountError::Kind::CommandNotStarted);
}

TEST_F(Deletion, AUserStillBusyAfterTheKillIsKilledAgainUpToThreeRounds) {
  const std::string kill = "pkill --signal KILL --count --uid 1001";
  const std::string del = "userdel --remove shop";
  struct Case {
    std::vector<int> userdel;
    Calls calls;
    std::string want;
  };
  const Case cases[] = {
      {{0}, {kill, del}, ""},
      {{8, 0}, {kill, del, kill, del}, ""},
      {{8, 8, 0}, {kill, del, kill, del, kill, del}, ""},
      {{8, 8, 8, 0}, {kill, del, kill, del, kill, del}, "/usr/sbin/userdel failed with status 8"},
      // Any other refusal is not retried.
      {{12}, {kill, del}, "/usr/sbin/userdel failed with status 12"},
      {{8, 6}, {kill, del, kill, del}, "/usr/sbin/userdel failed with status 6"},
  };
  for (const auto& c : cases) {
    host_->calls.clear();
    userdel_answers(c.userdel);
    auto r = ops_.kill_and_remove_user(account("shop"), 1001);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want);
    EXPECT_EQ(host_->calls, c.calls);
  }
}

TEST_F(Deletion, TheKillsStatusDecidesWhetherUserdelRuns) {
  struct Case {
    int pkill;
    std::string want;
  };
  // 1 is "nothing matched": an account with nothing running.
  const Case cases[] = {{0, ""}, {1, ""}, {2, "/usr/bin/pkill failed with status 2"},
                        {3, "/usr/bin/pkill failed with status 3"}};
  for (const auto& c : cases) {
    host_->calls.clear();
    host_->answer("pkill", exited(c.pkill));
    auto r = ops_.kill_and_remove_user(account("shop"), 1001);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want);
    EXPECT_EQ(host_->calls.size(), c.want.empty() ? 2u : 1u);
  }
}

}  // namespace
}  // namespace qorin::ops::accounts
