// Each Db method checks its request, runs its operation through the bridge
// and answers with the result or the failure in the reply, against a
// scripted database host.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>

#include "agent/services/call_method.hpp"
#include "agent/services/db/db_service.hpp"
#include "agent/services/db/db_status.hpp"
#include "agent/services/db/wire_grant_repair_report.hpp"
#include "ops/db/fake_host.hpp"
#include "support/expect_agent_error.hpp"

namespace qorin::agent::services {
namespace {

namespace db = qorin::ops::db;
using db::DbError;
using db::testing::FakeDbHost;
using DbKind = DbError::Kind;
using Statements = std::vector<std::string>;

// Sends requests to the database methods over a host that answers SQL statements from a script and
// records each one it is given. Tests script the answers a method will read, make the call, then
// compare the reply and often the recorded statements. Refused requests must leave that record
// empty, which shows that checking comes before any SQL. The error and repair-report converters
// are tested directly, and a host that throws shows how an escaped exception is answered.
class DbService : public ::testing::Test {
 protected:
  template <class Method, class Req>
  auto call(Method method, Req&& request) {
    return testing::call_method(*impl_, method, std::forward<Req>(request));
  }

  // Declared before impl_, whose initialiser reads it; in the other order the service would be
  // built from a pointer that does not exist yet.
  std::shared_ptr<FakeDbHost> host_ = std::make_shared<FakeDbHost>();
  std::shared_ptr<const DbServiceImpl> impl_ = std::make_shared<const DbServiceImpl>(host_);
};

// Fills in the fields exactly as given, without the account prefix or any check, so the refusal
// cases can pass bad values through it.
v1::CreateDatabaseRequest creation(const std::string& account, const std::string& database,
                                   const std::string& user, const std::string& password) {
  v1::CreateDatabaseRequest r;
  r.set_account_username(account);
  r.set_database_name(database);
  r.set_db_username(user);
  r.set_password(password);
  return r;
}

using qorin::test::expect_error;

TEST_F(DbService, CreateAnswersTheFullNames) {
  // Creation reads the server's connection limit to work out how many users the account may have,
  // so this query needs an answer for the call to succeed.
  host_->answer("SELECT @@global.max_connections", "151\n");
  auto reply = call(&DbServiceImpl::create_database, creation("alice", "shop", "app", "Pw-1"));
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  // The request holds only the suffix; the reply gives the real name, with the account and an
  // underscore in front.
  EXPECT_EQ(reply.ok().database_name(), "alice_shop");
  EXPECT_EQ(reply.ok().db_username(), "alice_app");
  // Counts the reads as well as the changes, so adding or removing any query in creation alters
  // this number.
  EXPECT_EQ(host_->statements.size(), 9u);
}

TEST_F(DbService, CreationRefusalsInCheckOrder) {
  const std::string long_suffix(60, 'a');  // alice_ + 60 = 66 bytes
  struct Case {
    v1::CreateDatabaseRequest request;
    std::string message;
  };
  // The first rows spoil several fields at once, and the message shows which is checked first:
  // account, then database name. Length limits apply to the full name: 27 letters plus the 6 bytes
  // of "alice_" make 33, one over 32. The password has no prefix, so 129 is its own length, one
  // over 128.
  const std::vector<Case> cases = {
      {creation("Alice", "Shop", "", ""), "invalid account name"},
      {creation("alice", "Shop", "", ""), "database name contains an unexpected character: 'S'"},
      {creation("alice", "", "app", "Pw-1"), "database name is empty"},
      {creation("alice", long_suffix, "app", "Pw-1"),
       "database name is 66 bytes, over MySQL's 64-byte limit"},
      {creation("alice", "shop", "", "Pw-1"), "database user name is empty"},
      {creation("alice", "shop", "a_b", "Pw-1"),
       "database user name contains an unexpected character: '_'"},
      {creation("alice", "shop", std::string(27, 'u'), "Pw-1"),
       "database user name is 33 bytes, over MySQL's 32-byte limit"},
      {creation("alice", "shop", "app", ""), "password is empty"},
      {creation("alice", "shop", "app", "pw#x"), "password contains an unexpected character: '#'"},
      {creation("alice", "shop", "app", std::string(129, 'p')),
       "password is 129 bytes, over the 128-byte maximum"},
  };
  for (const auto& c : cases) {
    expect_error(call(&DbServiceImpl::create_database, c.request), 1, c.message);
  }
  // None of the refused creations may have sent even a read to the server.
  EXPECT_TRUE(host_->statements.empty());
}

TEST_F(DbService, OtherMethodsCheckTheirFieldsInOrder) {
  v1::DropDatabaseRequest drop;
  drop.set_account_username("alice");
  drop.set_database_name("shop");
  // The fields are spoiled from last to first, and each stays bad while the one before it is
  // spoiled too. The message moves from user to database to account, which proves the checking
  // order with one request.
  drop.set_db_username("");
  expect_error(call(&DbServiceImpl::drop_database, drop), 1, "database user name is empty");
  drop.set_database_name("");
  expect_error(call(&DbServiceImpl::drop_database, drop), 1, "database name is empty");
  drop.set_account_username("");
  expect_error(call(&DbServiceImpl::drop_database, drop), 1, "invalid account name");

  v1::GetDatabaseSizeRequest size;
  size.set_account_username("alice");
  size.set_database_name("sh op");
  expect_error(call(&DbServiceImpl::get_database_size, size), 1,
               "database name contains an unexpected character: ' '");

  v1::SetDatabasePasswordRequest password;
  password.set_account_username("alice");
  password.set_db_username("app");
  password.set_password("a;b");
  expect_error(call(&DbServiceImpl::set_database_password, password), 1,
               "password contains an unexpected character: ';'");
  // The password is still the bad one from above, so an answer about the user name shows that the
  // user is checked first.
  password.set_db_username("App");
  expect_error(call(&DbServiceImpl::set_database_password, password), 1,
               "database user name contains an unexpected character: 'A'");

  v1::ListDatabasesRequest list;
  list.set_account_username("a");
  expect_error(call(&DbServiceImpl::list_databases, list), 1, "invalid account name");
  EXPECT_TRUE(host_->statements.empty());
}

TEST_F(DbService, FailuresCarryTheirCodes) {
  // The database to be created is already listed, so creation stops with code 2.
  host_->databases({"alice_shop"});
  expect_error(call(&DbServiceImpl::create_database, creation("alice", "shop", "app", "Pw-1")), 2,
               "the database already exists");

  v1::DropDatabaseRequest drop;
  drop.set_account_username("alice");
  // Not among the host's databases, though the name is valid, so the drop fails on the lookup with
  // code 3.
  drop.set_database_name("blog");
  drop.set_db_username("app");
  expect_error(call(&DbServiceImpl::drop_database, drop), 3, "the database was not found");

  // One user more than the account's connections serve.
  host_->answer("SELECT @@global.max_connections", "151\n");
  // These are the two users the message counts. Their limits add up to 36 + 35 = 71 connections,
  // while three users at 32 each would need 96.
  host_->answer("SELECT User, max_user_connections FROM mysql.user WHERE Host = 'localhost'",
                "alice_a\t36\nalice_b\t35\n");
  // Asks for blog, which does not exist yet; with shop the call would end at the existing database
  // and never reach the user count.
  expect_error(call(&DbServiceImpl::create_database, creation("alice", "blog", "app", "Pw-1")), 10,
               "the account already has 2 database users, as many as its share of the database server's "
               "connections serves with 32 for each; give the database one of its existing users");

  // Replaces the list set at the start of the test, so the same statement now fails as if the
  // server had turned the agent away.
  host_->fail("SHOW DATABASES", DbKind::ConnectionRefused);
  v1::ListDatabasesRequest list;
  list.set_account_username("alice");
  expect_error(call(&DbServiceImpl::list_databases, list), 5,
               "the database server refused the agent's connection");
}

TEST(DbStatus, EveryKindHasItsCode) {
  // Three errors are built by functions because their text includes a number: an exit status, a
  // signal and a user count. Comparing with to_string below checks that the number survives into
  // the reply.
  const std::vector<std::pair<DbError, int>> cases = {
      {DbKind::AlreadyExists, 2},        {DbKind::NotFound, 3},
      {DbError::client_failed(1819), 5}, {DbKind::StatementRefused, 5},
      {DbKind::ClientNotStarted, 5},     {DbError::client_killed(9), 5},
      {DbKind::OutputUnreadable, 5},     {DbKind::ConnectionRefused, 5},
      {DbError::users_used_up(2), 10},
  };
  for (const auto& [error, code] : cases) {
    auto wire = db_status::to_agent_error(error);
    EXPECT_EQ(wire.code(), code) << error.to_string();
    EXPECT_EQ(wire.message(), error.to_string());
    EXPECT_EQ(wire.detail(), "");
  }
}

TEST_F(DbService, ListSizeAndPasswordAnswers) {
  // Holds another account's database and is out of order, so the expected reply shows both the
  // filter on alice's prefix and the sorting: blog before web.
  host_->databases({"alice_web", "bob_x", "alice_blog"});
  v1::ListDatabasesRequest list;
  list.set_account_username("alice");
  auto listed = call(&DbServiceImpl::list_databases, list);
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  ASSERT_EQ(listed.ok().databases_size(), 2);
  EXPECT_EQ(listed.ok().databases(0).name(), "alice_blog");
  EXPECT_EQ(listed.ok().databases(1).name(), "alice_web");

  list.set_account_username("carol");
  auto none = call(&DbServiceImpl::list_databases, list);
  ASSERT_TRUE(none.has_ok());
  // An account with no databases gets a success with an empty list, not a not-found error.
  EXPECT_EQ(none.ok().databases_size(), 0);

  // The answer is 2^64 - 1, the largest value the reply field can hold; reading it through a
  // signed 64-bit number would fail or change it. COALESCE turns the NULL that SUM gives for a
  // database without tables into 0.
  host_->answer(
      "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
      "WHERE table_schema = 'alice_web'",
      "18446744073709551615\n");
  v1::GetDatabaseSizeRequest size;
  size.set_account_username("alice");
  size.set_database_name("web");
  auto sized = call(&DbServiceImpl::get_database_size, size);
  ASSERT_TRUE(sized.has_ok()) << sized.DebugString();
  EXPECT_EQ(sized.ok().size_bytes(), std::numeric_limits<std::uint64_t>::max());

  // A count of 1 tells the service that the user exists, which it checks before changing the
  // password.
  host_->answer("SELECT COUNT(*) FROM mysql.user WHERE user = 'alice_app' AND host = 'localhost'",
                "1\n");
  v1::SetDatabasePasswordRequest password;
  password.set_account_username("alice");
  password.set_db_username("app");
  password.set_password("New-pw-2");
  EXPECT_TRUE(call(&DbServiceImpl::set_database_password, password).has_ok());
  // The change comes last, after the check for the user, and names the full user at localhost.
  EXPECT_EQ(host_->statements.back(), "ALTER USER 'alice_app'@'localhost' IDENTIFIED BY 'New-pw-2'");
}

TEST_F(DbService, RepairPassesReportOnlyAndSendsTheReport) {
  // The second row's pattern reaches the service as alice\\%_x, because the client's output
  // doubles each backslash. Undoing that gives alice\%_x, the text expected in the refusal below.
  host_->answer("SELECT Host, Db, User FROM mysql.db",
                "localhost\talice_shop\talice_app\nlocalhost\talice\\\\%_x\talice_app\n");
  host_->answer("SHOW GRANTS FOR 'alice_app'@'localhost'",
                "GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`\n");
  v1::RepairDatabaseGrantsRequest request;
  // With this set, the pair that could be repaired is listed under planned, and repaired stays
  // empty.
  request.set_report_only(true);
  auto reply = call(&DbServiceImpl::repair_database_grants, request);
  ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  // Both rows are accounted for: one planned and one refused.
  EXPECT_EQ(reply.ok().examined(), 2u);
  ASSERT_EQ(reply.ok().planned_size(), 1);
  EXPECT_EQ(reply.ok().planned(0).database(), "alice_shop");
  EXPECT_EQ(reply.ok().repaired_size(), 0);
  ASSERT_EQ(reply.ok().refused_size(), 1);
  EXPECT_EQ(reply.ok().refused(0).database_pattern(), "alice\\%_x");
  // 4 is the wire number of ForeignEscaping, as the converter test below fixes it.
  EXPECT_EQ(reply.ok().refused(0).refusal(), 4);
  EXPECT_EQ(host_->statements.size(), 3u);  // reads only
}

TEST(WireGrantRepairReport, CountersSaturateAndReasonsStartAtOne) {
  db::GrantRepairReport report;
  // 2^32, one more than the 32-bit wire counter can hold. It must be held at 4294967295, since
  // plain narrowing would send 0. The next counter is exactly that maximum and passes unchanged.
  report.rows_examined = 4294967296ull;
  report.already_correct = 4294967295ull;
  // An unescaped underscore in a grant matches any single character, so alice_shop also covers
  // alicexshop and alice-shop; the report lists such databases with the pair.
  report.repaired = {{"alice_shop", "alice_app", {"alicexshop", "alice-shop"}}};
  report.planned = {{"bob_a", "bob_u", {}}};
  using R = db::GrantRepairRefusal;
  // Listed in the order of their wire numbers, because the loop below expects row i to carry
  // reason i + 1. Zero, which an unset protobuf field reads as, therefore stands for none of them.
  report.refused = {{"%", "a_b", "a_u", R::NotLocalhost},
                    {"localhost", "a_b", "b_u", R::NotAPair},
                    {"localhost", "a_c", "a_u", R::NotExactlyAllPrivileges},
                    {"localhost", "a\\_b_c", "a_u", R::ForeignEscaping}};
  auto wire = wire_grant_repair_report(report);
  EXPECT_EQ(wire.examined(), 4294967295u);
  EXPECT_EQ(wire.already_correct(), 4294967295u);
  ASSERT_EQ(wire.repaired_size(), 1);
  EXPECT_EQ(wire.repaired(0).user(), "alice_app");
  EXPECT_EQ(std::vector<std::string>(wire.repaired(0).also_matched().begin(),
                                     wire.repaired(0).also_matched().end()),
            (std::vector<std::string>{"alicexshop", "alice-shop"}));
  ASSERT_EQ(wire.planned_size(), 1);
  EXPECT_EQ(wire.planned(0).database(), "bob_a");
  ASSERT_EQ(wire.refused_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wire.refused(i).refusal(), i + 1);
  EXPECT_EQ(wire.refused(0).host(), "%");
  EXPECT_EQ(wire.refused(3).database_pattern(), "a\\_b_c");
  EXPECT_EQ(wire.refused(1).user(), "b_u");
}

// Throws on any statement instead of returning an error result, so the failure bypasses the normal
// error codes of the database operations.
class ThrowingHost : public db::DbHost {
 public:
  db::DbResult<std::string> execute(std::string_view) const override {
    throw std::runtime_error("boom");
  }
};

TEST(DbServiceJoin, WorkThatThrowsIsAHostFailureWithTheLabel) {
  auto impl = std::make_shared<const DbServiceImpl>(std::make_shared<ThrowingHost>());
  server::BlockingPool pool(1);
  std::promise<v1::RepairDatabaseGrantsResponse> reply;
  // Uses the repair method because its request names no account or database; an empty one passes
  // the checks and goes straight to the host.
  impl->repair_database_grants(
      nullptr, v1::RepairDatabaseGrantsRequest(),
      [&](v1::RepairDatabaseGrantsResponse r) { reply.set_value(std::move(r)); }, pool);
  auto r = reply.get_future().get();
  // Lets the worker finish with the callback before reply, which it refers to, goes out of scope.
  pool.shutdown_and_wait();
  expect_error(r, 5,
               "the database operation did not finish: the host work raised an exception: boom");
}

}  // namespace
}  // namespace qorin::agent::services
