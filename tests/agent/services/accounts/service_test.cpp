// Each Accounts method against a scripted host: a bad name starts nothing;
// the work runs through the bridge with its label; SetAccountQuota checks for
// a hosting account before the quota tool runs, and runs it whether or not
// quotas are enforced.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/services/accounts/accounts_service.hpp"
#include "agent/services/call_method.hpp"
#include "ops/accounts/fake_host.hpp"
#include "support/expect_agent_error.hpp"

namespace qorin::agent::services {
namespace {

namespace accounts = qorin::ops::accounts;
using accounts::testing::FakeSystemHost;
using accounts::testing::kDebian;

// Drives the account methods through a fixture that owns a scripted host and an immutable service
// built over that same host. A test first sets the host's passwd, group, mounts or program
// answers, then sends a request through call, which blocks until the reply arrives, and finally
// checks the reply and the commands the host recorded. Host and service share one object, so a
// change made between two calls is seen by the second. gtest builds a new fixture for each test,
// so nothing recorded carries over.
class AccountsService : public ::testing::Test {
 protected:
  template <class Method, class Req>
  auto call(Method method, Req&& request) {
    return testing::call_method(*impl_, method, std::forward<Req>(request));
  }

  template <class Req>
  static Req named(const std::string& name, std::uint64_t quota = 0) {
    Req r;
    r.set_username(name);
    // The quota is set only on request types that have such a field; for the others, such as the
    // suspend request, the argument is dropped without an error.
    if constexpr (requires { r.set_quota_bytes(quota); }) r.set_quota_bytes(quota);
    return r;
  }

  // Must stay above impl_: members are initialised in declaration order, and impl_ reads host_
  // while it is built.
  std::shared_ptr<FakeSystemHost> host_ = std::make_shared<FakeSystemHost>();
  std::shared_ptr<const AccountsServiceImpl> impl_ = std::make_shared<const AccountsServiceImpl>(
      std::make_shared<const accounts::AccountOperations>(host_, kDebian));
};

using qorin::test::expect_error;

TEST_F(AccountsService, AnInvalidNameIsRefusedBeforeAnyWork) {
  using S = AccountsServiceImpl;
  for (const std::string name : {"Shop", "", "ab", "1shop", "shop-x", "shop\n"}) {
    SCOPED_TRACE(name);
    expect_error(call(&S::create_account, named<v1::CreateAccountRequest>(name)), 1,
                 "invalid account name");
    expect_error(call(&S::suspend_account, named<v1::SuspendAccountRequest>(name)), 1,
                 "invalid account name");
    expect_error(call(&S::unsuspend_account, named<v1::UnsuspendAccountRequest>(name)), 1,
                 "invalid account name");
    expect_error(call(&S::set_account_quota, named<v1::SetAccountQuotaRequest>(name)), 1,
                 "invalid account name");
    expect_error(call(&S::get_account_usage, named<v1::GetAccountUsageRequest>(name)), 1,
                 "invalid account name");
  }
  // One host serves all thirty calls (six names, five methods), so a single command started by any
  // of them fails here.
  EXPECT_EQ(host_->calls, std::vector<std::string>{});
}

TEST_F(AccountsService, CreateAnswersTheHomeAndTheUidItGave) {
  // No shop yet; the highest hosting id in use is 1004.
  host_->passwd = "root:x:0:0:root:/root:/bin/bash\nweb:x:1004:1004::/home/web:/bin/sh\n";
  host_->group = "root:x:0:\nweb:x:1004:\n";
  auto reply = call(&AccountsServiceImpl::create_account,
                    named<v1::CreateAccountRequest>("shop", 1048576));
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_EQ(reply.ok().home(), "/home/shop");
  // 1004 + 1. Web holds 1004 as both uid and gid, so the two files agree on the highest number.
  EXPECT_EQ(reply.ok().uid(), 1005u);
}

TEST_F(AccountsService, SetQuotaRefusesAUserThatIsNotAHostingAccount) {
  // root exists for the id tool, but has uid 0 and home /root.
  auto reply = call(&AccountsServiceImpl::set_account_quota,
                    named<v1::SetAccountQuotaRequest>("root", 1024));
  // The name "root" passes the name check, which would have answered 1; code 3 comes from the
  // later look at the account itself.
  expect_error(reply, 3, "account 'root' was not found");
  for (const auto& c : host_->calls) EXPECT_EQ(c.find("setquota"), std::string::npos) << c;
}

TEST_F(AccountsService, SetQuotaRunsTheQuotaToolWhateverQuotasAreOn) {
  // quotaon reports nothing and /home has no quota option: not enforced.
  auto reply = call(&AccountsServiceImpl::set_account_quota,
                    named<v1::SetAccountQuotaRequest>("shop", 1025));
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  // 1025 bytes is one more than a 1024-byte block, so it rounds up to 2 blocks, given as both soft
  // and hard limit. The two zeros leave the number of files unlimited.
  EXPECT_EQ(host_->calls.back(), "setquota -u shop 2 2 0 0 /home");

  host_->answer("setquota",
                accounts::testing::exited(1, "", "setquota: Cannot find filesystem to set quota.\n"));
  expect_error(call(&AccountsServiceImpl::set_account_quota,
                    named<v1::SetAccountQuotaRequest>("shop", 0)),
               5, "/usr/sbin/setquota failed with status 1");
}

TEST_F(AccountsService, UsageIsConvertedIntoTheReply) {
  host_->sizes["/home/shop"] = 12345;
  host_->mounts = "/dev/sdb1 /home ext4 rw,usrquota 0 0\n";
  auto reply = call(&AccountsServiceImpl::get_account_usage,
                    named<v1::GetAccountUsageRequest>("shop"));
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_EQ(reply.ok().used_bytes(), 12345u);
  EXPECT_EQ(reply.ok().quota_bytes(), 0u);
  // State and reason are compared as plain wire numbers, so renumbering either enum fails here
  // even if the names stay the same.
  EXPECT_EQ(reply.ok().quota_state(), 3);
  EXPECT_EQ(reply.ok().quota_reason(), 2);
}

TEST_F(AccountsService, SuspendAndUnsuspendAnswerTheirEmptySuccess) {
  auto suspended = call(&AccountsServiceImpl::suspend_account,
                        named<v1::SuspendAccountRequest>("shop"));
  // The success message is empty, so the only thing to check is which member of the oneof is set.
  EXPECT_EQ(suspended.result_case(), v1::SuspendAccountResponse::kOk) << suspended.DebugString();
  // The ! before the hash marks a locked password in shadow format, which gives unsuspension a
  // password to unlock.
  host_->answer("getent", accounts::testing::exited(0, "shop:!$y$j9T$salt$hash:19000:0:99999:7:::\n"));
  auto unsuspended = call(&AccountsServiceImpl::unsuspend_account,
                          named<v1::UnsuspendAccountRequest>("shop"));
  EXPECT_EQ(unsuspended.result_case(), v1::UnsuspendAccountResponse::kOk)
      << unsuspended.DebugString();
  EXPECT_EQ(host_->calls.back(), "usermod --shell /usr/sbin/nologin shop");
}

TEST_F(AccountsService, WorkThatThrowsAnswersWithTheAccountLabel) {
  // The exception leaves the host call instead of coming back as a result. The bridge must still
  // answer, or call would wait on its future for ever.
  host_->programs["usermod"] = [](const std::vector<std::string>&)
      -> accounts::AccountResult<core::process::CommandOutcome> { throw std::runtime_error("boom"); };
  expect_error(call(&AccountsServiceImpl::suspend_account,
                    named<v1::SuspendAccountRequest>("shop")),
               5, "the account operation did not finish: the host work raised an exception: boom");
}

}  // namespace
}  // namespace qorin::agent::services
