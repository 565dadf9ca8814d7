// Each Sftp method checks its request, runs its operation through the bridge
// and answers with the result or the failure in the reply, against a
// scripted SFTP host.
#include <gtest/gtest.h>

#include "agent/services/sftp/sftp_service.hpp"
#include "agent/services/sftp/sftp_status.hpp"
#include "agent/services/service_fixture.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/sftp/fake_host.hpp"

namespace qorin::agent::services {
namespace {

using ops::sftp::SftpError;
using ops::sftp::testing::exited;
using ops::sftp::testing::FakeSftpHost;
using testing::expect_error;
using SftpKind = SftpError::Kind;

// The base builds a new scripted host and service for each test, so host_->calls starts empty and
// answers set in one test do not reach another.
class SftpService : public testing::ServiceTest<SftpServiceImpl, FakeSftpHost> {};

// Checks nothing, so that the tests can send requests the service has to refuse.
v1::CreateSftpUserRequest login_creation(std::string account, std::string suffix, std::string password) {
  v1::CreateSftpUserRequest r;
  r.set_account_username(std::move(account));
  r.set_sftp_username(std::move(suffix));
  r.set_password(std::move(password));
  return r;
}

TEST_F(SftpService, CreationAnswersTheFullLoginName) {
  auto reply = call(&SftpServiceImpl::create_sftp_user, login_creation("shop", "web2", "Pw-1"));
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  // The request carries only the suffix. The service joins it to the account, "shop" and "web2"
  // giving "shop_web2", and the client learns the full login from this reply.
  EXPECT_EQ(reply.ok().user_name(), "shop_web2");
  // The password is set last and under the full name, in the "name:password" line that chpasswd
  // reads.
  EXPECT_EQ(host_->calls.back(), "chpasswd <<shop_web2:Pw-1\n");
}

TEST_F(SftpService, RefusalsInCheckOrderRunNothing) {
  struct Case {
    v1::CreateSftpUserRequest request;
    std::string message;
  };
  // The rows fix the order account, suffix, password. The first has all three wrong and reports
  // the account; the second has an empty suffix and password and reports the suffix. The length
  // limit applies to the joined name: "shop_" is 5 bytes, and 28 more make 33, one over 32.
  const std::vector<Case> cases = {
      {login_creation("Bad", "", ""), "invalid account name"},
      {login_creation("shop", "", ""), "sftp user name is empty"},
      {login_creation("shop", "a_b", "Pw-1"), "sftp user name contains an unexpected character: '_'"},
      {login_creation("shop", "shop_web", ""), "sftp user name contains an unexpected character: '_'"},
      {login_creation("shop", std::string(28, 'a'), "Pw-1"),
       "sftp user name is 33 bytes, over the 32-byte useradd limit"},
      {login_creation("shop", "web", ""), "password is empty"},
      {login_creation("shop", "web", "a b"), "password contains an unexpected character: ' '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_error(call(&SftpServiceImpl::create_sftp_user, c.request), 1, c.message);
    // The same fields go through the password change too, which must refuse them with the same
    // text, so the two methods cannot drift apart in their checks.
    v1::SetSftpPasswordRequest change;
    change.set_account_username(c.request.account_username());
    change.set_sftp_username(c.request.sftp_username());
    change.set_password(c.request.password());
    expect_error(call(&SftpServiceImpl::set_sftp_password, change), 1, c.message);
  }
  v1::DeleteSftpUserRequest del;
  del.set_account_username("shop");
  expect_error(call(&SftpServiceImpl::delete_sftp_user, del), 1, "sftp user name is empty");
  // Looked at after the creations, password changes and the deletion: a refused request must not
  // have reached the host.
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(SftpService, EveryVariantHasItsCode) {
  const std::pair<SftpError, int> cases[] = {
      {SftpKind::UserExists, 2},      {SftpKind::UserNotFound, 3},      {SftpError::tool_failed(8), 5},
      {SftpKind::PasswordRefused, 4}, {SftpKind::PasswordStatusUnreadable, 5}, {SftpKind::AccountMissing, 3},
      {SftpKind::LockNotRestored, 5}, {SftpKind::JailFailed, 5},        {SftpKind::Busy, 9},
      {SftpKind::IdentityChanged, 5},
  };
  // The code is written out for each error, while the message is compared with the error's own
  // text, so rewording an error does not break this test.
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error.to_string());
    const auto mapped = sftp_status::to_agent_error(error);
    EXPECT_EQ(mapped.code(), code);
    EXPECT_EQ(mapped.message(), error.to_string());
    EXPECT_EQ(mapped.detail(), "");
  }
}

TEST_F(SftpService, OperationFailuresReachTheReply) {
  // Status 9 is how useradd reports a name already in use. That alone does not settle the answer:
  // the login's password entry, scripted next, decides whether it counts as an existing user.
  host_->answer("useradd", exited(9));
  // The login of that name has a password: it was not left by a cut creation.
  host_->answer("getent", exited(0, "shop_web:$y$h:1::::::\n"));
  expect_error(call(&SftpServiceImpl::create_sftp_user, login_creation("shop", "web", "Pw-1")), 2,
               "the sftp user already exists");
  v1::DeleteSftpUserRequest del;
  del.set_account_username("shop");
  // A suffix like any other: the login meant is "shop_nobody", not the system's own "nobody".
  del.set_sftp_username("nobody");
  expect_error(call(&SftpServiceImpl::delete_sftp_user, del), 3, "the sftp user was not found");

  // Must stay in scope until the call below has returned. While it is held, the password change
  // answers 9 at once and does not wait for the lock.
  auto held = ops::accounts::take_account_lock(core::validation::AccountName::parse("shop").value());
  v1::SetSftpPasswordRequest change;
  change.set_account_username("shop");
  change.set_sftp_username("web");
  change.set_password("Pw-2");
  expect_error(call(&SftpServiceImpl::set_sftp_password, change), 9,
               "another operation is already running for the hosting account");
}

TEST_F(SftpService, DeletionAndPasswordChangeAnswerEmptyOks) {
  v1::SetSftpPasswordRequest change;
  change.set_account_username("shop");
  change.set_sftp_username("web");
  change.set_password("Pw-2");
  // Gives the password change an existing login to work on: the entry names shop_web and has a
  // password field that is not empty.
  host_->answer("getent", exited(0, "shop_web:$y$x:1::::::\n"));
  EXPECT_TRUE(call(&SftpServiceImpl::set_sftp_password, change).has_ok());
  v1::DeleteSftpUserRequest del;
  del.set_account_username("shop");
  del.set_sftp_username("web");
  EXPECT_TRUE(call(&SftpServiceImpl::delete_sftp_user, del).has_ok());
  // Deletion ends with userdel on the full login name, joined from the two request fields as at
  // creation.
  EXPECT_EQ(host_->calls.back(), "userdel --force shop_web");
}

}  // namespace
}  // namespace qorin::agent::services
