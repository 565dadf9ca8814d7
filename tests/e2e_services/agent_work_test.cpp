// The agent's own long work for an account (a backup's archiver, a
// restore's unpack as the worker, a restore's load, walks of the home)
// against the account's deletion and the locking of its logins, with the
// real daemon and a private MariaDB server in the sandbox: each answers OK
// within its bound, ends that work, and leaves nothing of a deleted account.
// The tools are slowed by stand-ins in front of the real ones, switched on
// by a file, so that a small fixture keeps the work running for longer than
// the deletion may take.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "support/eventually.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace v1 = agent::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::root_sql;

// Each stand-in says it started by creating its .running file, then sleeps
// far longer than a deletion may take when its .slow file exists.
constexpr const char* kSwitches = "/run/qorin-test-slow";

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// The archiver: slowed for a backup's --create when "create.slow" exists, and
// for the worker's unpack (any uid but root's) when "extract.slow" does.
void install_slow_tar() {
  if (fs::exists("/usr/bin/tar.real")) return;
  fs::rename("/usr/bin/tar", "/usr/bin/tar.real");
  write_script("/usr/bin/tar", std::string("#!/bin/sh\nd=") + kSwitches + R"sh(
case " $* " in
  *" --create "*) if [ -e $d/create.slow ]; then : > $d/create.running; sleep 600; fi ;;
esac
if [ "$(id -u)" != 0 ] && [ -e $d/extract.slow ]; then : > $d/extract.running; sleep 600; fi
exec /usr/bin/tar.real "$@"
)sh");
}

// The database client: a restore's load (the only run with the largest
// packet) goes on sleeping in the server, in the database it loaded, when
// "load.slow" exists.
void install_slow_load() {
  if (fs::exists("/usr/bin/mysql.real")) return;
  const std::string real = fs::canonical("/usr/bin/mysql");
  fs::rename("/usr/bin/mysql", "/usr/bin/mysql.real");
  write_script("/usr/bin/mysql", std::string("#!/bin/sh\nd=") + kSwitches + "\nreal=" + real + R"sh(
case " $* " in
  *" --max-allowed-packet=1073741824 "*)
    if [ -e $d/load.slow ]; then
      : > $d/load.running
      { cat; echo 'SELECT SLEEP(600);'; } | "$real" "$@"
      exit $?
    fi ;;
esac
exec "$real" "$@"
)sh");
}

std::unique_ptr<grpc::ClientContext> within(std::chrono::seconds bound) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + bound);
  return ctx;
}

class AgentWork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    install_slow_tar();
    install_slow_load();
    ASSERT_FALSE(HasFailure());
    fs::create_directories(kSwitches);
    // The worker's unpack says it started here too.
    ::chmod(kSwitches, 01777);
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_.emplace(std::move(*started));
    for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
      fs::create_directories(dir);
      ::chmod(dir, 0700);
    }
    accounts_ = v1::AccountsService::NewStub(daemon_.channel);
    db_ = v1::DbService::NewStub(daemon_.channel);
    logins_ = v1::SftpService::NewStub(daemon_.channel);
    backup_ = v1::BackupService::NewStub(daemon_.channel);
  }
  void TearDown() override {
    fs::remove_all(kSwitches);
    fs::remove("/run/qorin-standins/quotaon.hook");
  }

  // A fresh account with a file in its home and a database NAME_shop of
  // one row.
  void furnish(const std::string& name) {
    create_account(*accounts_, name);
    ASSERT_EQ(sh("echo before > /home/" + name + "/index.html && chown " + name + ": /home/" + name +
                 "/index.html"),
              0);
    auto ctx = within(60s);
    v1::CreateDatabaseRequest r;
    r.set_account_username(name);
    r.set_database_name("shop");
    r.set_db_username("app");
    r.set_password("Pw-one-1");
    v1::CreateDatabaseResponse reply;
    ASSERT_TRUE(db_->CreateDatabase(ctx.get(), r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    root_sql("CREATE TABLE " + name + "_shop.t (id INT PRIMARY KEY);\nINSERT INTO " + name + "_shop.t VALUES (1);");
  }

  // A local backup: its checksum, or empty when it did not answer OK.
  std::string back_up(const std::string& name, const std::string& id) {
    auto ctx = within(300s);
    v1::CreateBackupRequest r;
    r.set_account_username(name);
    r.set_backup_id(id);
    r.mutable_destination()->set_kind(1);
    auto reader = backup_->CreateBackup(ctx.get(), r);
    v1::CreateBackupResponse item, last;
    while (reader->Read(&item)) last = item;
    const auto status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return last.has_ok() ? last.ok().artifact_sha256() : "";
  }

  // A restore of the whole backup, its databases included: whether it
  // answered OK.
  bool restore(const std::string& name, const std::string& id, const std::string& sha) {
    auto ctx = within(300s);
    v1::RestoreBackupRequest r;
    r.set_account_username(name);
    r.set_backup_id(id);
    r.mutable_destination()->set_kind(1);
    r.set_expected_sha256(sha);
    r.add_allowed_databases(name + "_shop");
    auto reader = backup_->RestoreBackup(ctx.get(), r);
    v1::RestoreBackupResponse item, last;
    while (reader->Read(&item)) last = item;
    const auto status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return last.has_ok();
  }

  // The precedence call under test, within the bound it must answer in.
  void end_by(bool deletion, const std::string& name) {
    const auto started = std::chrono::steady_clock::now();
    if (deletion) {
      auto ctx = within(30s);
      v1::DeleteAccountRequest r;
      r.set_username(name);
      v1::DeleteAccountResponse reply;
      const auto status = accounts_->DeleteAccount(ctx.get(), r, &reply);
      ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    } else {
      auto ctx = within(30s);
      v1::SetAccountLoginsLockedRequest r;
      r.set_account_username(name);
      r.set_locked(true);
      v1::SetAccountLoginsLockedResponse reply;
      const auto status = logins_->SetAccountLoginsLocked(ctx.get(), r, &reply);
      ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }

  void expect_nothing_left(const std::string& name, std::uint32_t uid) {
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    EXPECT_FALSE(fs::exists("/home/" + name));
    EXPECT_EQ(processes_of(uid), 0);
    EXPECT_EQ(root_sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '" + name + "\\_%'"),
              "0\n");
    EXPECT_EQ(root_sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE '" + name + "\\_%'"), "0\n");
    // The agent's own programs for it are gone too.
    EXPECT_TRUE(test::eventually([] { return trimmed(capture("pgrep -c -f 'slee[p] 600'").out) == "0"; }, 30s, 50ms));
  }

  // No scratch of the backup `id` is left: the ended work's own clean-up
  // (or the deletion's) has removed it, the dumps of its databases with it.
  static bool scratch_gone(const std::string& id) {
    return test::eventually([&] { return !fs::exists("/var/lib/qorin-scratch/backup/" + id); }, 20s, 20ms);
  }

  static bool started(const std::string& what) {
    return test::eventually([&] { return fs::exists(std::string(kSwitches) + "/" + what + ".running"); }, 120s,
                            20ms);
  }

  std::optional<test::PrivateService> server_;
  Daemon daemon_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
  std::unique_ptr<v1::SftpService::Stub> logins_;
  std::unique_ptr<v1::BackupService::Stub> backup_;
};

// Each kind of the agent's long work, running for the account, then its
// deletion, and on a fresh account the login lock: each answers OK within
// 30 s, the work answers an error, and a deleted account leaves nothing.
TEST_F(AgentWork, DeletionAndLoginLockEndTheAgentsOwnWorkForTheAccount) {
  struct Row {
    const char* what;
    const char* slow;  // the switch that slows the work, and names its .running
    bool restores;     // a restore of a backup made first, or a backup
  };
  const Row rows[] = {
      {"a backup whose archiver runs on", "create", false},
      {"a restore whose unpack runs on", "extract", true},
      {"a restore whose load runs on", "load", true},
  };
  char next = 'a';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const bool deletion : {true, false}) {
      SCOPED_TRACE(deletion ? "deletion" : "login lock");
      const std::string name = std::string("worker") + next++;
      const std::string id = "5a0c6d4e-3f51-4c1b-9a43-0d6e2b7f8c1" + std::to_string(next - 'a');
      furnish(name);
      ASSERT_FALSE(HasFailure());
      const std::uint32_t uid = uid_of(name);
      std::string sha;
      if (row.restores) {
        sha = back_up(name, id);
        ASSERT_FALSE(sha.empty());
        ASSERT_EQ(sh("echo after > /home/" + name + "/index.html"), 0);
      }
      std::ofstream(std::string(kSwitches) + "/" + row.slow + ".slow").close();
      std::optional<bool> answered_ok;
      std::thread work([&] {
        answered_ok = row.restores ? restore(name, id, sha) : !back_up(name, id).empty();
      });
      ASSERT_TRUE(started(row.slow));

      end_by(deletion, name);
      work.join();
      fs::remove(std::string(kSwitches) + "/" + row.slow + ".slow");
      fs::remove(std::string(kSwitches) + "/" + row.slow + ".running");
      ASSERT_TRUE(answered_ok.has_value());
      EXPECT_FALSE(*answered_ok) << "the ended work answered OK";
      if (deletion) {
        expect_nothing_left(name, uid);
        EXPECT_TRUE(scratch_gone(id));
        continue;
      }
      // The backup the lock ended leaves no dumps behind either.
      if (!row.restores) {
        EXPECT_TRUE(scratch_gone(id));
      }
      EXPECT_EQ(processes_of(uid), 0);
      // What the unpack was to replace is still there.
      if (row.restores) {
        EXPECT_TRUE(fs::exists("/home/" + name));
      }
      end_by(true, name);
      expect_nothing_left(name, uid);
    }
  }
}

// 64 calls of the account that each run on (a usage reading whose quota
// tool hangs) hold the account's share and queue behind it: the deletion
// and the login lock do not queue behind them.
TEST_F(AgentWork, DeletionAndLoginLockDoNotQueueBehindTheAccountsCalls) {
  for (const bool deletion : {true, false}) {
    SCOPED_TRACE(deletion ? "deletion" : "login lock");
    const std::string name = deletion ? "queuedd" : "queuedl";
    create_account(*accounts_, name);
    ASSERT_FALSE(HasFailure());
    const std::uint32_t uid = uid_of(name);
    write_script("/run/qorin-standins/quotaon.hook", "#!/bin/sh\nsleep 600\n");
    constexpr int kCalls = 64;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      contexts.push_back(within(120s));
      calls.emplace_back([&, ctx = contexts.back().get()] {
        v1::GetAccountUsageRequest r;
        r.set_username(name);
        v1::GetAccountUsageResponse reply;
        (void)accounts_->GetAccountUsage(ctx, r, &reply);
      });
    }
    ASSERT_TRUE(test::eventually(
        [] { return trimmed(capture("pgrep -c -f 'slee[p] 600'").out) == "8"; }, 60s, 20ms));
    end_by(deletion, name);
    if (!deletion) end_by(true, name);
    fs::remove("/run/qorin-standins/quotaon.hook");
    sh("pkill -KILL -f 'slee[p] 600'");
    for (auto& ctx : contexts) ctx->TryCancel();
    for (auto& t : calls) t.join();
    EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
    EXPECT_EQ(processes_of(uid), 0);
  }
}

}  // namespace
}  // namespace qorin::e2e
