// What a tenant can hold with nothing but its own uid and its own database
// user, against the real daemon and a private MariaDB server in the sandbox:
// the account's deletion and its login lock still answer, and one account's
// log tails leave the daemon's threads to other accounts.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
    logins_ = v1::SftpService::NewStub(daemon_.channel);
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
};

// Each hold of the tenant's own database session, then the account's
// deletion, and on a fresh account the login lock: each answers OK, no
// process of the uid is left and, once deleted, nothing of the account in
// the server. A statement goes on in the server after its client is
// killed; a DROP DATABASE waited for it (a day by the server's defaults).
TEST_F(TenantHolds, TheAccountsDeletionAndLoginLockAnswerWhateverItsDatabaseSessionsHold) {
  struct Hold {
    const char* what;
    std::string statements;
    std::string running;
  };
  const Hold holds[] = {
      {"a long computing statement", "SELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK"},
      {"a computing statement in a transaction that holds the row",
       "BEGIN;\nSELECT id FROM t FOR UPDATE;\nSELECT BENCHMARK(1000000000000, SHA2(id, 512)) FROM t;\n",
       "SELECT BENCHMARK"},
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

      if (deletion) {
        const auto deleted = delete_account(name);
        EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
        EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
        expect_nothing_left_in_the_server(name);
      } else {
        const auto locked = lock_logins(name);
        EXPECT_TRUE(locked.has_ok()) << locked.DebugString();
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

// The tenant stops and kills, in a loop, every process it can signal while
// its home is restored: the tar that unpacks the home works as the agent's
// own worker, out of the tenant's reach, so the restore answers OK with the
// backup's home, handed over to the account; the deletion then ends the
// loop and answers.
TEST_F(TenantHolds, ARestoreCompletesWhileTheTenantStopsAndKillsEverythingItCan) {
  const std::string name = "stopper";
  const std::string home = "/home/" + name;
  const std::string id = "6c1f0a52-3d4e-4f60-9a7b-8c9d0e1f2a3b";
  for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
    ASSERT_EQ(sh(std::string("mkdir -p ") + dir + " && chmod 0700 " + dir), 0);
  }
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
