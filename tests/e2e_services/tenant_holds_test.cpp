// What a tenant can hold with nothing but its own uid and its own database
// user, against the real daemon and a private MariaDB server in the sandbox:
// the account's deletion and its login lock still answer, its mount
// namespaces leave the daemon's peak memory alone, its restore
// completes whatever it signals, a reload it holds holds neither the daemon's
// start and stop nor other accounts, one account's log tails leave the
// daemon's threads and the host's tails to other accounts, the agent's own
// database work goes on while tenants hold every connection of the server,
// and one account's open writes leave the daemon's memory bounded.
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/sync_stream.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/shutdown/stop_budget.hpp"
#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/files.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/system.grpc.pb.h"
#include "core/pool_workers.hpp"
#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/db/connection_budget.hpp"
#include "ops/db/server_sessions.hpp"
#include "support/eventually.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;
namespace process = core::process;

using test::root_sql;
// A failure is an answer in itself while the daemon is still loading what
// the statement asks for.
using test::try_root_sql;

// A call with a client deadline of `seconds`.
std::unique_ptr<grpc::ClientContext> within(int seconds) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return ctx;
}

class TenantHolds : public ::testing::Test {
 protected:
  // One server for the binary: its start costs more than most cases' own
  // work. Each case gets it back as it was at start (see SetUp).
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_ = new test::PrivateService(std::move(*started));
    started_ = root_sql(kServerState);
    started_connections_ = started_.substr(0, started_.find('\t'));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // What a case changed in the server is undone before the next case's
  // daemon starts: its connection limit, and the databases and users of
  // accounts it left (a failed case may have ended before it deleted them;
  // one that cleans up after itself leaves nothing to drop). The daemon
  // stops first: a call it still runs for a failed case would race the
  // drops.
  void TearDown() override {
    daemon_.stop();
    const std::string leftovers = root_sql(
        "SET GLOBAL max_connections = " + started_connections_ +
        ";\n"
        "SELECT CONCAT('DROP DATABASE IF EXISTS `', schema_name, '`;') FROM information_schema.schemata WHERE schema_name "
        "LIKE '%\\_%' AND schema_name NOT IN ('information_schema', 'performance_schema')\n"
        "UNION ALL SELECT CONCAT('DROP USER IF EXISTS `', user, '`@`', host, '`;') FROM mysql.user WHERE user LIKE "
        "'%\\_%' AND user NOT IN ('mariadb.sys')");
    if (!leftovers.empty()) root_sql(leftovers);
  }

  void SetUp() override {
    // The server as it was at its start.
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(root_sql(kServerState), started_);
    // The local backup roots, root's alone.
    for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
      std::filesystem::create_directories(dir);
      ::chmod(dir, 0700);
    }
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
    logins_ = v1::SftpService::NewStub(daemon_.channel);
    backup_ = v1::BackupService::NewStub(daemon_.channel);
  }

  // CreateDatabase of `account`'s `database` with the user `user`; the
  // answer must arrive within `seconds`. Unless a case bounds it, the
  // deadline only keeps a hung call from hanging the test: the split of an
  // account's connections runs a client per user, and on a loaded machine
  // of two cores tens of users take minutes.
  v1::CreateDatabaseResponse create_database(const std::string& account, const std::string& database,
                                             const std::string& user, const std::string& password = "Pw-one-1",
                                             int seconds = 300) {
    auto ctx = within(seconds);
    v1::CreateDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(database);
    r.set_db_username(user);
    r.set_password(password);
    v1::CreateDatabaseResponse reply;
    const auto answered = db_->CreateDatabase(ctx.get(), r, &reply);
    EXPECT_TRUE(answered.ok()) << answered.error_code() << " " << answered.error_message();
    return reply;
  }

  // A fresh account with a database `NAME_shop` holding a table of one row,
  // whose user NAME_app has the password "Pw-one-1".
  void furnish(const std::string& name) {
    create_account(*accounts_, name);
    const auto reply = create_database(name, "shop", "app");
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    root_sql("CREATE TABLE " + name + "_shop.t (id INT PRIMARY KEY) ENGINE=InnoDB;\nINSERT INTO " + name +
             "_shop.t VALUES (1);");
  }

  // The tenant's own client, run as the account (or as `as`: the account's
  // password is the tenant's to hand to any uid), fed `statements`.
  process::Child tenant_client(const std::string& name, const std::string& statements, std::string as = {},
                             const std::string& db_user = "app") {
    const std::string group = as.empty() ? name : "nogroup";
    if (as.empty()) as = name;
    process::ChildCommand command("/usr/bin/setpriv");
    command.args({"--reuid=" + as, "--regid=" + group, "--clear-groups", "/usr/bin/mysql", "--no-defaults",
                  std::string("--socket=") + test::kMariadbSocket, "--user=" + name + "_" + db_user,
                  "--password=Pw-one-1", "--batch", "--skip-column-names", "--unbuffered"})
        .set_stdin(process::Stdio::piped())
        .set_stdout(process::Stdio::null())
        .set_stderr(process::Stdio::null());
    process::apply_child_environment(command);
    auto child = command.spawn();
    EXPECT_TRUE(child) << child.error().message();
    EXPECT_EQ(::write(child->stdin_pipe().get(), statements.data(), statements.size()),
              static_cast<ssize_t>(statements.size()));
    return std::move(child).value();
  }

  // A session of the account's database user NAME_<db_user>, logged in
  // with its password, that runs `first` and then stays open, idle, as a
  // PHP worker's persistent connection between requests; nothing when the
  // server refuses the login. What these cases hold is the server's
  // connections, not the account's processes, so it is a connection of the
  // test's own rather than a client process run as the account: the
  // deletion cannot end it as it ends the account's processes.
  static std::optional<test::MariadbSession> held_session(const std::string& name, const std::string& db_user = "app",
                                                          const std::string& first = "") {
    auto session = test::MariadbSession::open(test::login_as(name + "_" + db_user, "Pw-one-1"));
    if (!session) return std::nullopt;
    if (!first.empty()) {
      const auto done = session->query(first);
      EXPECT_FALSE(done.error) << first << ": " << done.error->message;
    }
    return std::move(*session);
  }

  // The account's deletion ends its users' sessions in the server.
  static void expect_ended(std::vector<std::optional<test::MariadbSession>>& sessions) {
    for (auto& session : sessions) {
      if (session) {
        EXPECT_TRUE(session->ended_by_server(std::chrono::minutes(1))) << session->connection_id();
      }
    }
  }

  // Waits until the server runs a statement of the account's user that
  // starts with `prefix`.
  static bool runs(const std::string& name, const std::string& prefix) {
    return test::eventually_costly(
        [&] {
          return root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + name +
                          "_app' AND info LIKE '" + prefix + "%'") == "1\n";
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
  }

  // A local backup of the account: the status of the call and its last
  // item. The deadline only keeps a hung call from hanging the test.
  std::pair<grpc::Status, v1::CreateBackupResponse> back_up(const std::string& name, const std::string& id) {
    auto ctx = within(300);
    v1::CreateBackupRequest r;
    r.set_account_username(name);
    r.set_backup_id(id);
    r.mutable_destination()->set_kind(1);
    auto reader = backup_->CreateBackup(ctx.get(), r);
    v1::CreateBackupResponse item, last;
    while (reader->Read(&item)) last = item;
    return {reader->Finish(), last};
  }

  // The deadlines of these only keep a hung call from hanging the test (see
  // create_database).
  v1::DeleteAccountResponse delete_account(const std::string& name) {
    auto ctx = within(300);
    v1::DeleteAccountRequest r;
    r.set_username(name);
    v1::DeleteAccountResponse reply;
    const auto status = accounts_->DeleteAccount(ctx.get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return reply;
  }

  v1::SetAccountLoginsLockedResponse lock_logins(const std::string& name) {
    auto ctx = within(300);
    v1::SetAccountLoginsLockedRequest r;
    r.set_account_username(name);
    r.set_locked(true);
    v1::SetAccountLoginsLockedResponse reply;
    const auto status = logins_->SetAccountLoginsLocked(ctx.get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return reply;
  }

  // No database and no user of any of `names` is left, asked in one client
  // run: each name's line gives its databases, then its users.
  void expect_nothing_left_in_the_server(const std::vector<std::string>& names) {
    std::string sql;
    std::string none;
    for (const auto& name : names) {
      sql += std::string(sql.empty() ? "" : "\nUNION ALL ") + "SELECT '" + name +
             "', (SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '" + name +
             "\\_%'), (SELECT COUNT(*) FROM mysql.user WHERE user LIKE '" + name + "\\_%')";
      none += name + "\t0\t0\n";
    }
    EXPECT_EQ(root_sql(sql), none);
  }

  // The server's max_connections, set low by hold_every_connection.
  static constexpr int kServerConnections = 40;

  // The tenants `holders` (furnished) hold every ordinary connection of
  // the server between them, each account's user at its account's budget
  // (one account alone can no longer take them all): `first` is run in the
  // first session of the first holder, then every session stays idle. Polled
  // only while the daemon is idle: the polling client takes the connection
  // the server keeps beyond them.
  std::vector<std::optional<test::MariadbSession>> hold_every_connection(const std::vector<std::string>& holders,
                                                                        const std::string& first) {
    root_sql("SET GLOBAL max_connections = " + std::to_string(kServerConnections));
    const auto budget = static_cast<int>(ops::db::account_connections(kServerConnections));
    EXPECT_GT(static_cast<int>(holders.size()) * budget, kServerConnections);
    // A database more for each holder's user splits the account's budget
    // on the server as it is now.
    std::string users;
    for (const auto& name : holders) {
      const auto reply = create_database(name, "hold", "app");
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
      users += std::string(users.empty() ? "" : ",") + "'" + name + "_app'";
    }
    std::vector<std::optional<test::MariadbSession>> sessions;
    std::vector<std::string> owners;
    for (const auto& name : holders) {
      for (int i = 0; i < budget; ++i) {
        sessions.push_back(held_session(name, "app", sessions.empty() ? first : ""));
        owners.push_back(name);
      }
    }
    EXPECT_TRUE(sessions.front()) << "the first session, which holds what `first` takes";
    // More sessions than the server has connections: the last holder's are
    // refused, and one refused while another session was still ending tries
    // again, as a tenant's would, until they hold every connection.
    EXPECT_TRUE(test::eventually_costly(
        [&] {
          if (try_root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user IN (" + users + ")") ==
              std::to_string(kServerConnections) + "\n") {
            return true;
          }
          for (std::size_t i = 1; i < sessions.size(); ++i) {
            if (!sessions[i]) sessions[i] = held_session(owners[i]);
          }
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)))
        << try_root_sql("SELECT user, COUNT(*) FROM information_schema.processlist GROUP BY user").value_or("?");
    return sessions;
  }

  // The account's user logs in with its own client: the client's status.
  static int logs_in(const std::string& name) {
    process::ChildCommand command("/usr/bin/setpriv");
    command
        .args({"--reuid=" + name, "--regid=" + name, "--clear-groups", "/usr/bin/mysql", "--no-defaults",
               std::string("--socket=") + test::kMariadbSocket, "--user=" + name + "_app", "--password=Pw-one-1",
               "--batch", "--skip-column-names"})
        .set_stdin(process::Stdio::piped());
    process::apply_child_environment(command);
    auto outcome = command.output("SELECT 1;\n");
    return outcome ? outcome->exit_status : -1;
  }

  // What one account's sessions must leave to others: `neighbour`'s user
  // logs in and its backup answers OK, and a database of `third` is made,
  // its answer arriving within 30 seconds.
  void expect_others_served(const std::string& neighbour, const std::string& third, const std::string& backup_id) {
    EXPECT_EQ(logs_in(neighbour), 0);
    const auto [status, last] = back_up(neighbour, backup_id);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(last.has_ok()) << last.DebugString();
    const auto reply = create_database(third, "late", "late", "Pw-one-1", 30);
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }

  // The sessions the server holds for the users of `name`.
  static int sessions_of(const std::string& name) {
    return std::atoi(
        try_root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user LIKE '" + name + "\\_%'")
            .value_or("-1")
            .c_str());
  }

  // Each of `holder`'s `users` opens `each` sessions: together they hold
  // the account's budget, no more, while `neighbour` and `third` are
  // served (expect_others_served); then the three accounts are deleted.
  void hold_budget_and_expect_others_served(const std::string& holder, const std::vector<std::string>& users,
                                            int each, const std::string& neighbour, const std::string& third,
                                            const std::string& backup_id) {
    const auto budget = static_cast<int>(ops::db::account_connections(server_connections()));
    std::vector<std::optional<test::MariadbSession>> sessions;
    for (const auto& user : users) {
      for (int i = 0; i < each; ++i) sessions.push_back(held_session(holder, user));
    }
    EXPECT_TRUE(test::eventually_costly([&] { return sessions_of(holder) == budget; }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(20)))
        << sessions_of(holder);
    expect_others_served(neighbour, third, backup_id);
    EXPECT_EQ(sessions_of(holder), budget);
    for (const std::string& name : {holder, neighbour, third}) {
      const auto reply = delete_account(name);
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    }
    expect_ended(sessions);
    expect_nothing_left_in_the_server({holder, neighbour, third});
  }

  // The server's max_connections.
  static std::int64_t server_connections() { return std::atoll(root_sql("SELECT @@global.max_connections").c_str()); }

  // `calls` ListDatabases calls for `name` in turn, each answering OK with
  // one database.
  void expect_listings(const std::string& name, int calls) {
    for (int i = 0; i < calls; ++i) {
      auto ctx = within(30);
      v1::ListDatabasesRequest r;
      r.set_account_username(name);
      v1::ListDatabasesResponse reply;
      const auto status = db_->ListDatabases(ctx.get(), r, &reply);
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    }
  }

  static inline test::PrivateService* server_ = nullptr;
  // The server's max_connections, its databases and its users, in one
  // client run.
  static constexpr const char* kServerState =
      "SELECT @@global.max_connections, (SELECT COUNT(*) FROM information_schema.schemata), "
      "(SELECT COUNT(*) FROM mysql.user)";
  static inline std::string started_;
  static inline std::string started_connections_;
  Daemon daemon_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
  std::unique_ptr<v1::SftpService::Stub> logins_;
  std::unique_ptr<v1::BackupService::Stub> backup_;
};

// Each hold of the tenant's own database session, then the account's
// deletion, and on a fresh account the login lock: each answers OK, no
// process of the uid is left and, once deleted, nothing of the account in
// the server. A statement goes on in the server after its client is
// killed; a DROP DATABASE waited for it (a day by the server's defaults),
// and a backup's dump waits for the tenant's table lock while the backup
// holds the account.
TEST_F(TenantHolds, TheAccountsDeletionAndLoginLockAnswerWhateverItsDatabaseSessionsHold) {
  struct Hold {
    const char* what;
    std::string statements;
    std::string running;
    bool during_backup = false;
    std::string as;  // the uid of the tenant's client when not the account's
  };
  const Hold holds[] = {
      {"a long computing statement", "SELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK", false, ""},
      {"a computing statement in a transaction that holds the row",
       "BEGIN;\nSELECT id FROM t FOR UPDATE;\nSELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK", false, ""},
      {"a table lock while a backup dumps", "LOCK TABLES t WRITE;\nSELECT SLEEP(3600);\n", "SELECT SLEEP", true, ""},
      {"a table lock while a backup dumps, from another uid with the account's password",
       "LOCK TABLES t WRITE;\nSELECT SLEEP(3600);\n", "SELECT SLEEP", true, "nobody"},
      // Ended, the session rolls its transaction back before the server
      // lets go of the table.
      {"an uncommitted insert of 300,000 rows",
       "BEGIN;\nINSERT INTO t SELECT seq FROM seq_2_to_300001;\nSELECT SLEEP(3600);\n", "SELECT SLEEP", false, ""},
  };
  char next = 'a';
  for (const auto& hold : holds) {
    SCOPED_TRACE(hold.what);
    for (const bool deletion : {true, false}) {
      SCOPED_TRACE(deletion ? "deletion" : "login lock");
      const std::string name = std::string("holder") + next++;
      furnish(name);
      ASSERT_FALSE(HasFailure());
      const std::uint32_t uid = uid_of(name);
      auto client = tenant_client(name, "USE " + name + "_shop;\n" + hold.statements, hold.as);
      ASSERT_TRUE(runs(name, hold.running));

      std::optional<std::pair<grpc::Status, v1::CreateBackupResponse>> backed_up;
      std::thread backup;
      if (hold.during_backup) {
        backup = std::thread([&] { backed_up = back_up(name, "5a0c6d4e-3f51-4c1b-9a43-0d6e2b7f8c11"); });
        // The dump waits for the tenant's lock.
        EXPECT_TRUE(test::eventually_costly(
            [&] {
              return root_sql("SELECT COUNT(*) > 0 FROM information_schema.processlist WHERE user <> '" + name +
                              "_app' AND state LIKE 'Waiting for table%'") == "1\n";
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20)));
      }

      if (deletion) {
        const auto deleted = delete_account(name);
        EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
        expect_nothing_left_in_the_server({name});
      } else {
        const auto locked = lock_logins(name);
        EXPECT_TRUE(locked.has_ok()) << locked.DebugString();
      }
      if (backup.joinable()) {
        // The held backup answered (whatever it answered), and with the
        // tenant's sessions ended a backup of the locked account goes through.
        backup.join();
        ASSERT_TRUE(backed_up.has_value());
        EXPECT_TRUE(backed_up->first.ok()) << backed_up->first.error_message();
        if (!deletion) {
          const auto [status, last] = back_up(name, "7e2f9b10-6a3d-4e85-b1c2-94d07f5a3e62");
          EXPECT_TRUE(status.ok()) << status.error_message();
          EXPECT_TRUE(last.has_ok()) << last.DebugString();
        }
      }
      (void)client.wait();
      EXPECT_EQ(processes_of(uid), 0);
      if (!deletion) {
        const auto deleted = delete_account(name);
        EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
        expect_nothing_left_in_the_server({name});
      }
    }
  }
}

// One tenant opens more sessions of its database user than the server
// lets it: its one user gets the account's whole budget, and another
// account's database calls and deletion still answer. The tenant's
// sessions sleep in the server, from a process the deletion cannot end
// (another uid with the account's password), on a server of 520
// connections: a KILL ... USER takes the server about half a second for
// each sleeping session, so ending the user's 256 that way outran the
// client's bound and failed the deletion.
TEST_F(TenantHolds, OneTenantsSessionsLeaveTheServerToOthers) {
  root_sql("SET GLOBAL max_connections = 520");
  furnish("greedy");
  furnish("neighbour");
  ASSERT_FALSE(HasFailure());
  const auto budget = ops::db::account_connections(server_connections());
  std::vector<std::optional<test::MariadbSession>> sessions;
  for (int i = 0; i < budget + 10; ++i) {
    sessions.push_back(held_session("greedy"));
    if (sessions.back()) {
      EXPECT_TRUE(sessions.back()->start("SELECT SLEEP(3600)"));
    }
  }
  EXPECT_TRUE(test::eventually_costly(
      [&] {
        return root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user = 'greedy_app' "
                        "AND state = 'User sleep'") == std::to_string(budget) + "\n";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  {
    auto ctx = within(20);
    v1::ListDatabasesRequest r;
    r.set_account_username("neighbour");
    v1::ListDatabasesResponse reply;
    ASSERT_TRUE(db_->ListDatabases(ctx.get(), r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    EXPECT_EQ(reply.ok().databases_size(), 1);
  }
  const auto deleted = delete_account("neighbour");
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  expect_nothing_left_in_the_server({"neighbour"});
  const auto greedy_deleted = delete_account("greedy");
  EXPECT_TRUE(greedy_deleted.has_ok()) << greedy_deleted.DebugString();
  expect_ended(sessions);
  expect_nothing_left_in_the_server({"greedy"});
}

// Tenants' database users hold every ordinary connection of the server
// (each account its own budget): the server keeps one more for the agent,
// which the agent's concurrent calls for another account share, and each
// of them answers.
TEST_F(TenantHolds, TheAgentsOwnDatabaseWorkGoesOnWhenTenantsHoldEveryConnection) {
  furnish("hoarder");
  furnish("hoardera");
  furnish("hoarderb");
  furnish("nextdoor");
  furnish("lister");
  ASSERT_FALSE(HasFailure());
  auto sessions = hold_every_connection({"hoarder", "hoardera", "hoarderb"}, "");
  ASSERT_FALSE(HasFailure());

  // Another account's listings beside the deletion of a third, all at once.
  std::vector<std::thread> listings;
  std::atomic<int> listed{0};
  for (int t = 0; t < 3; ++t) {
    listings.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto ctx = within(30);
        v1::ListDatabasesRequest r;
        r.set_account_username("lister");
        v1::ListDatabasesResponse reply;
        const auto status = db_->ListDatabases(ctx.get(), r, &reply);
        EXPECT_TRUE(status.ok()) << status.error_message();
        if (reply.has_ok()) {
          ++listed;
        } else {
          ADD_FAILURE() << reply.DebugString();
        }
      }
    });
  }
  const auto deleted = delete_account("nextdoor");
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  for (auto& t : listings) t.join();
  EXPECT_EQ(listed.load(), 15);

  for (const char* name : {"hoarder", "hoardera", "hoarderb", "lister"}) {
    const auto reply = delete_account(name);
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  expect_ended(sessions);
  expect_nothing_left_in_the_server({"nextdoor", "hoarder", "hoardera", "hoarderb", "lister"});
}

// The tenant's own backup, while the tenant and two others hold every
// ordinary connection, one of them with a write lock on the table the dump reads: a
// dump that took the connection the server keeps for the agent would hold
// it for as long as the lock (minutes), and every statement of the agent's
// for any other account would be refused meanwhile. The dump waits for an
// ordinary connection instead and fails; the other account's listings
// answer throughout, the refused dump says why, and the deletion ends it
// all.
TEST_F(TenantHolds, ABackupsDumpNeverTakesTheConnectionKeptForTheAgentsStatements) {
  furnish("hoarder");
  furnish("hoardera");
  furnish("hoarderb");
  furnish("lister");
  ASSERT_FALSE(HasFailure());
  auto sessions = hold_every_connection({"hoarder", "hoardera", "hoarderb"}, "LOCK TABLES hoarder_shop.t WRITE");
  ASSERT_FALSE(HasFailure());
  std::pair<grpc::Status, v1::CreateBackupResponse> backed_up;
  std::thread backup([&] { backed_up = back_up("hoarder", "3c9e1f52-7a4b-4d06-8e21-5b7f0a9d6c34"); });
  // Over the whole of the dump's wait for a connection.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  expect_listings("lister", 4);
  backup.join();
  EXPECT_TRUE(backed_up.first.ok()) << backed_up.first.error_message();
  ASSERT_TRUE(backed_up.second.has_error()) << backed_up.second.DebugString();
  EXPECT_EQ(backed_up.second.error().message(),
            // Its first database, by name.
            "the database server had no connection to spare for the dump of hoarder_hold; nothing was dumped, "
            "back up again once its connections are free")
      << backed_up.second.DebugString();
  EXPECT_EQ(backed_up.second.error().code(), 9);
  expect_listings("lister", 1);
  for (const char* name : {"hoarder", "hoardera", "hoarderb", "lister"}) {
    const auto reply = delete_account(name);
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  expect_ended(sessions);
  expect_nothing_left_in_the_server({"hoarder", "hoardera", "hoarderb", "lister"});
}

// One account asks for 10, then 40, databases each with a user of its own:
// past what its budget serves with a full PHP worker budget for each, a
// user is refused (code 10) and the database with it. Each user it has then
// opens a whole budget's worth of sessions: together they hold the
// account's budget, no more, and another account's user logs in, its
// backup answers OK and a third account's database is made.
TEST_F(TenantHolds, OneAccountsManyDatabaseUsersShareOneBudget) {
  furnish("crowd");
  furnish("onlooker");
  create_account(*accounts_, "thirdparty");
  ASSERT_FALSE(HasFailure());
  const std::int64_t max_connections = server_connections();
  const auto budget = static_cast<int>(ops::db::account_connections(max_connections));
  const auto allowed = static_cast<int>(ops::db::users_allowed(max_connections));
  std::vector<std::string> users = {"app"};
  int refused = 0;
  for (int i = 1; i < 40; ++i) {
    const auto reply = create_database("crowd", "db" + std::to_string(i), "u" + std::to_string(i));
    if (reply.has_ok()) {
      users.push_back("u" + std::to_string(i));
    } else {
      EXPECT_EQ(reply.error().code(), 10) << reply.DebugString();
      EXPECT_EQ(reply.error().message(), "the account already has " + std::to_string(allowed) +
                                             " database users, as many as its share of the database server's "
                                             "connections serves with 32 for each; give the database one of its "
                                             "existing users");
      ++refused;
    }
    if (i == 9) {
      EXPECT_EQ(static_cast<int>(users.size()), std::min(10, allowed));
    }
  }
  EXPECT_EQ(static_cast<int>(users.size()), allowed);
  EXPECT_EQ(refused, 40 - allowed);
  EXPECT_EQ(root_sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE 'crowd\\_db%'"),
            std::to_string(allowed - 1) + "\n");
  // Each user at least a full worker budget.
  EXPECT_EQ(root_sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'crowd\\_%' AND max_user_connections < 32"),
            "0\n");

  hold_budget_and_expect_others_served("crowd", users, budget, "onlooker", "thirdparty",
                                       "4d2e6f80-1a3b-4c5d-8e9f-0a1b2c3d4e5f");
}

// Users made before there were budgets, by plain SQL and without a limit:
// 40 of one account. One of them reused by a creation gives every user of
// the account its share at once; made unlimited again and the daemon
// started, they get it again at start. Each user then opens three sessions:
// together they hold the account's budget, and others are served.
TEST_F(TenantHolds, UsersMadeBeforeTheBudgetGetTheirShareWhenReusedAndAtStart) {
  create_account(*accounts_, "elder");
  furnish("nearby");
  create_account(*accounts_, "latecomer");
  ASSERT_FALSE(HasFailure());
  const auto budget = static_cast<int>(ops::db::account_connections(server_connections()));
  std::string made = "CREATE DATABASE elder_old;\n";
  for (int i = 1; i <= 40; ++i) {
    const std::string user = "'elder_u" + std::to_string(i) + "'@'localhost'";
    made += "CREATE USER " + user + " IDENTIFIED BY 'Pw-one-1';\nGRANT ALL PRIVILEGES ON `elder\\_old`.* TO " + user +
            ";\n";
  }
  root_sql(made);
  const auto unlimited = [] {
    return root_sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'elder\\_%' AND max_user_connections = 0");
  };
  const auto held_in_all = [] {
    return root_sql("SELECT SUM(max_user_connections) FROM mysql.user WHERE user LIKE 'elder\\_%'");
  };
  ASSERT_EQ(unlimited(), "40\n");

  {
    const auto reply = create_database("elder", "shop", "u1", "Pw-other-2");
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_EQ(unlimited(), "0\n");
  EXPECT_EQ(held_in_all(), std::to_string(budget) + "\n");

  // As an upgraded host has them.
  std::string unlimit;
  for (int i = 1; i <= 40; ++i) {
    unlimit += "ALTER USER 'elder_u" + std::to_string(i) + "'@'localhost' WITH MAX_USER_CONNECTIONS 0;\n";
  }
  daemon_.stop();
  root_sql(unlimit);
  ASSERT_EQ(unlimited(), "40\n");
  daemon_.start();
  accounts_ = v1::AccountsService::NewStub(daemon_.channel);
  db_ = v1::DbService::NewStub(daemon_.channel);
  backup_ = v1::BackupService::NewStub(daemon_.channel);
  EXPECT_TRUE(test::eventually_costly([&] { return unlimited() == "0\n"; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(20)))
      << daemon_.process->output();
  EXPECT_EQ(held_in_all(), std::to_string(budget) + "\n");

  std::vector<std::string> users;
  for (int i = 1; i <= 40; ++i) users.push_back("u" + std::to_string(i));
  hold_budget_and_expect_others_served("elder", users, 3, "nearby", "latecomer",
                                       "5e3f7a91-2b4c-4d6e-9f0a-1b2c3d4e5f60");
}

// A site allowed the most PHP workers a pool may have: its database user
// holds that many sessions at once, each as a worker's request would, and
// the server refuses none of them (no 1226), beside a second user of the
// account's holding as many.
TEST_F(TenantHolds, AFullWorkerBudgetsSessionsAreNeverRefused) {
  furnish("busy");
  ASSERT_FALSE(HasFailure());
  {
    const auto reply = create_database("busy", "blog", "blog");
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  const int workers = static_cast<int>(core::kMaxPoolWorkers);
  std::vector<std::optional<test::MariadbSession>> sessions;
  for (const char* user : {"app", "blog"}) {
    for (int i = 0; i < workers; ++i) sessions.push_back(held_session("busy", user));
  }
  EXPECT_TRUE(test::eventually_costly([&] { return sessions_of("busy") == 2 * workers; }, std::chrono::seconds(60),
                                      std::chrono::milliseconds(20)))
      << sessions_of("busy");
  const auto reply = delete_account("busy");
  EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  expect_ended(sessions);
}

// How many statements the server runs that start with `prefix`, of anyone.
int running_statements(const std::string& prefix) {
  return std::atoi(
      root_sql("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE '" + prefix + "%'").c_str());
}

// A killed restore's rollback set for the account `name`: the dump of its
// database NAME_shop as it is now, and a ledger that records `state` for it.
void leave_rollback_set(const std::string& name, const std::string& id, ops::backup::DumpState state) {
  namespace fs = std::filesystem;
  const fs::path set = fs::path("/var/lib/qorin-scratch/backup") / id;
  fs::create_directories(set / "rollback");
  for (const fs::path& dir : {fs::path("/var/lib/qorin-scratch"), set.parent_path(), set, set / "rollback"}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
  }
  static const distro::DebianAdapter debian;
  const ops::backup::ProcessBackupHost host(debian);
  auto account = core::validation::AccountName::parse(name);
  ASSERT_TRUE(account);
  auto database = core::validation::DatabaseName::decode(*account, name + "_shop");
  ASSERT_TRUE(database);
  auto dumped = host.dump_database(*database, ops::backup::dump_in_set(set, name + "_shop"));
  ASSERT_TRUE(dumped) << dumped.error().to_string();
  ops::backup::RollbackLedger ledger;
  ledger.account = name;
  ledger.uid = uid_of(name);
  ledger.databases.push_back({name + "_shop", state});
  if (state == ops::backup::DumpState::Reloading) {
    // What the name holds is the daemon's own reload: it bears that load's
    // mark, as every load makes its database.
    ledger.databases.back().mark = "qorin-load-" + name;
    root_sql("ALTER DATABASE " + name + "_shop COMMENT 'qorin-load-" + name + "';");
  }
  ASSERT_TRUE(ops::backup::write_ledger(set, ledger));
}

// A reload left pending by a killed restore, while the tenant holds an open
// transaction on the database it made again under that name: the reload's
// DROP waits for the tenant (up to the agent's lock wait, again and again).
// The daemon still serves at once after a start, even a start after a
// kill; another account's pending reload is done; SIGTERM ends the daemon
// within its stop budget; and the account's deletion answers.
TEST_F(TenantHolds, AReloadTheTenantHoldsHoldsNeitherTheDaemonNorOtherAccounts) {
  furnish("reloader");
  furnish("neighbour");
  ASSERT_FALSE(HasFailure());
  const std::uint32_t uid = uid_of("reloader");
  daemon_.stop();
  // The tenant's database holds the daemon's half-done reload; the
  // neighbour's was dropped and waits for its dump.
  leave_rollback_set("reloader", "3f0c9a52-6d1e-4b7a-8c2f-5e9d0a1b2c3d", ops::backup::DumpState::Reloading);
  leave_rollback_set("neighbour", "7a1b2c3d-4e5f-4a6b-9c8d-0e1f2a3b4c5d", ops::backup::DumpState::Dropped);
  ASSERT_FALSE(HasFailure());
  root_sql("DROP DATABASE neighbour_shop;");
  auto client = tenant_client("reloader", "USE reloader_shop;\nBEGIN;\nSELECT id FROM t FOR UPDATE;\n");
  // The server fills this table from a copy it refreshes only once no one
  // has read it for a tenth of a second: a faster poll sees it empty forever.
  ASSERT_TRUE(test::eventually(
      [] { return root_sql("SELECT COUNT(*) FROM information_schema.innodb_trx") == "1\n"; },
      std::chrono::seconds(60), std::chrono::milliseconds(250)));

  // A channel that tries the socket again at once while the daemon starts.
  const auto answers_at_once = [&] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    auto channel = grpc::CreateCustomChannel("unix:" + daemon_.socket, grpc::InsecureChannelCredentials(), args);
    auto ctx = within(10);
    ctx->set_wait_for_ready(true);
    v1::GetAgentInfoResponse reply;
    const auto status =
        v1::SystemService::NewStub(channel)->GetAgentInfo(ctx.get(), v1::GetAgentInfoRequest(), &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message() << "\n"
                             << daemon_.process->output();
  };
  const auto start_unwaited = [&] {
    daemon_.process = AgentProcess::start(agent_binary(), {"--socket", daemon_.socket}, {"NO_COLOR=1"});
  };
  const auto reload_held = [] {
    return test::eventually_costly([] { return running_statements("DROP DATABASE") >= 1; },
                                    std::chrono::seconds(60), std::chrono::milliseconds(20));
  };

  start_unwaited();
  answers_at_once();
  ASSERT_TRUE(reload_held());
  EXPECT_TRUE(test::eventually_costly([] { return try_root_sql("SELECT id FROM neighbour_shop.t") == "1\n"; },
                                       std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << daemon_.process->output();

  // Killed while its reload waits for the tenant, and started again.
  daemon_.process->signal(SIGKILL);
  daemon_.process->wait();
  start_unwaited();
  answers_at_once();

  // SIGTERM while the reload waits: the daemon is gone within its stop
  // budget (the wait's deadline, with a margin for a loaded machine).
  ASSERT_TRUE(reload_held());
  daemon_.process->signal(SIGTERM);
  EXPECT_TRUE(test::eventually([&] { return !daemon_.process->running(); },
                               agent::shutdown::kStopBudget + std::chrono::seconds(20),
                               std::chrono::milliseconds(20)));
  EXPECT_EQ(daemon_.process->wait().status, 0);

  daemon_.start();
  accounts_ = v1::AccountsService::NewStub(daemon_.channel);
  ASSERT_TRUE(reload_held());
  const auto deleted = delete_account("reloader");
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  (void)client.wait();
  EXPECT_EQ(processes_of(uid), 0);
  expect_nothing_left_in_the_server({"reloader"});
  EXPECT_FALSE(std::filesystem::exists("/var/lib/qorin-scratch/backup/3f0c9a52-6d1e-4b7a-8c2f-5e9d0a1b2c3d"));
}

// The tenant stops and kills, in a loop, every process it can signal while
// its home is restored: the tar that unpacks the home works as the agent's
// own worker, out of the tenant's reach, so the restore answers OK with the
// backup's home, handed over to the account; the deletion then ends the
// loop and answers.
TEST_F(TenantHolds, ARestoreCompletesWhileTheTenantStopsAndKillsEverythingItCan) {
  const std::string name = "stopper";
  const std::string home = "/home/" + name;
  const std::string id = "6c1f0a52-3d4e-4f60-9a7b-8c9d0e1f2a3b";
  create_account(*accounts_, name);
  ASSERT_FALSE(HasFailure());
  const std::uint32_t uid = uid_of(name);
  // Enough to unpack that the loop runs many times meanwhile.
  ASSERT_EQ(sh("cd " + home + " && echo before > index.html && mkdir -p site/deep && "
               "head -c 4194304 /dev/urandom > site/deep/blob && ln site/deep/blob hard && "
               "ln -s site/deep/blob soft && mkfifo pipe && chown -hR " + name + ":" + name + " " + home),
            0);
  const std::string blob_sum = trimmed(capture("sha256sum < " + home + "/site/deep/blob").out);

  auto backup = v1::BackupService::NewStub(daemon_.channel);
  v1::BackupDestination local;
  local.set_kind(1);
  std::string sha;
  {
    auto ctx = within(120);
    v1::CreateBackupRequest r;
    r.set_account_username(name);
    r.set_backup_id(id);
    *r.mutable_destination() = local;
    auto reader = backup->CreateBackup(ctx.get(), r);
    v1::CreateBackupResponse item;
    while (reader->Read(&item)) {
      if (item.has_ok()) sha = item.ok().artifact_sha256();
    }
    ASSERT_TRUE(reader->Finish().ok());
    ASSERT_FALSE(sha.empty()) << item.DebugString();
  }
  ASSERT_EQ(sh("echo after > " + home + "/index.html && echo new > " + home + "/new.txt"), 0);

  run_as(uid, "touch " + home + "/looping; exec perl -e \"while (1) { kill q(STOP), -1; kill q(KILL), -1 }\"");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home + "/looping") && processes_of(uid) == 1; }));

  {
    auto ctx = within(120);
    v1::RestoreBackupRequest r;
    r.set_account_username(name);
    r.set_backup_id(id);
    *r.mutable_destination() = local;
    r.set_expected_sha256(sha);
    auto reader = backup->RestoreBackup(ctx.get(), r);
    v1::RestoreBackupResponse item;
    v1::RestoreBackupResponse last;
    while (reader->Read(&item)) last = item;
    const auto status = reader->Finish();
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(last.has_ok()) << last.DebugString();
  }
  EXPECT_EQ(processes_of(uid), 1) << "the loop ran through the whole restore";
  EXPECT_EQ(read_file(home + "/index.html"), "before\n");
  EXPECT_FALSE(std::filesystem::exists(home + "/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(home + "/looping"));
  EXPECT_EQ(trimmed(capture("sha256sum < " + home + "/hard").out), blob_sum);
  EXPECT_EQ(trimmed(capture("readlink " + home + "/soft").out), "site/deep/blob");
  EXPECT_EQ(trimmed(capture("stat -c %F " + home + "/pipe").out), "fifo");
  EXPECT_EQ(trimmed(capture("find " + home + " -mindepth 1 ! -user " + name + " -o -mindepth 1 ! -group " + name +
                            " | wc -l")
                        .out),
            "0");

  const auto deleted = delete_account(name);
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  EXPECT_EQ(processes_of(uid), 0);
}

// 600 log tails of one account: the account's own bound refuses the most
// at once, and another account's call and the host's metrics are answered.
TEST_F(TenantHolds, OneAccountsLogTailsLeaveTheThreadsToOthers) {
  create_account(*accounts_, "tailer");
  create_account(*accounts_, "other");
  ASSERT_FALSE(HasFailure());
  // A site of the account's (its vhost names its log directory) whose log is
  // yet to come, so every tail admitted waits for it.
  ASSERT_EQ(sh("mkdir -p /var/log/qorin/sites/tailer && chmod 0755 /var/log/qorin/sites/tailer && "
               "mkdir -p /etc/qorin/nginx/sites && printf 'server {\\n    access_log "
               "/var/log/qorin/sites/tailer/tail.example.com.access.log;\\n}\\n' > "
               "/etc/qorin/nginx/sites/tail.example.com.conf"),
            0);
  auto sites = v1::SitesService::NewStub(daemon_.channel);

  constexpr int kTails = 600;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  for (int i = 0; i < kTails; ++i) contexts.push_back(std::make_unique<grpc::ClientContext>());
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> tails;
  for (int i = 0; i < kTails; ++i) {
    tails.emplace_back([&, ctx = contexts[i].get()] {
      v1::TailSiteLogRequest r;
      r.set_account_username("tailer");
      r.set_domain("tail.example.com");
      r.set_kind(1);
      auto reader = sites->TailSiteLog(ctx, r);
      v1::TailSiteLogResponse item;
      if (reader->Read(&item) && item.has_error() && item.error().code() == 9) {
        EXPECT_EQ(item.error().message(), "too many log tails are open for account 'tailer'");
        ++refused;
      } else {
        ++other;
      }
      (void)reader->Finish();
    });
  }
  // All but the account's bound are refused; the rest follow the log.
  EXPECT_TRUE(test::eventually([&] { return refused.load() >= kTails - 4; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(20)));

  {
    auto ctx = within(10);
    v1::ListDatabasesRequest r;
    r.set_account_username("other");
    v1::ListDatabasesResponse reply;
    EXPECT_TRUE(db_->ListDatabases(ctx.get(), r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  {
    auto monitor = v1::MonitorService::NewStub(daemon_.channel);
    auto ctx = within(10);
    v1::GetHostMetricsResponse reply;
    EXPECT_TRUE(monitor->GetHostMetrics(ctx.get(), v1::GetHostMetricsRequest(), &reply).ok());
  }
  EXPECT_EQ(refused.load(), kTails - 4);
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& t : tails) t.join();
  EXPECT_EQ(other.load(), 4);
}

// Serves `domain` for `account` as far as a tail looks: its vhost names the
// account's log directory. The log itself is yet to come.
void serve_for_tails(const std::string& account, const std::string& domain) {
  const std::string logs = "/var/log/qorin/sites/" + account;
  ASSERT_EQ(sh("mkdir -p " + logs + " && chmod 0755 " + logs +
               " && mkdir -p /etc/qorin/nginx/sites && printf 'server {\\n    access_log " + logs + "/" + domain +
               ".access.log;\\n}\\n' > /etc/qorin/nginx/sites/" + domain + ".conf"),
            0);
}

// Eight accounts hold every tail each may (and are refused one more): a
// ninth account's tail of the site it serves follows its log, and its tail
// of a name it serves no site for is refused.
TEST_F(TenantHolds, EightAccountsTailsLeaveANinthItsOwnSitesTail) {
  auto sites = v1::SitesService::NewStub(daemon_.channel);
  constexpr int kHolders = 8;
  constexpr int kEach = 4;  // the account's bound
  std::vector<std::string> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back("tails" + std::string(1, static_cast<char>('a' + i)));
    create_account(*accounts_, holders.back());
    serve_for_tails(holders.back(), holders.back() + ".example.com");
  }
  create_account(*accounts_, "ninth");
  serve_for_tails("ninth", "ninth.example.com");
  ASSERT_FALSE(HasFailure());

  struct Tail {
    grpc::ClientContext ctx;
    std::thread reader;
    std::atomic<int> answered{0};  // 0 none yet, else the first item's error code, or 1000 for a log line
  };
  const auto open_tail = [&](Tail& tail, const std::string& account, const std::string& domain) {
    tail.reader = std::thread([&sites, t = &tail, account, domain] {
      v1::TailSiteLogRequest r;
      r.set_account_username(account);
      r.set_domain(domain);
      r.set_kind(1);
      auto reader = sites->TailSiteLog(&t->ctx, r);
      v1::TailSiteLogResponse item;
      if (reader->Read(&item)) t->answered = item.has_error() ? item.error().code() : 1000;
      (void)reader->Finish();
    });
  };
  std::vector<std::unique_ptr<Tail>> held;
  for (const auto& account : holders) {
    for (int i = 0; i <= kEach; ++i) {
      held.push_back(std::make_unique<Tail>());
      open_tail(*held.back(), account, account + ".example.com");
    }
  }
  // One of each account's tails is refused; the rest wait for its log.
  EXPECT_TRUE(test::eventually(
      [&] {
        return std::count_if(held.begin(), held.end(), [](const auto& t) { return t->answered == 9; }) ==
               kHolders;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));

  {
    write_file("/var/log/qorin/sites/ninth/ninth.example.com.access.log", "GET / 200\n");
    auto ctx = within(20);
    v1::TailSiteLogRequest r;
    r.set_account_username("ninth");
    r.set_domain("ninth.example.com");
    r.set_kind(1);
    r.set_history_lines(1);
    auto reader = sites->TailSiteLog(ctx.get(), r);
    v1::TailSiteLogResponse item;
    ASSERT_TRUE(reader->Read(&item));
    EXPECT_EQ(item.log_line().line(), "GET / 200") << item.DebugString();
    ctx->TryCancel();
    (void)reader->Finish();
  }
  {
    // Another account's site, and a name no one serves.
    for (const std::string domain : {"tailsa.example.com", "unserved.example.com"}) {
      SCOPED_TRACE(domain);
      auto ctx = within(20);
      v1::TailSiteLogRequest r;
      r.set_account_username("ninth");
      r.set_domain(domain);
      r.set_kind(1);
      auto reader = sites->TailSiteLog(ctx.get(), r);
      v1::TailSiteLogResponse item;
      ASSERT_TRUE(reader->Read(&item));
      EXPECT_EQ(item.error().code(), 3) << item.DebugString();
      EXPECT_TRUE(reader->Finish().ok());
    }
  }
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto& t) { return t->answered == 0; }),
            kHolders * kEach);
  for (auto& tail : held) tail->ctx.TryCancel();
  for (auto& tail : held) tail->reader.join();
}

// A memory figure of the daemon's status ("VmRSS", "VmHWM"), in KiB.
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

// The daemon's resident memory, in KiB.
long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

// The header of a write's first item.
v1::WriteFileRequest first_item_header(const std::string& account, const std::string& path) {
  v1::WriteFileRequest item;
  item.mutable_header()->set_account_username(account);
  item.mutable_header()->set_path(path);
  item.mutable_header()->set_mode(0644);
  return item;
}

// The content of a write's first item: nearly a whole write's.
constexpr std::size_t kFirstContentBytes = 1048576 - 1024;

// The first item of a write: the header and nearly a whole write's content,
// so that every stream the daemon admits holds what a stream may hold.
v1::WriteFileRequest full_first_item(const std::string& account, const std::string& path) {
  v1::WriteFileRequest item = first_item_header(account, path);
  item.set_chunk(std::string(kFirstContentBytes, 'x'));
  return item;
}

// full_first_item() as the bytes a stream sends, for many streams at once: a
// message's encoding is its fields' encodings one after the other, so the
// header is encoded for each item and the content once, as one slice that
// every item shares. Built and copied for each of 800 streams, the content
// cost the test more than the daemon's whole run.
class SharedFirstItems {
 public:
  SharedFirstItems() {
    v1::WriteFileRequest content;
    content.set_chunk(std::string(kFirstContentBytes, 'x'));
    content_ = grpc::Slice(content.SerializeAsString());
  }

  grpc::ByteBuffer operator()(const std::string& account, const std::string& path) const {
    grpc::Slice parts[] = {grpc::Slice(first_item_header(account, path).SerializeAsString()), content_};
    return grpc::ByteBuffer(parts, 2);
  }

 private:
  grpc::Slice content_;
};

// The bytes `buffer` holds.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// 800 WriteFile streams of one account, each sent its header and a full
// content and then held open: the daemon's memory stays within its idle
// size and the bound docs/limits.md states under "File writes" (the
// host's write slots, each holding one write's content, and gRPC's own
// cost of the streams), and another account's write is answered meanwhile.
TEST_F(TenantHolds, OneAccountsOpenWritesLeaveTheDaemonsMemoryBoundedAndOthersWriting) {
  create_account(*accounts_, "writer");
  create_account(*accounts_, "bystander");
  ASSERT_FALSE(HasFailure());
  auto files = v1::FilesService::NewStub(daemon_.channel);
  const auto write_once = [&](const std::string& account) {
    auto ctx = within(30);
    v1::WriteFileResponse reply;
    auto writer = files->WriteFile(ctx.get(), &reply);
    EXPECT_TRUE(writer->Write(full_first_item(account, "once.txt")));
    writer->WritesDone();
    const auto status = writer->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  };
  const SharedFirstItems first_item;
  ASSERT_TRUE(bytes_of(first_item("writer", "held-0.txt")) ==
              full_first_item("writer", "held-0.txt").SerializeAsString());
  // The stub's own method, written with items already encoded.
  const std::string write_file = "/" + std::string(v1::FilesService::service_full_name()) + "/WriteFile";
  const grpc::internal::RpcMethod write_method(write_file.c_str(), grpc::internal::RpcMethod::CLIENT_STREAMING);
  // Idle, once the write's own path has run.
  ASSERT_TRUE(write_once("writer").has_ok());
  const pid_t pid = daemon_.process->pid();
  const long idle = resident_kib(pid);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      const long now = resident_kib(pid);
      long seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  constexpr int kStreams = 800;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  std::atomic<int> idled{0};
  std::atomic<int> written{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&, i] {
      grpc::ClientContext ctx;
      v1::WriteFileResponse reply;
      std::unique_ptr<grpc::ClientWriter<grpc::ByteBuffer>> writer(
          grpc::internal::ClientWriterFactory<grpc::ByteBuffer>::Create(daemon_.channel.get(), write_method, &ctx,
                                                                         &reply));
      (void)writer->Write(first_item("writer", "held-" + std::to_string(i) + ".txt"));
      ++sent;
      released.wait();
      (void)writer->WritesDone();
      if (!writer->Finish().ok()) return;
      if (reply.has_error() && reply.error().code() == 9) ++refused;
      if (reply.has_error() && reply.error().message() == "the write stream sent nothing for 20 seconds") {
        ++idled;
      }
      if (reply.has_ok()) ++written;
    });
  }
  EXPECT_TRUE(test::eventually([&] { return sent.load() == kStreams; }, std::chrono::seconds(120),
                               std::chrono::milliseconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    const auto reply = write_once("bystander");
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  sampling = false;
  sampler.join();
  release.set_value();
  for (auto& t : streams) t.join();
  // The account's bound admitted its share, which then wrote; the daemon
  // answered the rest at once. Opening 800 streams on a busy machine can
  // take longer than a stream may stay silent: an admitted stream the
  // daemon ended for that gave its slot to a later one, and every stream
  // still had one of the three answers.
  EXPECT_EQ(refused.load() + idled.load() + written.load(), kStreams);
  if (idled.load() == 0) {
    EXPECT_EQ(written.load(), 24);
  } else {
    EXPECT_LE(written.load(), 24);
  }

  // The host's 256 write slots, each holding a write's content (1 MiB), and
  // gRPC's own cost of every stream open (64 KiB each at most; about 35 were
  // measured), in KiB.
  const long bound = 256 * 1024 + kStreams * 64;
  // A sanitized daemon keeps what it frees in quarantine (256 MiB) and
  // shadows all of it: its resident size says nothing of the daemon's own.
  if (!daemon_sanitized()) {
    EXPECT_LE(peak.load(), idle + idle / 10 + bound) << "idle " << idle << " KiB";
  }
}

// 25 mount namespaces a tenant's sleeping processes keep, each with a table
// of about 3.4 MB (a thousand bind mounts at long paths), while another
// account is deleted: the set-id check of the shared temporary trees reads
// those tables, and must neither hold them (it held every one, 85 MB
// here) nor read more of them than its bound before it walks instead.
TEST_F(TenantHolds, ATenantsMountNamespacesLeaveTheDaemonsPeakAlone) {
  create_account(*accounts_, "nsholder");
  create_account(*accounts_, "leaving");
  ASSERT_FALSE(HasFailure());
  const passwd* tenant = ::getpwnam("nsholder");
  ASSERT_NE(tenant, nullptr);
  const uid_t uid = tenant->pw_uid;
  const gid_t gid = tenant->pw_gid;
  const std::string top = "/run/qorin-ns-tables";
  std::string deep = top + "/deep";
  while (deep.size() < 3300) deep += "/" + std::string(250, 'd');
  ASSERT_EQ(sh("mkdir -p " + top + "/src " + deep), 0);
  // Everything the child needs is made before the fork: it only calls the
  // kernel. The mounts are made once, in a namespace of their own; each
  // tenant process then takes a copy of that namespace into its own.
  constexpr int kMounts = 1000;
  constexpr int kNamespaces = 25;
  std::vector<std::string> points;
  for (int i = 0; i < kMounts; ++i) points.push_back(deep + "/" + std::to_string(i));
  const std::string source = top + "/src";
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    ::setpgid(0, 0);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(1);
    for (const std::string& at : points) {
      (void)::mkdir(at.c_str(), 0755);
      if (::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(1);
    }
    for (int i = 0; i < kNamespaces; ++i) {
      if (::fork() == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
          _exit(1);
        }
        for (;;) ::pause();
      }
    }
    for (;;) ::pause();
  }
  // The distinct mount namespaces of the processes whose effective uid is
  // the tenant's, read from /proc here: a shell, pgrep and a readlink for
  // each process would cost some thirty processes a poll.
  const auto namespaces_held = [uid] {
    std::set<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.empty() || pid[0] < '0' || pid[0] > '9') continue;
      std::istringstream status(read_file(entry.path().string() + "/status"));
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0;
        uid_t effective = 0;
        std::error_code gone;
        if (ids >> real >> effective && effective == uid) {
          const auto ns = std::filesystem::read_symlink(entry.path() / "ns/mnt", gone);
          if (!gone) held.insert(ns.string());
        }
        break;
      }
    }
    return static_cast<int>(held.size());
  };
  const bool held = test::eventually([&] { return namespaces_held() == kNamespaces; }, std::chrono::seconds(120),
                                     std::chrono::milliseconds(50));
  if (held) {
    const pid_t pid = daemon_.process->pid();
    const long before = status_kib(pid, "VmHWM");
    const auto deleted = delete_account("leaving");
    EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
    const long after = status_kib(pid, "VmHWM");
    // A sanitized daemon keeps what it frees in quarantine, so its peak
    // grows with all it ever read: 43 MiB here after another case had run,
    // where the optimised daemon's grew by 0.2 MiB.
    if (!daemon_sanitized()) {
      EXPECT_LT(after - before, 32 * 1024) << "peak " << before << " KiB before the deletion, " << after << " after";
    }
  }
  ::kill(-maker, SIGKILL);
  ::waitpid(maker, nullptr, 0);
  ASSERT_TRUE(held) << namespaces_held() << " namespaces held";
}

}  // namespace
}  // namespace qorin::e2e
