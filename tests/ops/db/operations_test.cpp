// The database operations on a scripted host: which statements run, in
// which order, and how their output and failures are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "fake_host.hpp"
#include "ops/db/db.hpp"

namespace qorin::ops::db {
namespace {

using core::validation::AccountName;
using core::validation::DatabaseName;
using core::validation::DbUserName;
using core::validation::Password;
using testing::FakeDbHost;
using K = DbError::Kind;
using Statements = std::vector<std::string>;

using qorin::test::LogCapture;

AccountName account(const char* name) { return *AccountName::parse(name); }
DatabaseName database(const char* a, const char* suffix) {
  return *DatabaseName::for_account(account(a), suffix);
}
DbUserName user(const char* a, const char* suffix) {
  return *DbUserName::for_account(account(a), suffix);
}
CreateDatabaseRequest request(const char* a = "alice", const char* db = "shop",
                              const char* u = "app") {
  return {database(a, db), user(a, u), *Password::parse("S3cret-pw")};
}

const std::string kCreateShop =
    "CREATE DATABASE `alice_shop` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
const std::string kLeftovers =
    "SELECT User FROM mysql.db WHERE Host = 'localhost' AND Db = 'alice\\_shop'";
const std::string kUserGrants =
    "SELECT Db FROM mysql.db WHERE Host = 'localhost' AND User = 'alice_app'";
const std::string kCreateUser =
    "CREATE OR REPLACE USER 'alice_app'@'localhost' IDENTIFIED BY 'S3cret-pw' WITH MAX_USER_CONNECTIONS 1";
const std::string kMaxConnections = "SELECT @@global.max_connections";
const std::string kLimits = "SELECT User, max_user_connections FROM mysql.user WHERE Host = 'localhost'";
std::string share_of(const std::string& user, int share) {
  return "ALTER USER IF EXISTS '" + user + "'@'localhost' WITH MAX_USER_CONNECTIONS " + std::to_string(share);
}
// A server of the default max_connections.
void default_server(FakeDbHost& host) { host.answer(kMaxConnections, "151\n"); }
const std::string kGrantShop = "GRANT ALL PRIVILEGES ON `alice\\_shop`.* TO 'alice_app'@'localhost'";
const std::string kRevokeShop = "REVOKE ALL PRIVILEGES ON `alice\\_shop`.* FROM 'alice_app'@'localhost'";
const std::string kDropShop = "DROP DATABASE `alice_shop`";
const std::string kDropUser = "DROP USER IF EXISTS 'alice_app'@'localhost'";

// ---- listing --------------------------------------------------------------------------

TEST(ListDatabases, KeepsTheAccountsOwnSortedAndNothingElse) {
  FakeDbHost host;
  host.answer("SHOW DATABASES",
              "information_schema\r\n  alice_b \nalice_b_x\n\nmysql\nalice_a2\nalicex_y\n"
              "alice_Up\nbob_shop\nalice_\n");
  auto listed = list_databases(host, account("alice"));
  ASSERT_TRUE(listed);
  // alice_b_x is the account alice_b's: names split at their last "_".
  EXPECT_EQ(*listed, (std::vector<DatabaseSummary>{{database("alice", "a2")},
                                                   {database("alice", "b")}}));
  EXPECT_EQ(host.statements, Statements{"SHOW DATABASES"});
}

TEST(ListDatabases, ServerSchemasAreNoAccountsDatabases) {
  FakeDbHost host;
  host.databases({"information_schema", "performance_schema", "mysql", "sys",
                  "information_x", "performance_y"});
  auto information = list_databases(host, account("information"));
  ASSERT_TRUE(information);
  EXPECT_EQ(*information, std::vector<DatabaseSummary>{{database("information", "x")}});
  auto performance = list_databases(host, account("performance"));
  ASSERT_TRUE(performance);
  EXPECT_EQ(*performance, std::vector<DatabaseSummary>{{database("performance", "y")}});
}

TEST(ListDatabases, ClientFailureIsTheAnswer) {
  FakeDbHost host;
  host.fail("SHOW DATABASES", K::ConnectionRefused);
  auto listed = list_databases(host, account("alice"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), K::ConnectionRefused);
}

// ---- create ---------------------------------------------------------------------------

// The database comes last, so a creation cut at any statement leaves
// none and its repeat runs the same statements again; grants left on the
// name go first, and a user without a grant elsewhere gets the request's
// password.
TEST(CreateDatabase, LeftoversGoAndTheDatabaseComesLast) {
  const struct {
    const char* name;
    std::string leftovers;    // the users granted on the name before
    std::string user_grants;  // the databases the user is granted on
    Statements expected;
  } cases[] = {
      {"a new name and user", "", "",
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser, kLimits, kGrantShop,
        kCreateShop}},
      {"a user of another database keeps its password", "", "alice\\\\_blog\n",
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kLimits, kGrantShop, kCreateShop}},
      {"grants left by a cut drop are taken back; other accounts' users are not the account's",
       "alice_app\nalice_old\nbob_app\n", "",
       {"SHOW DATABASES", kLeftovers, kRevokeShop,
        "REVOKE ALL PRIVILEGES ON `alice\\_shop`.* FROM 'alice_old'@'localhost'", kMaxConnections, kLimits,
        kUserGrants, kCreateUser, kLimits, kGrantShop, kCreateShop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDbHost host;
    default_server(host);
    host.databases({"alicexshop"});
    host.answer(kLeftovers, c.leftovers);
    host.answer(kUserGrants, c.user_grants);
    ASSERT_TRUE(create_database(host, request()));
    EXPECT_EQ(host.statements, c.expected);
  }
}

TEST(CreateDatabase, ExistingDatabaseStopsAfterTheListing) {
  FakeDbHost host;
  host.databases({"alice_shop"});
  auto created = create_database(host, request());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), K::AlreadyExists);
  EXPECT_EQ(host.statements, Statements{"SHOW DATABASES"});
}

// A name a restore's reload still counts as its own is refused before any
// statement: no grant on it is revoked, and nothing is made that the
// reload would take for the tenant's database. Other names go on.
TEST(CreateDatabase, ANameARestoreStillOwnsIsRefusedBeforeAnyStatement) {
  const auto owned = [](const std::string& name) { return name == "alice_shop"; };
  FakeDbHost host;
  auto created = create_database(host, request(), owned);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), K::AlreadyExists);
  EXPECT_TRUE(host.statements.empty());
  FakeDbHost other;
  default_server(other);
  EXPECT_TRUE(create_database(other, request("alice", "blog"), owned));
}

TEST(CreateDatabase, ServerSchemaNameExistsBeforeAnyStatement) {
  for (auto [a, s] : {std::pair{"information", "schema"}, std::pair{"performance", "schema"}}) {
    FakeDbHost host;
    auto created = create_database(host, request(a, s, "app"));
    ASSERT_FALSE(created) << a;
    EXPECT_EQ(created.error(), K::AlreadyExists) << a;
    EXPECT_TRUE(host.statements.empty()) << a;
  }
}

// A failed step leaves no database; a refused CREATE DATABASE takes its
// grant back, and a failure to do so is logged, never returned in place
// of the first error. A database another request made first (the server's
// 1007) keeps the grant.
TEST(CreateDatabase, FailureLeavesNoDatabaseAndNoGrantOfItsOwn) {
  struct Case {
    const char* name;
    std::string failing;
    DbError error;
    bool revoke_fails;
    Statements expected;
  };
  const std::vector<Case> cases = {
      {"user refused", kCreateUser, DbError::client_failed(1819), false,
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser}},
      {"grant refused", kGrantShop, DbError::client_failed(1819), false,
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser, kLimits, kGrantShop}},
      {"database refused", kCreateShop, DbError::client_failed(1819), false,
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser, kLimits, kGrantShop,
        kCreateShop, kRevokeShop}},
      {"database refused, revoke fails too", kCreateShop, DbError::client_failed(1819), true,
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser, kLimits, kGrantShop,
        kCreateShop, kRevokeShop}},
      {"database made first by another request", kCreateShop, DbError(K::AlreadyExists), false,
       {"SHOW DATABASES", kLeftovers, kMaxConnections, kLimits, kUserGrants, kCreateUser, kLimits, kGrantShop,
        kCreateShop}},
      {"the server's connections unreadable", kMaxConnections, DbError(K::OutputUnreadable), false,
       {"SHOW DATABASES", kLeftovers, kMaxConnections}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDbHost host;
    default_server(host);
    host.fail(c.failing, c.error);
    if (c.revoke_fails) host.fail(kRevokeShop, DbError::client_failed(2013));
    LogCapture log;
    auto created = create_database(host, request());
    const std::string logged = log.text();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
    EXPECT_EQ(host.statements, c.expected);
    if (c.revoke_fails) {
      EXPECT_NE(logged.find("the grant of a failed creation could not be taken back"),
                std::string::npos)
          << logged;
      EXPECT_NE(logged.find("database=alice_shop"), std::string::npos) << logged;
      EXPECT_NE(logged.find("error=the database client failed with error 2013"), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    EXPECT_EQ(logged.find("S3cret-pw"), std::string::npos);
  }
}

// ---- drop -----------------------------------------------------------------------------

// The user first: a drop cut after it leaves the database for the repeat.
TEST(DropDatabase, DropsTheUserThenItsDatabase) {
  FakeDbHost host;
  default_server(host);
  host.databases({"alice_shop"});
  ASSERT_TRUE(drop_database(host, database("alice", "shop"), user("alice", "app")));
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kDropUser, kMaxConnections, kLimits, kDropShop}));
}

TEST(DropDatabase, MissingDatabaseRunsNoDrop) {
  FakeDbHost host;
  host.databases({"alicexshop"});
  auto dropped = drop_database(host, database("alice", "shop"), user("alice", "app"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), K::NotFound);
  EXPECT_EQ(host.statements, Statements{"SHOW DATABASES"});
}

TEST(DropDatabase, ServerSchemaIsNotFoundBeforeAnyStatement) {
  FakeDbHost host;
  host.databases({"information_schema"});
  auto dropped = drop_database(host, database("information", "schema"), user("information", "a"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), K::NotFound);
  EXPECT_TRUE(host.statements.empty());
}

TEST(DropDatabase, FailedUserDropKeepsTheDatabase) {
  FakeDbHost host;
  host.databases({"alice_shop"});
  host.fail(kDropUser, DbError::client_failed(2013));
  auto dropped = drop_database(host, database("alice", "shop"), user("alice", "app"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), DbError::client_failed(2013));
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kDropUser}));
}

// ---- connection budget ----------------------------------------------------------------

// Half of what the daemon's reserve leaves, split so that the shares add up
// to the budget however many users there are, and never 0 (the server's
// "no limit").
TEST(ConnectionBudget, SharesAddUpToTheAccountsHalfAndNoneIsZero) {
  EXPECT_EQ(account_connections(151), 71);
  EXPECT_EQ(users_allowed(151), 2);
  EXPECT_EQ(account_connections(1000), 496);
  EXPECT_EQ(users_allowed(1000), 15);
  EXPECT_EQ(account_connections(8), 1);
  EXPECT_EQ(users_allowed(40), 1);
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{10}, std::size_t{40},
                                  std::size_t{71}}) {
    std::vector<std::string> users;
    for (std::size_t i = 0; i < count; ++i) users.push_back("alice_u" + std::to_string(100 + i));
    const auto shares = connection_shares(71, users);
    std::int64_t sum = 0;
    for (const auto& [user, share] : shares) {
      EXPECT_GE(share, 71 / static_cast<std::int64_t>(count));
      EXPECT_LE(share, 71 / static_cast<std::int64_t>(count) + 1);
      sum += share;
    }
    EXPECT_EQ(sum, 71) << count;
  }
  // More users than connections: one each, the least there is.
  const auto crowded = connection_shares(16, std::vector<std::string>(40, "alice_x"));
  for (const auto& [user, share] : crowded) EXPECT_EQ(share, 1);
}

// Every user of the account (the one asked for included, when it was made
// before there were budgets) is given its share; a user past what the
// budget serves at a full worker budget each is refused before anything is
// made; another account's users neither count nor change.
TEST(CreateDatabase, TheAccountsUsersShareItsBudgetAndOneTooManyIsRefused) {
  struct Case {
    const char* name;
    std::string max_connections;
    std::vector<std::string> limits;  // the listing, in turn
    std::optional<DbError> error;
    Statements alters;  // the ALTERs of the split, in order
  };
  const std::vector<Case> cases = {
      {"a user made before the budget, reused",
       "151\n",
       {"alice_app\t0\nbob_app\t0\n"},
       std::nullopt,
       {share_of("alice_app", 71)}},
      {"a second user: the first gives up half",
       "151\n",
       {"alice_blog\t71\nbob_x\t0\n", "alice_app\t1\nalice_blog\t71\nbob_x\t0\n"},
       std::nullopt,
       {share_of("alice_app", 36), share_of("alice_blog", 35)}},
      {"a third user on a default server",
       "151\n",
       {"alice_a\t36\nalice_b\t35\n"},
       DbError::users_used_up(2),
       {}},
      {"the first user on a server too small for a full worker budget",
       "40\n",
       {"", "alice_app\t1\n"},
       std::nullopt,
       {share_of("alice_app", 16)}},
      {"a user over the cap, made by hand, reused: all share",
       "151\n",
       {"alice_a\t0\nalice_app\t0\nalice_b\t0\n"},
       std::nullopt,
       {share_of("alice_a", 24), share_of("alice_app", 24), share_of("alice_b", 23)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDbHost host;
    host.answer(kMaxConnections, c.max_connections);
    host.answer_in_turn(kLimits, c.limits);
    auto created = create_database(host, request());
    if (c.error) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), *c.error);
      EXPECT_EQ(std::count(host.statements.begin(), host.statements.end(), kCreateUser), 0);
      EXPECT_EQ(std::count(host.statements.begin(), host.statements.end(), kCreateShop), 0);
    } else {
      ASSERT_TRUE(created) << created.error().to_string();
    }
    Statements alters;
    for (const auto& statement : host.statements) {
      if (statement.starts_with("ALTER USER")) alters.push_back(statement);
    }
    EXPECT_EQ(alters, c.alters);
  }
}

TEST(DropDatabase, TheUsersLeftShareWhatTheDroppedOneHeld) {
  FakeDbHost host;
  default_server(host);
  host.databases({"alice_shop"});
  host.answer(kLimits, "alice_blog\t35\n");
  ASSERT_TRUE(drop_database(host, database("alice", "shop"), user("alice", "app")));
  EXPECT_EQ(host.statements,
            (Statements{"SHOW DATABASES", kDropUser, kMaxConnections, kLimits, share_of("alice_blog", 71), kDropShop}));
}

// At start: only the accounts whose users are off their shares are split
// anew; a user named like an account that is none is left alone; an
// account with more users than its budget serves is named.
TEST(ApplyConnectionBudgets, SplitsOnlyWhatIsOffItsShare) {
  FakeDbHost host;
  default_server(host);
  host.answer(kLimits,
              "root\t0\nalice_app\t71\nbob_a\t16\nbob_b\t16\nbob_c\t0\nphpmyadmin_pma\t0\nmariadb.sys\t0\n");
  const auto is_account = [](const AccountName& a) { return a.str() != "phpmyadmin"; };
  auto applied = apply_connection_budgets(host, is_account);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->max_connections, 151);
  EXPECT_EQ(applied->accounts_split, 1u);
  EXPECT_EQ(applied->over_cap, std::vector<std::string>{"bob"});
  EXPECT_EQ(host.statements, (Statements{kMaxConnections, kLimits, kLimits, share_of("bob_a", 24),
                                         share_of("bob_b", 24), share_of("bob_c", 23)}));

  FakeDbHost down;
  down.fail(kMaxConnections, DbError::client_failed(2002));
  auto failed = apply_connection_budgets(down, is_account);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DbError::client_failed(2002));
}

// ---- password -------------------------------------------------------------------------

const std::string kCount =
    "SELECT COUNT(*) FROM mysql.user WHERE user = 'alice_app' AND host = 'localhost'";
const std::string kAlter = "ALTER USER 'alice_app'@'localhost' IDENTIFIED BY 'S3cret-pw'";

TEST(SetDatabasePassword, CountThenAlter) {
  FakeDbHost host;
  host.answer(kCount, "1\n");
  ASSERT_TRUE(set_database_password(host, user("alice", "app"), *Password::parse("S3cret-pw")));
  EXPECT_EQ(host.statements, (Statements{kCount, kAlter}));
}

TEST(SetDatabasePassword, CountAnswers) {
  struct Case {
    std::string output;
    std::optional<DbError> error;
    std::size_t statements;
  };
  const std::vector<Case> cases = {
      {"0\n", K::NotFound, 1},        {" +2 \n", std::nullopt, 2},
      {"", K::OutputUnreadable, 1},   {"-1\n", K::OutputUnreadable, 1},
      {"one\n", K::OutputUnreadable, 1},
      {"18446744073709551616\n", K::OutputUnreadable, 1},
  };
  for (const auto& c : cases) {
    FakeDbHost host;
    host.answer(kCount, c.output);
    auto changed = set_database_password(host, user("alice", "app"), *Password::parse("S3cret-pw"));
    EXPECT_EQ(changed.has_value(), !c.error) << c.output;
    if (c.error && !changed) {
      EXPECT_EQ(changed.error(), *c.error) << c.output;
    }
    EXPECT_EQ(host.statements.size(), c.statements) << c.output;
  }
}

// The server's 1396 ("operation ALTER USER failed") for a user dropped
// after the count is a missing user, never "the database already exists".
TEST(SetDatabasePassword, UserGoneBeforeTheAlterIsNotFound) {
  FakeDbHost host;
  host.answer(kCount, "1\n");
  host.fail(kAlter, DbError::from_client(1, "ERROR 1396 (HY000): Operation ALTER USER failed\n"));
  auto changed = set_database_password(host, user("alice", "app"), *Password::parse("S3cret-pw"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), K::NotFound);
}

TEST(SetDatabasePassword, OtherAlterFailuresPassUnchanged) {
  FakeDbHost host;
  host.answer(kCount, "1\n");
  host.fail(kAlter, DbError::client_failed(1819));
  auto changed = set_database_password(host, user("alice", "app"), *Password::parse("S3cret-pw"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), DbError::client_failed(1819));
}

// ---- size -----------------------------------------------------------------------------

const std::string kSizeShop =
    "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
    "WHERE table_schema = 'alice_shop'";

TEST(DatabaseSize, ExistenceThenTheSum) {
  FakeDbHost host;
  host.databases({"alice_shop"});
  host.answer(kSizeShop, "49152\n");
  auto size = database_size(host, database("alice", "shop"));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->bytes, 49152u);
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kSizeShop}));
}

TEST(DatabaseSize, MissingDatabaseAndServerSchemaAreNotFound) {
  FakeDbHost host;
  host.databases({"performance_schema"});
  auto missing = database_size(host, database("alice", "shop"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), K::NotFound);
  EXPECT_EQ(host.statements, Statements{"SHOW DATABASES"});
  host.statements.clear();
  auto schema = database_size(host, database("performance", "schema"));
  ASSERT_FALSE(schema);
  EXPECT_EQ(schema.error(), K::NotFound);
  EXPECT_TRUE(host.statements.empty());
}

TEST(DatabaseSize, SumThatIsNotANumberIsUnreadable) {
  FakeDbHost host;
  host.databases({"alice_shop"});
  host.answer(kSizeShop, "NULL\n");
  auto size = database_size(host, database("alice", "shop"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), K::OutputUnreadable);
}

// ---- account deletion ------------------------------------------------------------------

const std::string kUsers = "SELECT User FROM mysql.user WHERE Host = 'localhost'";
const std::string kSessions =
    "SELECT ID, USER, DB FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND (DB LIKE 'alice\\_%' "
    "OR USER LIKE 'alice\\_%')";

TEST(DropAccountDatabases, DatabasesThenUsersEachInNameOrder) {
  FakeDbHost host;
  host.databases({"alice_web", "alice_b_x", "alice_shop", "bob_shop", "mysql"});
  host.answer(kUsers, "root\nalice_z\nalice_app\nalice_b_u\nmariadb.sys\nbob_app\n");
  ASSERT_TRUE(drop_account_databases(host, account("alice")));
  EXPECT_EQ(host.statements,
            (Statements{"SHOW DATABASES", kUsers, "ALTER USER IF EXISTS 'alice_app'@'localhost' ACCOUNT LOCK",
                        "ALTER USER IF EXISTS 'alice_z'@'localhost' ACCOUNT LOCK", kSessions,
                        "DROP DATABASE `alice_shop`",
                        "DROP DATABASE `alice_web`", "DROP USER IF EXISTS 'alice_app'@'localhost'",
                        "DROP USER IF EXISTS 'alice_z'@'localhost'"}));
}

TEST(DropAccountDatabases, AccountWithNothingRunsOnlyTheTwoQueries) {
  FakeDbHost host;
  host.databases({"bob_shop"});
  ASSERT_TRUE(drop_account_databases(host, account("alice")));
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kUsers}));
}

// An account named like a server schema's prefix never has that schema
// dropped: it is not its database, and the server's refusal would fail the
// account's deletion on every retry.
TEST(DropAccountDatabases, ServerSchemasAreLeftAlone) {
  for (const char* name : {"information", "performance"}) {
    FakeDbHost host;
    host.databases({"information_schema", "performance_schema", "mysql", "sys"});
    ASSERT_TRUE(drop_account_databases(host, account(name))) << name;
    EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kUsers})) << name;
  }
}

TEST(DropAccountDatabases, FirstFailureEndsTheRest) {
  FakeDbHost host;
  host.databases({"alice_a", "alice_b"});
  host.answer(kUsers, "alice_app\n");
  host.fail("DROP DATABASE `alice_a`", DbError::client_failed(1010));
  auto dropped = drop_account_databases(host, account("alice"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), DbError::client_failed(1010));
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kUsers,
                                         "ALTER USER IF EXISTS 'alice_app'@'localhost' ACCOUNT LOCK", kSessions,
                                         "DROP DATABASE `alice_a`"}));
}

// The account's sessions are ended one statement each, by id, whether or
// not it has databases: a KILL ... USER takes the server about half a
// second for every session sleeping in a SELECT SLEEP, which a tenant's
// budget of them turned into minutes.
TEST(DropAccountDatabases, SessionsAreEndedByTheirIds) {
  FakeDbHost host;
  host.answer(kUsers, "alice_app\n");
  host.answer(kSessions, "41\talice_app\tNULL\n42\talice_app\talice_gone\n");
  ASSERT_TRUE(drop_account_databases(host, account("alice")));
  EXPECT_EQ(host.statements, (Statements{"SHOW DATABASES", kUsers,
                                         "ALTER USER IF EXISTS 'alice_app'@'localhost' ACCOUNT LOCK", kSessions,
                                         "KILL HARD CONNECTION 41", "KILL HARD CONNECTION 42",
                                         "DROP USER IF EXISTS 'alice_app'@'localhost'"}));
}

// A killed session holds its locks while it rolls its transaction back: the
// drop waits for the account's sessions to leave the server, ending again
// what the listing shows, and drops nothing while one remains (the deletion
// answers Busy and its repeat completes). A DROP that waited past its lock
// bound for a session that is not the account's fails with its error.
TEST(DropAccountDatabases, SessionsStillRollingBackDropNothing) {
  FakeDbHost host;
  host.databases({"alice_a"});
  host.answer(kUsers, "alice_app\n");
  host.answer(kSessions, "41\talice_app\talice_a\n");
  testing::set_sessions_end_budget(std::chrono::milliseconds(300));
  auto dropped = drop_account_databases(host, account("alice"));
  testing::set_sessions_end_budget(kSessionsEndBudget);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, AccountDrop::SessionsRemain);
  EXPECT_EQ(std::count(host.statements.begin(), host.statements.end(), "DROP DATABASE `alice_a`"), 0);
  EXPECT_GE(std::count(host.statements.begin(), host.statements.end(), "KILL HARD CONNECTION 41"), 1);

  FakeDbHost waited;
  waited.databases({"alice_a"});
  waited.fail("DROP DATABASE `alice_a`", DbError::client_failed(1205));
  auto timed_out = drop_account_databases(waited, account("alice"));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(failed_with(timed_out.error(), ServerError::LockWaitTimeout));
}

// Every session in the account's databases or as its users is ended, one
// KILL each; one that ended meanwhile (the server's 1094) is not counted and
// ends nothing else; a failed listing ends nothing.
TEST(EndAccountSessions, EachSessionOfTheAccountIsKilled) {
  const std::string listing = kSessions;
  FakeDbHost host;
  host.answer(listing, "12\talice_app\tNULL\n13\troot\talice_shop\n14\talice_b\talice_shop\n");
  host.fail("KILL HARD CONNECTION 13", DbError::client_failed(1094));
  auto sessions = account_sessions(host, account("alice"));
  ASSERT_TRUE(sessions);
  EXPECT_EQ(*sessions, (std::vector<ServerSession>{
                           {12, "alice_app", ""}, {13, "root", "alice_shop"}, {14, "alice_b", "alice_shop"}}));
  host.statements.clear();
  auto ended = end_account_sessions(host, account("alice"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 2u);
  EXPECT_EQ(host.statements, (Statements{listing, "KILL HARD CONNECTION 12", "KILL HARD CONNECTION 13",
                                         "KILL HARD CONNECTION 14"}));

  FakeDbHost refusing;
  refusing.fail(listing, DbError::client_failed(2002));
  auto failed = end_account_sessions(refusing, account("alice"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), DbError::client_failed(2002));
  EXPECT_EQ(refusing.statements, (Statements{listing}));
}

// The server's spare connections as one number, below zero when the asker
// itself holds the one kept beyond max_connections; anything but one
// number is unreadable, and the server's refusal stays its own error.
TEST(OrdinaryConnectionsFree, OneNumberOrAnError) {
  struct AnswersAll : DbHost {
    DbResult<std::string> out;
    explicit AnswersAll(DbResult<std::string> o) : out(std::move(o)) {}
    DbResult<std::string> execute(std::string_view) const override { return out; }
  };
  struct Case {
    DbResult<std::string> answer;
    DbResult<std::int64_t> want;
  };
  const DbError unreadable(DbError::Kind::OutputUnreadable);
  const Case cases[] = {
      {std::string("110\n"), std::int64_t{110}},
      {std::string("0\n"), std::int64_t{0}},
      {std::string("-1\n"), std::int64_t{-1}},
      {std::string(""), core::Err{unreadable}},
      {std::string("\n"), core::Err{unreadable}},
      {std::string("12\n13\n"), core::Err{unreadable}},
      {std::string("NULL\n"), core::Err{unreadable}},
      {core::Err{DbError::client_failed(1040)}, core::Err{DbError::client_failed(1040)}},
  };
  for (const auto& c : cases) {
    const AnswersAll host(c.answer);
    const auto free = ordinary_connections_free(host);
    ASSERT_EQ(free.has_value(), c.want.has_value());
    if (free) {
      EXPECT_EQ(*free, *c.want);
    } else {
      EXPECT_EQ(free.error(), c.want.error());
    }
  }
}

}  // namespace
}  // namespace qorin::ops::db
