// Each Ftps method checks its request, runs its operation through the bridge
// and answers with the result or the failure in the reply, against a
// scripted FTPS host.
#include <gtest/gtest.h>

#include "agent/services/ftps/ftps_service.hpp"
#include "agent/services/ftps/ftps_status.hpp"
#include "agent/services/ftps/ftps_status_fields.hpp"
#include "agent/services/service_fixture.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/ftps/login_host.hpp"

namespace qorin::agent::services {
namespace {

using ops::ftps::FtpsError;
using ops::ftps::testing::exited;
using ops::ftps::testing::LoginFtpsHost;
using testing::expect_error;
using K = FtpsError::Kind;

// The base fixture supplies call and host_ for the service and host types named here. Unlike the
// firewall host, calls is read here as a plain field.
class FtpsService : public testing::ServiceTest<FtpsServiceImpl, LoginFtpsHost> {};

// The ports are 32-bit, so a test can send a value above 65535 and see it refused instead of cut
// down. The client count is fixed at a value that passes, so it never decides a result.
v1::EnableFtpsRequest enable(std::string host, std::uint32_t min, std::uint32_t max,
                             std::string address = "") {
  v1::EnableFtpsRequest r;
  r.set_hostname(std::move(host));
  r.set_passive_port_min(min);
  r.set_passive_port_max(max);
  r.set_passive_address(std::move(address));
  r.set_max_clients(50);
  return r;
}

// Most cases also carry the refused address ::1, so receiving another message shows that the host
// name, the two ports and their order are checked before the address.
TEST_F(FtpsService, EnableRefusalsInCheckOrderTouchNothing) {
  struct Case {
    v1::EnableFtpsRequest request;
    std::string message;
  };
  // The first text is taken from the domain parser itself, so the case follows any rewording
  // there. In the fourth case the minimum is valid and the zero maximum is what gets refused; in
  // the last, both ports are valid and only their order is wrong.
  const std::vector<Case> cases = {
      {enable("", 0, 0, "::1"), core::validation::Domain::parse("").error().message()},
      {enable("ftp.example.com", 0, 0, "::1"), "a port cannot be 0"},
      {enable("ftp.example.com", 70000, 0), "`70000` is above the highest port, 65535"},
      {enable("ftp.example.com", 40000, 0, "::1"), "a port cannot be 0"},
      {enable("ftp.example.com", 40001, 40000, "::1"),
       "the passive port range's minimum is above its maximum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto reply = call(&FtpsServiceImpl::enable_ftps, c.request);
    ASSERT_TRUE(reply.has_error()) << reply.DebugString();
    EXPECT_EQ(reply.error().code(), 1);
    EXPECT_EQ(reply.error().message(), c.message);
  }
  // An IPv6 passive address is refused with its own text, after the ports.
  auto v6 = call(&FtpsServiceImpl::enable_ftps, enable("ftp.example.com", 40000, 40000, "::1"));
  // The minimum and maximum are both 40000 here. Reaching the address check shows that a range of
  // one port is accepted.
  ASSERT_TRUE(v6.has_error());
  EXPECT_EQ(v6.error().code(), 1);
  EXPECT_EQ(v6.error().message(),
            core::validation::PassiveAddress::parse("::1").error().message());
  // Covers the refusals in the loop as well as the IPv6 one: none of them reached the host.
  EXPECT_TRUE(host_->calls.empty());
}

TEST_F(FtpsService, StatusFieldsFromAState) {
  ops::ftps::FtpsState empty;
  // A default state must map to default fields, so a host with nothing set up reports no leftover
  // values.
  EXPECT_EQ(ftps::FtpsStatusFields::from_state(empty), ftps::FtpsStatusFields{});
  ops::ftps::FtpsState full;
  full.active = true;
  full.answering = true;
  // The two paths differ so that the comparison below can tell them apart: the status carries the
  // full chain's path and not the private key's.
  full.certificate = ops::ssl::CertificateState{"/c/fullchain.pem", "/c/privkey.pem", true, true};
  full.passive_port_min = 40000;
  full.passive_port_max = 40010;
  full.tls_forced = true;
  full.listen_mode = ops::ftps::ListenMode::Ipv4Only;
  const auto f = ftps::FtpsStatusFields::from_state(full);
  EXPECT_EQ(f, (ftps::FtpsStatusFields{true, true, true, true, "/c/fullchain.pem", 40000, 40010,
                                       true, true}));
  // The target message is a template argument, so the same fields can fill other messages with
  // matching setters.
  const auto ok = f.to_message<v1::GetFtpsStatusOk>();
  EXPECT_EQ(ok.certificate_path(), "/c/fullchain.pem");
  EXPECT_TRUE(ok.greeting());
  EXPECT_TRUE(ok.tls_required());
  // Changing just these two inputs shows that ipv4_only is derived from the listen mode and that
  // tls_forced follows its own flag; neither stays true because the server is active.
  full.listen_mode = ops::ftps::ListenMode::DualStack;
  full.tls_forced = false;
  EXPECT_FALSE(ftps::FtpsStatusFields::from_state(full).ipv4_only);
  EXPECT_FALSE(ftps::FtpsStatusFields::from_state(full).tls_forced);
}

// The host name is optional for a status: without one the reply is ok, with an empty certificate
// path and port 0. A name that is given must still be valid, or the answer is code 1.
TEST_F(FtpsService, StatusWithoutAHostNameOrAFile) {
  auto reply = call(&FtpsServiceImpl::get_ftps_status, v1::GetFtpsStatusRequest());
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  EXPECT_FALSE(reply.ok().certificate_present());
  EXPECT_EQ(reply.ok().certificate_path(), "");
  EXPECT_EQ(reply.ok().passive_port_min(), 0u);
  EXPECT_FALSE(reply.ok().ipv4_only());
  EXPECT_FALSE(reply.ok().tls_required());
  v1::GetFtpsStatusRequest bad;
  bad.set_hostname("not a host");
  auto refused = call(&FtpsServiceImpl::get_ftps_status, bad);
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code(), 1);
}

TEST_F(FtpsService, LoginMethods) {
  v1::CreateFtpsUserRequest create;
  create.set_account_username("shop");
  create.set_ftps_username("web");
  create.set_password("Pw-1");
  auto created = call(&FtpsServiceImpl::create_ftps_user, create);
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  // The login name is the account, an underscore and the requested name: "shop" and "web" give
  // "shop_web".
  EXPECT_EQ(created.ok().user_name(), "shop_web");

  // The request takes the short name. Passing the joined name back is refused at its underscore,
  // so a prefix cannot be added twice.
  create.set_ftps_username("shop_web");
  expect_error(call(&FtpsServiceImpl::create_ftps_user, create), 1,
               "ftps user name contains an unexpected character: '_'");
  // With both fields empty the user name's message wins. Restoring the name below then brings out
  // the password's message.
  create.set_ftps_username("");
  create.set_password("");
  expect_error(call(&FtpsServiceImpl::create_ftps_user, create), 1, "ftps user name is empty");
  create.set_ftps_username("web");
  expect_error(call(&FtpsServiceImpl::create_ftps_user, create), 1, "password is empty");

  v1::DeleteFtpsUserRequest del;
  del.set_account_username("shop");
  del.set_ftps_username("nobody");
  expect_error(call(&FtpsServiceImpl::delete_ftps_user, del), 3, "no such ftps login");

  // Keeping the result in a local holds the account's lock while the next call runs. The call must
  // answer code 9 at once; if it waited for the lock, this test would never get to the end of the
  // scope that releases it.
  auto held = ops::accounts::take_account_lock(core::validation::AccountName::parse("shop").value());
  v1::SetFtpsPasswordRequest change;
  change.set_account_username("shop");
  change.set_ftps_username("web");
  change.set_password("Pw-2");
  expect_error(call(&FtpsServiceImpl::set_ftps_password, change), 9,
               "another operation for this account is already running");
}

TEST_F(FtpsService, EveryVariantHasItsCode) {
  // Entries written as a bare kind become an FtpsError by implicit conversion; the factories are
  // used where the message needs extra data. By group, 2 is an existing login, 3 something
  // missing, 4 a refused input, 5 a host failure and 9 a busy account.
  const std::pair<FtpsError, int> cases[] = {
      {FtpsError::no_certificate("d", "p"), 3},
      {FtpsError::candidate_refused("x"), 4},
      {FtpsError::service_manager_refused("qorin-ftps.service"), 5},
      {K::NotAnswering, 5},
      {FtpsError::tool_failed(1), 5},
      {K::RenderFailed, 5},
      {K::ConfigUnreadable, 5},
      {FtpsError::config_not_written("x"), 5},
      {K::LoginExists, 2},
      {K::LoginNotFound, 3},
      {K::JailFailed, 5},
      {K::AccountMissing, 3},
      {K::PasswordRefused, 4},
      {K::Busy, 9},
      {K::IdentityChanged, 5},
      {K::PasswordStateUnreadable, 5},
      {K::SuspensionNotRestored, 5},
  };
  for (const auto& [error, code] : cases) {
    SCOPED_TRACE(error.message());
    const auto mapped = ftps_status::to_agent_error(error);
    // The mapping adds nothing but the code: the message is the error's own text, and the detail
    // stays empty even for errors built with extra data.
    EXPECT_EQ(mapped.code(), code);
    EXPECT_EQ(mapped.message(), error.message());
    EXPECT_EQ(mapped.detail(), "");
  }
}

}  // namespace
}  // namespace qorin::agent::services
