// The hosting day's two long changes cut short: the daemon is killed with
// SIGKILL right after the Nth program it (or a program it started) runs
// (before it, for systemctl),
// for every N until the change runs to its end. Each tool is wrapped by a
// script that runs the real one, then kills the daemon by its pid once the
// count is reached; a tool run under an account's uid cannot kill it, and
// that N passes unharmed. After each kill the daemon starts again and every
// area reads consistent: the home is whole old or whole restored, the
// database holds the old rows, the restored ones, or is gone with its
// pre-restore dump kept; no half vhost, nginx -t passes; and the change,
// asked again, completes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/crash_cut.hpp"
#include "ops/backup/rollback_set.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e::hosting {
namespace {

namespace v1 = agent::v1;

// php-fpm8.2 is left alone: its master runs its binary again on reload.
const std::vector<std::string> kWrapped = {"/usr/bin/tar",   "/usr/bin/gzip",   "/usr/bin/mariadb-dump",
                                           "/usr/bin/mysql", "/usr/sbin/nginx", "/usr/bin/openssl",
                                           "/usr/bin/id"};
const std::string kAccount = "crashy";
const std::string kBackupId = "7d3c2b1a-0f9e-4d8c-8b7a-6f5e4d3c2b1a";

class HostingCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    // The service manager counts too, killing before it acts.
    host_.hook_prologue = count_and_kill();
    ASSERT_EQ(host_.start(), "");
    start();
    wrappers_.emplace(kWrapped);
  }
  void TearDown() override { wrappers_.reset(); }
  void start() {
    ASSERT_TRUE(agent_.start()) << agent_.process->output();
    accounts_ = v1::AccountsService::NewStub(agent_.channel);
    sites_ = v1::SitesService::NewStub(agent_.channel);
    db_ = v1::DbService::NewStub(agent_.channel);
    backup_ = v1::BackupService::NewStub(agent_.channel);
  }
  // Arms the kill after the nth program.
  void arm(int n) { CutWrappers::arm(agent_.process->pid(), n); }
  static bool killed() { return CutWrappers::killed(); }
  static int disarm() { return CutWrappers::disarm(); }
  // After a kill: the daemon starts again; the start-up log it wrote, once
  // the reloads it does after its start (a killed restore's dumps) are done.
  std::string restart() {
    agent_.process->wait();
    start();
    // The first answer comes after the whole start-up has been logged.
    v1::ListBackupsRequest r;
    r.set_account_username(kAccount);
    call(*backup_, &v1::BackupService::Stub::ListBackups, r);
    EXPECT_TRUE(test::eventually(
        [] {
          for (const auto& set : ops::backup::find_sets("/var/lib/qorin-scratch")) {
            if (set.ledger && ops::backup::reload_due(*set.ledger)) return false;
          }
          return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    return strip_escapes(agent_.process->output());
  }

  std::vector<v1::RestoreBackupResponse> restore(const std::string& sha) {
    v1::RestoreBackupRequest r;
    r.set_account_username(kAccount);
    r.set_backup_id(kBackupId);
    r.mutable_destination()->set_kind(1);
    r.set_expected_sha256(sha);
    r.add_allowed_databases(kAccount + "_shop");
    grpc::ClientContext ctx;
    auto reader = backup_->RestoreBackup(&ctx, r);
    std::vector<v1::RestoreBackupResponse> items;
    for (v1::RestoreBackupResponse item; reader->Read(&item);) items.push_back(item);
    reader->Finish();
    return items;
  }
  static bool restored(const std::vector<v1::RestoreBackupResponse>& items) {
    return !items.empty() && items.back().has_ok() && items.back().ok().home_restored();
  }
  // The rows, or the client's error when the table is gone.
  static std::string rows() {
    const auto read = test::mysql_batch("SELECT id FROM " + kAccount + "_shop.t ORDER BY id");
    return read.output + read.error;
  }

  Host host_;
  Agent agent_;
  std::optional<CutWrappers> wrappers_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::DbService::Stub> db_;
  std::unique_ptr<v1::BackupService::Stub> backup_;
};

TEST_F(HostingCrash, ARestoreKilledAtEachProgramLeavesWholeStatesAndCompletesWhenAskedAgain) {
  {
    v1::CreateAccountRequest a;
    a.set_username(kAccount);
    ASSERT_OK(call(*accounts_, &v1::AccountsService::Stub::CreateAccount, a));
    v1::CreateDatabaseRequest d;
    d.set_account_username(kAccount);
    d.set_database_name("shop");
    d.set_db_username("shop");
    d.set_password("Db-Pass-1");
    ASSERT_OK(call(*db_, &v1::DbService::Stub::CreateDatabase, d));
  }
  const std::string home = "/home/" + kAccount;
  put_as(kAccount, home + "/index.html", "before\n");
  ASSERT_EQ(sh("mkdir " + home + "/docs && echo doc > " + home + "/docs/a && chown -R " + kAccount + ": " + home +
               "/docs && chmod 0700 " + home + "/docs"),
            0);
  sql("CREATE TABLE crashy_shop.t (id INT); INSERT INTO crashy_shop.t VALUES (1), (2);");
  const auto backed_up = tree(home);
  std::string sha;
  {
    v1::CreateBackupRequest r;
    r.set_account_username(kAccount);
    r.set_backup_id(kBackupId);
    r.mutable_destination()->set_kind(1);
    auto made = stream(*backup_, &v1::BackupService::Stub::CreateBackup, r);
    ASSERT_FALSE(made.empty());
    ASSERT_OK(made.back());
    sha = made.back().ok().artifact_sha256();
  }

  bool finished = false;
  int kills = 0;
  for (int n = 1; !finished && n < 80; ++n) {
    SCOPED_TRACE("killed after program " + std::to_string(n));
    // The afternoon's changes, different each round.
    put_as(kAccount, home + "/index.html", "changed " + std::to_string(n) + "\n");
    put_as(kAccount, home + "/new-" + std::to_string(n), "new\n");
    sql("DELETE FROM crashy_shop.t; INSERT INTO crashy_shop.t VALUES (" + std::to_string(100 + n) + ");");
    const auto changed = tree(home);
    const std::string changed_rows = rows();

    arm(n);
    const auto items = restore(sha);
    const int ran = disarm();
    if (ran < n) {
      // Fewer programs than n: this restore ran to its end unharmed.
      ASSERT_TRUE(restored(items)) << (items.empty() ? "no reply" : items.back().DebugString());
      finished = true;
      std::printf("a restore runs %d programs; killed after each of the first %d that could be\n", ran, n - 1);
    } else if (!killed()) {
      // The nth program ran as the account and could not kill the daemon.
      ASSERT_TRUE(restored(items)) << (items.empty() ? "no reply" : items.back().DebugString())
                                   << agent_.process->output();
    } else {
      ++kills;
      const std::string log = restart();
      EXPECT_EQ(log.find("REJECTED"), std::string::npos) << log;
      // Nothing of the killed restore is left once the daemon serves: no
      // marker, no parked home, no staging tree (the worker's, killed while
      // tar unpacked or before the hand-over, included); what the start
      // took out of the way goes beside serving.
      EXPECT_TRUE(test::eventually(
          [] { return !fs::exists("/home/.qorin-restore") || fs::is_empty("/home/.qorin-restore"); },
          std::chrono::seconds(60), std::chrono::milliseconds(50)))
          << run("ls -laR /home/.qorin-restore") << log;
      const auto now = tree(home);
      EXPECT_TRUE(now == backed_up || now == changed) << run("ls -laR " + home);
      const std::string now_rows = rows();
      if (now_rows != "1\n2\n" && now_rows != changed_rows) {
        // Killed between a DROP and its load: the database is gone and its
        // pre-restore dump is kept for the operator.
        EXPECT_EQ(sql("SHOW DATABASES LIKE 'crashy_shop'"), "") << now_rows;
        EXPECT_EQ(log.find("rollback_sets_kept=0"), std::string::npos) << log;
      }
      // Asked again, the restore completes.
      const auto again = restore(sha);
      ASSERT_TRUE(restored(again)) << (again.empty() ? "no reply" : again.back().DebugString());
    }
    EXPECT_EQ(tree(home), backed_up);
    EXPECT_EQ(rows(), "1\n2\n");
    EXPECT_TRUE(test::eventually([] { return fs::is_empty("/home/.qorin-restore"); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(50)));
  }
  EXPECT_TRUE(finished) << "a restore never ran to its end";
  EXPECT_GT(kills, 0);
  EXPECT_EQ(run("nginx -t 2>&1 | tail -1"), "nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
}

TEST_F(HostingCrash, ASiteCreationKilledAtEachProgramLeavesNoHalfVhost) {
  const std::string account = "builder";
  {
    v1::CreateAccountRequest a;
    a.set_username(account);
    ASSERT_OK(call(*accounts_, &v1::AccountsService::Stub::CreateAccount, a));
  }
  auto create = [&](const std::string& domain) {
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(2);
    r.set_php_version("8.2");
    r.set_max_children(2);
    grpc::ClientContext ctx;
    v1::CreateSiteResponse reply;
    const grpc::Status status = sites_->CreateSite(&ctx, r, &reply);
    return std::make_pair(status, reply);
  };
  bool finished = false;
  int kills = 0;
  for (int n = 1; !finished && n < 40; ++n) {
    const std::string domain = "s" + std::to_string(n) + ".test";
    const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
    SCOPED_TRACE(domain);
    arm(n);
    auto [status, reply] = create(domain);
    const int ran = disarm();
    if (ran < n) {
      ASSERT_TRUE(status.ok());
      ASSERT_OK(reply);
      finished = true;
      std::printf("a site creation runs %d programs; killed after each of the first %d\n", ran, n - 1);
    } else if (!killed()) {
      ASSERT_TRUE(status.ok());
      ASSERT_OK(reply);
    } else {
      ++kills;
      const std::string log = restart();
      // The tree on disk validates at start-up: no half-written vhost.
      EXPECT_NE(log.find("the web configuration tree on disk validated"), std::string::npos) << log;
      EXPECT_EQ(log.find("REJECTED"), std::string::npos) << log;
      EXPECT_EQ(run("nginx -t 2>&1 | tail -1"),
                "nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
      // Whatever is on disk is whole: asked again, the creation completes,
      // or finds the site made.
      auto [again_status, again] = create(domain);
      ASSERT_TRUE(again_status.ok());
      if (again.has_error()) {
        EXPECT_EQ(again.error().code(), 2) << again.DebugString();
        EXPECT_TRUE(fs::exists(vhost));
      } else {
        EXPECT_TRUE(again.has_ok()) << again.DebugString();
      }
    }
    // The site serves, as its account.
    put_as(account, "/home/" + account + "/sites/" + domain + "/index.php",
           "<?php echo posix_getpwuid(posix_geteuid())['name'];");
    EXPECT_TRUE(eventually([&] { return http(domain, "/index.php") == account; })) << http(domain, "/index.php");
  }
  EXPECT_TRUE(finished) << "a site creation never ran to its end";
  EXPECT_GT(kills, 0);
}

// A tenant asks for a vhost nginx refuses (a certificate the domain does not
// have) and the daemon is killed while nginx judges it. The next start puts
// the previous vhost back before nginx checks the tree: nginx accepts it,
// and every account's next change goes through.
TEST_F(HostingCrash, ARefusedVhostCutWhileNginxJudgesItIsUndoneAtTheNextStart) {
  const std::string domain = "refused.test";
  const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
  for (const std::string account : {"refuser", "neighbour"}) {
    v1::CreateAccountRequest a;
    a.set_username(account);
    ASSERT_OK(call(*accounts_, &v1::AccountsService::Stub::CreateAccount, a));
  }
  auto create = [&](const std::string& account, const std::string& name) {
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(name);
    r.set_backend_type(1);
    return call(*sites_, &v1::SitesService::Stub::CreateSite, r);
  };
  ASSERT_OK(create("refuser", domain));
  const std::string before = read_file(vhost);
  auto enable = [&](bool with_certificate) {
    v1::EnableSiteRequest r;
    r.set_account_username("refuser");
    r.set_domain(domain);
    r.mutable_site()->set_backend_type(1);
    r.mutable_site()->set_has_certificate(with_certificate);
    grpc::ClientContext ctx;
    v1::EnableSiteResponse reply;
    const grpc::Status status = sites_->EnableSite(&ctx, r, &reply);
    return std::make_pair(status, reply);
  };
  // nginx -t is the first program the enabling runs.
  arm(1);
  auto [status, reply] = enable(true);
  ASSERT_GE(disarm(), 1);
  ASSERT_TRUE(killed()) << reply.DebugString();
  EXPECT_FALSE(status.ok());

  const std::string log = restart();
  EXPECT_NE(log.find("the vhost nginx last accepted was put back site=" + domain), std::string::npos)
      << log;
  EXPECT_NE(log.find("the web configuration tree on disk validated"), std::string::npos) << log;
  EXPECT_EQ(log.find("REJECTED"), std::string::npos) << log;
  EXPECT_EQ(read_file(vhost), before);
  EXPECT_EQ(run("ls -A /etc/qorin/nginx/sites | grep '^\\.' || true"), "");
  EXPECT_EQ(run("nginx -t 2>&1 | tail -1"),
            "nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
  EXPECT_OK(create("neighbour", "neighbour.test"));
  auto [again_status, again] = enable(false);
  ASSERT_TRUE(again_status.ok());
  EXPECT_OK(again);
}

}  // namespace
}  // namespace qorin::e2e::hosting
