// What a tenant can hold with nothing but its own uid and its own database
// user, against the real daemon and a private MariaDB server in the sandbox:
// the account's deletion and its login lock still answer, and one account's
// log tails leave the daemon's threads to other accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "core/process/spawn.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "support/eventually.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;
namespace utils = core::utils;

std::string root_sql(const std::string& sql) {
  utils::ChildCommand command("/usr/bin/mysql");
  command.args({"--batch", "--skip-column-names"}).set_stdin(utils::Stdio::piped());
  utils::apply_child_environment(command);
  auto outcome = command.output(sql);
  EXPECT_TRUE(outcome && outcome->exit_status == 0) << sql << (outcome ? outcome->stderr : "");
  return outcome ? outcome->stdout : "";
}

// A call with a client deadline of `seconds`.
std::unique_ptr<grpc::ClientContext> within(int seconds) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return ctx;
}

class TenantHolds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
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

  // A fresh account with a database `NAME_shop` holding a table of one row,
  // whose user NAME_app has the password "Pw-one-1".
  void furnish(const std::string& name) {
    create_account(*accounts_, name);
    auto ctx = within(60);
    v1::CreateDatabaseRequest r;
    r.set_account_username(name);
    r.set_database_name("shop");
    r.set_db_username("app");
    r.set_password("Pw-one-1");
    v1::CreateDatabaseResponse reply;
    ASSERT_TRUE(db_->CreateDatabase(ctx.get(), r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    root_sql("CREATE TABLE " + name + "_shop.t (id INT PRIMARY KEY) ENGINE=InnoDB;\nINSERT INTO " + name +
             "_shop.t VALUES (1);");
  }

  // The tenant's own client, run as the account, fed `statements`.
  utils::Child tenant_client(const std::string& name, const std::string& statements) {
    utils::ChildCommand command("/usr/bin/setpriv");
    command.args({"--reuid=" + name, "--regid=" + name, "--clear-groups", "/usr/bin/mysql", "--no-defaults",
                  std::string("--socket=") + test::kMariadbSocket, "--user=" + name + "_app",
                  "--password=Pw-one-1", "--batch", "--skip-column-names", "--unbuffered"})
        .set_stdin(utils::Stdio::piped())
        .set_stdout(utils::Stdio::null())
        .set_stderr(utils::Stdio::null());
    utils::apply_child_environment(command);
    auto child = command.spawn();
    EXPECT_TRUE(child) << child.error().message();
    EXPECT_EQ(::write(child->stdin_pipe().get(), statements.data(), statements.size()),
              static_cast<ssize_t>(statements.size()));
    return std::move(child).value();
  }

  // Waits until the server runs a statement of the account's user that
  // starts with `prefix`.
  static bool runs(const std::string& name, const std::string& prefix) {
    return test::eventually(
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

  v1::DeleteAccountResponse delete_account(const std::string& name) {
    auto ctx = within(30);
    v1::DeleteAccountRequest r;
    r.set_username(name);
    v1::DeleteAccountResponse reply;
    const auto status = accounts_->DeleteAccount(ctx.get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return reply;
  }

  v1::SetAccountLoginsLockedResponse lock_logins(const std::string& name) {
    auto ctx = within(30);
    v1::SetAccountLoginsLockedRequest r;
    r.set_account_username(name);
    r.set_locked(true);
    v1::SetAccountLoginsLockedResponse reply;
    const auto status = logins_->SetAccountLoginsLocked(ctx.get(), r, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return reply;
  }

  void expect_nothing_left_in_the_server(const std::string& name) {
    EXPECT_EQ(root_sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '" + name +
                       "\\_%'"),
              "0\n");
    EXPECT_EQ(root_sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE '" + name + "\\_%'"), "0\n");
  }

  std::optional<test::PrivateService> server_;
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
  };
  const Hold holds[] = {
      {"a long computing statement", "SELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK"},
      {"a computing statement in a transaction that holds the row",
       "BEGIN;\nSELECT id FROM t FOR UPDATE;\nSELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK"},
      {"a table lock while a backup dumps", "LOCK TABLES t WRITE;\nSELECT SLEEP(3600);\n", "SELECT SLEEP", true},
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
      auto client = tenant_client(name, "USE " + name + "_shop;\n" + hold.statements);
      ASSERT_TRUE(runs(name, hold.running));

      std::optional<std::pair<grpc::Status, v1::CreateBackupResponse>> backed_up;
      std::thread backup;
      if (hold.during_backup) {
        backup = std::thread([&] { backed_up = back_up(name, "5a0c6d4e-3f51-4c1b-9a43-0d6e2b7f8c11"); });
        // The dump waits for the tenant's lock.
        EXPECT_TRUE(test::eventually(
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
        expect_nothing_left_in_the_server(name);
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
        expect_nothing_left_in_the_server(name);
      }
    }
  }
}

// 600 log tails of one account: the account's own bound refuses the most
// at once, and another account's call and the host's metrics are answered.
TEST_F(TenantHolds, OneAccountsLogTailsLeaveTheThreadsToOthers) {
  create_account(*accounts_, "tailer");
  create_account(*accounts_, "other");
  ASSERT_FALSE(HasFailure());
  // The directory a site of the account logs into; its log is yet to come,
  // so every tail admitted waits for it.
  ASSERT_EQ(sh("mkdir -p /var/log/qorin/sites/tailer && chmod 0755 /var/log/qorin/sites/tailer"), 0);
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
  EXPECT_TRUE(test::eventually([&] { return refused.load() >= kTails - 16; }, std::chrono::seconds(120),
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
  EXPECT_EQ(refused.load(), kTails - 16);
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& t : tails) t.join();
  EXPECT_EQ(other.load(), 16);
}

}  // namespace
}  // namespace qorin::e2e
