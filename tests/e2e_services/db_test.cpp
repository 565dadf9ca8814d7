// The six Db methods through the real binary and its socket, against a
// private MariaDB server in the sandbox, for accounts the daemon created;
// results are checked the way a tenant sees them, logging in with the
// database user's password.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "core/process/spawn.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"
#include "support/expect_agent_error.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;
namespace process = core::process;
using test::root_sql;

// The real client with the fixed environment; `input` on standard input: a
// tenant's login as the tenant sees it.
process::CommandOutcome mariadb(const std::vector<std::string>& args, const std::string& input = "") {
  process::ChildCommand command("/usr/bin/mysql");
  command.args(args).set_stdin(process::Stdio::piped());
  process::apply_child_environment(command);
  auto outcome = command.output(input);
  EXPECT_TRUE(outcome) << outcome.error().message();
  return outcome ? *outcome : process::CommandOutcome{"", "", -1};
}

std::vector<std::string> tenant(const std::string& user, const std::string& password) {
  return {"--no-defaults", std::string("--socket=") + test::kMariadbSocket, "--user=" + user,
          "--password=" + password, "--batch", "--skip-column-names"};
}

class Db : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    stub_ = v1::DbService::NewStub(daemon_.channel);
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    // The tests of this binary share one host: an account made by an
    // earlier one is still there.
    for (const char* name : {"alice", "bob"}) {
      if (::getpwnam(name) == nullptr) create_account(*accounts_, name);
    }
  }

  template <class Req, class Resp>
  Resp call(grpc::Status (v1::DbService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            const Req& request) {
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_NE(reply.result_case(), Resp::RESULT_NOT_SET);
    return reply;
  }

  v1::CreateDatabaseResponse create(const std::string& account, const std::string& database,
                                    const std::string& user, const std::string& password) {
    v1::CreateDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(database);
    r.set_db_username(user);
    r.set_password(password);
    return call(&v1::DbService::Stub::CreateDatabase, r);
  }
  v1::DropDatabaseResponse drop(const std::string& account, const std::string& database,
                                const std::string& user) {
    v1::DropDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(database);
    r.set_db_username(user);
    return call(&v1::DbService::Stub::DropDatabase, r);
  }
  std::vector<std::string> list(const std::string& account) {
    v1::ListDatabasesRequest r;
    r.set_account_username(account);
    auto reply = call(&v1::DbService::Stub::ListDatabases, r);
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    std::vector<std::string> names;
    for (const auto& d : reply.ok().databases()) names.push_back(d.name());
    return names;
  }
  v1::GetDatabaseSizeResponse size(const std::string& account, const std::string& database) {
    v1::GetDatabaseSizeRequest r;
    r.set_account_username(account);
    r.set_database_name(database);
    return call(&v1::DbService::Stub::GetDatabaseSize, r);
  }

  // The tenant's own client, run as the account, its statements sent on
  // standard input and its rows read from standard output.
  process::Child tenant_client(const std::string& account, const std::string& user,
                             const std::string& password) {
    process::ChildCommand command("/usr/bin/setpriv");
    command.args({"--reuid=" + account, "--regid=" + account, "--clear-groups", "/usr/bin/mysql"});
    auto args = tenant(user, password);
    args.push_back("--unbuffered");
    command.args(args)
        .set_stdin(process::Stdio::piped())
        .set_stdout(process::Stdio::piped())
        .set_stderr(process::Stdio::null());
    process::apply_child_environment(command);
    auto child = command.spawn();
    EXPECT_TRUE(child) << child.error().message();
    return std::move(child).value();
  }

  // alice_shop with a table of one row, held in an open transaction of the
  // tenant's own client (user alice_app), which is returned.
  process::Child held_shop() {
    EXPECT_TRUE(create("alice", "shop", "app", "Pw-one-1").has_ok());
    root_sql("CREATE TABLE alice_shop.t (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
             "INSERT INTO alice_shop.t VALUES (1);");
    auto client = tenant_client("alice", "alice_app", "Pw-one-1");
    const std::string hold = "BEGIN;\nSELECT id FROM alice_shop.t FOR UPDATE;\n";
    EXPECT_EQ(::write(client.stdin_pipe().get(), hold.data(), hold.size()),
              static_cast<ssize_t>(hold.size()));
    char row[2] = {};
    EXPECT_EQ(::read(client.stdout_pipe().get(), row, 2), 2);  // "1\n": the transaction holds t
    EXPECT_EQ(std::string(row, 2), "1\n");
    return client;
  }

  // Waits until `count` DROP DATABASE statements wait: the first for the
  // table's lock, the others for the first's lock on the database.
  static void wait_for_waiting_drops(int count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    const std::string want = std::to_string(count) + "\n";
    while (root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
                    "'DROP DATABASE%' AND state LIKE 'Waiting for % metadata lock'") != want) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the drops never waited for the lock";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::optional<test::PrivateService> server_;
  Daemon daemon_;
  std::unique_ptr<v1::DbService::Stub> stub_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
};

using qorin::test::expect_error;

TEST_F(Db, SixMethodsOverTheSocket) {
  auto created = create("alice", "shop", "app", "Pw-one-1");
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(created.ok().database_name(), "alice_shop");
  EXPECT_EQ(created.ok().db_username(), "alice_app");
  expect_error(create("alice", "shop", "app", "Pw-one-1"), 2, "the database already exists");
  expect_error(create("alice", "Shop", "app", "Pw-one-1"), 1,
               "database name contains an unexpected character: 'S'");
  EXPECT_EQ(list("alice"), std::vector<std::string>{"alice_shop"});
  EXPECT_TRUE(list("bob").empty());

  auto empty = size("alice", "shop");
  ASSERT_TRUE(empty.has_ok()) << empty.DebugString();
  EXPECT_EQ(empty.ok().size_bytes(), 0u);
  root_sql("CREATE TABLE alice_shop.t (id INT PRIMARY KEY) ENGINE=InnoDB");
  auto sized = size("alice", "shop");
  ASSERT_TRUE(sized.has_ok());
  EXPECT_GT(sized.ok().size_bytes(), 0u);
  expect_error(size("alice", "blog"), 3, "the database was not found");

  v1::SetDatabasePasswordRequest password;
  password.set_account_username("alice");
  password.set_db_username("app");
  password.set_password("Pw-new-2");
  EXPECT_TRUE(call(&v1::DbService::Stub::SetDatabasePassword, password).has_ok());
  auto opened = mariadb(tenant("alice_app", "Pw-new-2"), "SHOW DATABASES");
  EXPECT_EQ(opened.exit_status, 0) << opened.stderr;
  EXPECT_EQ(opened.stdout, "alice_shop\ninformation_schema\n");
  password.set_db_username("nobody");
  expect_error(call(&v1::DbService::Stub::SetDatabasePassword, password), 3,
               "the database was not found");

  // A grant written the old way, unescaped: planned, then repaired.
  root_sql("CREATE DATABASE alicexblog; CREATE DATABASE alice_blog;\n"
           "GRANT ALL PRIVILEGES ON `alice_blog`.* TO alice_app@localhost;");
  v1::RepairDatabaseGrantsRequest repair;
  repair.set_report_only(true);
  auto planned = call(&v1::DbService::Stub::RepairDatabaseGrants, repair);
  ASSERT_TRUE(planned.has_ok()) << planned.DebugString();
  EXPECT_EQ(planned.ok().examined(), 2u);
  EXPECT_EQ(planned.ok().already_correct(), 1u);
  ASSERT_EQ(planned.ok().planned_size(), 1);
  EXPECT_EQ(planned.ok().planned(0).database(), "alice_blog");
  EXPECT_EQ(planned.ok().planned(0).user(), "alice_app");
  ASSERT_EQ(planned.ok().planned(0).also_matched_size(), 1);
  EXPECT_EQ(planned.ok().planned(0).also_matched(0), "alicexblog");
  repair.set_report_only(false);
  auto repaired = call(&v1::DbService::Stub::RepairDatabaseGrants, repair);
  ASSERT_TRUE(repaired.has_ok()) << repaired.DebugString();
  EXPECT_EQ(repaired.ok().repaired_size(), 1);
  EXPECT_EQ(mariadb(tenant("alice_app", "Pw-new-2"), "SHOW DATABASES").stdout,
            "alice_blog\nalice_shop\ninformation_schema\n");

  EXPECT_TRUE(drop("alice", "shop", "app").has_ok());
  expect_error(drop("alice", "shop", "app"), 3, "the database was not found");
  EXPECT_EQ(list("alice"), std::vector<std::string>{"alice_blog"});
  EXPECT_NE(mariadb(tenant("alice_app", "Pw-new-2"), "SELECT 1").exit_status, 0);
}

// The client echoes a refused statement with its password on standard
// error: neither the reply nor the daemon's log carries it.
TEST_F(Db, RefusedStatementsPasswordStaysOutOfReplyAndLog) {
  root_sql("INSTALL SONAME 'simple_password_check'");
  auto refused = create("alice", "shop", "app", "zzqqxxleaks");
  expect_error(refused, 5, "the database client failed with error 1819");
  EXPECT_EQ(refused.DebugString().find("zzqqxxleaks"), std::string::npos);
  EXPECT_TRUE(list("alice").empty());
  auto created = create("alice", "shop", "app", "Str0ng-Pass");
  EXPECT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(daemon_.process->output().find("zzqqxxleaks"), std::string::npos)
      << daemon_.process->output();
}

// A DROP DATABASE waits as long as a tenant's open transaction holds its
// table (the server's lock_wait_timeout is a day), and holds only its own
// pool thread meanwhile: other accounts' requests are answered.
TEST_F(Db, DropWaitsForATenantsTransactionWithoutHoldingOthers) {
  auto holder = held_shop();
  ASSERT_FALSE(HasFailure());

  auto dropping = std::async(std::launch::async, [this] { return drop("alice", "shop", "app"); });
  // (No ASSERT before the holder ends: the pending drop would never return.)
  wait_for_waiting_drops(1);

  EXPECT_TRUE(create("bob", "shop", "app", "Pw-two-2").has_ok());
  EXPECT_EQ(list("bob"), std::vector<std::string>{"bob_shop"});
  EXPECT_TRUE(size("bob", "shop").has_ok());
  EXPECT_EQ(dropping.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The tenant's client goes, and its transaction with it.
  holder.stdin_pipe().reset();
  auto ended = holder.wait();
  EXPECT_TRUE(ended);
  auto dropped = dropping.get();
  EXPECT_TRUE(dropped.has_ok()) << dropped.DebugString();
  EXPECT_TRUE(list("alice").empty());
}

// The tenant keeps a transaction open on its table while the panel, getting
// no answer, asks for the drop again and again: the waiting statements fill
// the account's database share and more wait behind them. The account's
// deletion is not among them: it ends the tenant's client, and with it the
// transaction, so every drop answers and nothing of the account is left.
TEST_F(Db, DropsHeldByATenantsTransactionNeverHoldTheAccountsDeletion) {
  auto holder = held_shop();
  ASSERT_FALSE(HasFailure());

  constexpr int kDrops = 12;  // more than one account's share of threads
  std::vector<std::future<v1::DropDatabaseResponse>> drops;
  for (int i = 0; i < kDrops; ++i) {
    drops.push_back(
        std::async(std::launch::async, [this] { return drop("alice", "shop", "app"); }));
  }
  wait_for_waiting_drops(8);

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  v1::DeleteAccountRequest deletion;
  deletion.set_username("alice");
  v1::DeleteAccountResponse deleted;
  ASSERT_TRUE(accounts_->DeleteAccount(&ctx, deletion, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();

  // The tenant's client was ended with the account.
  auto ended = holder.wait();
  EXPECT_TRUE(ended);
  for (auto& pending : drops) {
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answer = pending.get();
    // The first drop to get the table takes the database; the rest find it
    // gone, or, once the account is, are refused for a name that is none.
    EXPECT_TRUE(answer.has_ok() || answer.error().code() == 3 || answer.error().code() == 5)
        << answer.DebugString();
  }
  EXPECT_EQ(::getpwnam("alice"), nullptr);
  EXPECT_EQ(root_sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE "
                     "'alice\\_%'"),
            "0\n");
  EXPECT_EQ(root_sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'alice\\_%'"), "0\n");
}

}  // namespace
}  // namespace qorin::e2e
