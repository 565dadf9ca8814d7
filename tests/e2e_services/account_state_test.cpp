// GetAccountSuspensionState and RepairAccountHomeGroups through the real
// binary, inside the sandbox: real useradd, usermod, passwd, chpasswd,
// crontab and chgrp, nginx -t on the sites the Sites service writes, and the
// recording stand-ins for systemctl and the quota tools. Results are checked
// the way a user of the host sees them: stat, passwd -S, the shadow file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using Stub = v1::AccountsService::Stub;
constexpr std::uint32_t kWwwData = 33;

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class AccountState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::AccountsService::NewStub(daemon_.channel);
  }

  void create(const std::string& name) { create_account(*stub_, name); }
  v1::GetAccountSuspensionStateResponse state(const std::string& name) {
    grpc::ClientContext ctx;
    v1::GetAccountSuspensionStateRequest req;
    req.set_username(name);
    v1::GetAccountSuspensionStateResponse reply;
    EXPECT_TRUE(stub_->GetAccountSuspensionState(&ctx, req, &reply).ok());
    EXPECT_NE(reply.result_case(), reply.RESULT_NOT_SET);
    return reply;
  }
  v1::RepairAccountHomeGroupsResponse repair(bool report_only) {
    grpc::ClientContext ctx;
    v1::RepairAccountHomeGroupsRequest req;
    req.set_report_only(report_only);
    v1::RepairAccountHomeGroupsResponse reply;
    EXPECT_TRUE(stub_->RepairAccountHomeGroups(&ctx, req, &reply).ok());
    EXPECT_NE(reply.result_case(), reply.RESULT_NOT_SET);
    return reply;
  }
  // The uid of a user, as text.
  static std::string uid_of(const std::string& name) { return trimmed(capture("id -u " + name).out); }
  // A file-transfer login made as the login areas make them: the account's
  // uid, homed at the jail root.
  static void add_login(const std::string& account, const std::string& login, const char* base) {
    const std::string uid = uid_of(account);
    ASSERT_EQ(sh("useradd --non-unique --uid " + uid + " --gid " + uid + " --no-create-home " +
                 "--home-dir " + base + "/" + account + " --shell /usr/sbin/nologin " + login),
              0);
  }

  Daemon daemon_;
  std::unique_ptr<Stub> stub_;
};

// The password state through the real passwd -S, with the crontab, the
// logins and the sites the other areas keep.
TEST_F(AccountState, ReportsWhatTheOtherAreasAndThePasswordToolSay) {
  create("stater");
  auto fresh = state("stater");
  ASSERT_TRUE(fresh.has_ok()) << fresh.DebugString();
  // useradd stores "!": locked, and no password at all.
  EXPECT_TRUE(fresh.ok().password_locked());
  EXPECT_EQ(fresh.ok().stored_password(), 2);
  EXPECT_EQ(fresh.ok().logins_size(), 0);
  EXPECT_EQ(fresh.ok().cron_entries(), 0u);

  // A password of its own (P), then suspended (L), then without one (NP).
  ASSERT_EQ(sh("echo 'stater:Secret-1' | chpasswd"), 0);
  auto usable = state("stater");
  EXPECT_FALSE(usable.ok().password_locked());
  EXPECT_EQ(usable.ok().stored_password(), 4);
  ASSERT_EQ(sh("usermod --lock stater"), 0);
  auto locked = state("stater");
  EXPECT_TRUE(locked.ok().password_locked());
  EXPECT_EQ(locked.ok().stored_password(), 3);
  ASSERT_EQ(sh("passwd -d stater >/dev/null"), 0);
  auto none = state("stater");
  EXPECT_FALSE(none.ok().password_locked());
  EXPECT_EQ(none.ok().stored_password(), 1);

  // Two logins, one locked (LK after usermod --lock on a login without a
  // password), and an entry of the same uid homed elsewhere.
  add_login("stater", "stater_up", "/var/lib/qorin-ftps");
  add_login("stater", "stater_web", "/var/lib/qorin-sftp");
  ASSERT_EQ(sh("echo 'stater_web:Secret-2' | chpasswd"), 0);
  ASSERT_EQ(sh("usermod --lock stater_up"), 0);
  ASSERT_EQ(sh("useradd --non-unique --uid " + uid_of("stater") + " --no-create-home --home-dir "
               "/srv/elsewhere stater_odd"),
            0);
  // A crontab with two lines of the account's own, then two entries of the
  // Cron service, both suspended by it.
  ASSERT_EQ(sh("printf 'MAILTO=\"\"\\n* * * * * true\\n' | crontab -u stater -"), 0);
  auto cron = v1::CronService::NewStub(daemon_.channel);
  for (const char* command : {"true", "date"}) {
    grpc::ClientContext ctx;
    v1::CreateCronEntryRequest req;
    req.set_account_username("stater");
    auto* schedule = req.mutable_schedule();
    schedule->set_minute("*");
    schedule->set_hour("*");
    schedule->set_day_of_month("*");
    schedule->set_month("*");
    schedule->set_day_of_week("*");
    req.set_command(command);
    v1::CreateCronEntryResponse reply;
    ASSERT_TRUE(cron->CreateCronEntry(&ctx, req, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  {
    grpc::ClientContext ctx;
    v1::SetAccountCronSuspendedRequest req;
    req.set_account_username("stater");
    req.set_suspended(true);
    v1::SetAccountCronSuspendedResponse reply;
    ASSERT_TRUE(cron->SetAccountCronSuspended(&ctx, req, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }

  auto full = state("stater");
  ASSERT_TRUE(full.has_ok()) << full.DebugString();
  ASSERT_EQ(full.ok().logins_size(), 2);
  EXPECT_EQ(full.ok().logins(0).user_name(), "stater_up");
  EXPECT_TRUE(full.ok().logins(0).locked());
  EXPECT_EQ(full.ok().logins(0).protocol(), 2);
  EXPECT_EQ(full.ok().logins(1).user_name(), "stater_web");
  EXPECT_FALSE(full.ok().logins(1).locked());
  EXPECT_EQ(full.ok().logins(1).protocol(), 1);
  EXPECT_EQ(full.ok().unrecognised_entries(), 1u);
  EXPECT_EQ(full.ok().cron_entries(), 2u);
  EXPECT_EQ(full.ok().cron_suspended_entries(), 2u);
  EXPECT_EQ(full.ok().cron_foreign_lines(), 2u);
  // No site directory on this host: listed as nothing.
  EXPECT_EQ(full.ok().sites_size(), 0);
}

TEST_F(AccountState, SitesAreReportedAsTheSitesServiceLeftThem) {
  create("siter");
  fs::create_directories("/etc/qorin/nginx/sites");
  auto sites = v1::SitesService::NewStub(daemon_.channel);
  for (const std::string domain : {"a.siter.example", "b.siter.example"}) {
    grpc::ClientContext ctx;
    v1::CreateSiteRequest r;
    r.set_account_username("siter");
    r.set_domain(domain);
    r.set_backend_type(1);
    v1::CreateSiteResponse reply;
    ASSERT_TRUE(sites->CreateSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  {
    grpc::ClientContext ctx;
    v1::DisableSiteRequest r;
    r.set_account_username("siter");
    r.set_domain("b.siter.example");
    r.mutable_site()->set_backend_type(1);
    v1::DisableSiteResponse reply;
    ASSERT_TRUE(sites->DisableSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  auto s = state("siter");
  ASSERT_TRUE(s.has_ok()) << s.DebugString();
  EXPECT_TRUE(s.ok().sites_listed());
  ASSERT_EQ(s.ok().sites_size(), 2);
  std::map<std::string, bool> suspended;
  for (const auto& site : s.ok().sites()) suspended[site.domain()] = site.suspended();
  EXPECT_EQ(suspended, (std::map<std::string, bool>{{"a.siter.example", false},
                                                    {"b.siter.example", true}}));
}

// Root, system users, a home with a trailing slash and a login: NotFound,
// and neither passwd nor shadow changes.
TEST_F(AccountState, NonHostingNamesAreNotFound) {
  create("owner");
  add_login("owner", "owner_web", "/var/lib/qorin-sftp");
  ASSERT_EQ(sh("useradd --system --uid 999 --home-dir /home/syslogd --create-home syslogd"), 0);
  ASSERT_EQ(sh("useradd --home-dir /home/slashed/ --no-create-home slashed"), 0);
  const std::string passwd = read_file("/etc/passwd");
  const std::string shadow = read_file("/etc/shadow");
  for (const std::string name : {"root", "daemon", "nobody", "syslogd", "slashed", "owner_web"}) {
    auto reply = state(name);
    ASSERT_TRUE(reply.has_error()) << name;
    EXPECT_EQ(reply.error().code(), 3) << name;
    EXPECT_EQ(reply.error().message(), "account '" + name + "' was not found");
  }
  EXPECT_EQ(read_file("/etc/passwd"), passwd);
  EXPECT_EQ(read_file("/etc/shadow"), shadow);
}

TEST_F(AccountState, RepairChangesOnlyTheGroupOfHomesItRecognises) {
  create("drifted");
  create("correct");
  // Drifted: the account's own group, as an old installation left it.
  ASSERT_EQ(sh("chgrp drifted /home/drifted"), 0);
  // A home that is a link to a directory on the same file system.
  ASSERT_EQ(sh("useradd --no-create-home --home-dir /home/linked linked && mkdir /home/real && "
               "chown linked /home/real && ln -s /home/real /home/linked"),
            0);
  // A home owned by root.
  ASSERT_EQ(sh("useradd --create-home --home-dir /home/rootown rootown && chown root /home/rootown"),
            0);
  const std::string linked_target_group = std::to_string(lstat_of("/home/real").st_gid);

  // Report only: planned, nothing changed.
  const struct stat before = lstat_of("/home/drifted");
  auto plan = repair(true);
  ASSERT_TRUE(plan.has_ok()) << plan.DebugString();
  EXPECT_EQ(plan.ok().repaired_size(), 0);
  std::vector<std::string> planned;
  for (const auto& h : plan.ok().planned()) planned.push_back(h.account() + " " + h.home());
  EXPECT_NE(std::find(planned.begin(), planned.end(), "drifted /home/drifted"), planned.end());
  EXPECT_EQ(std::find(planned.begin(), planned.end(), "correct /home/correct"), planned.end());
  const struct stat after_plan = lstat_of("/home/drifted");
  EXPECT_EQ(after_plan.st_gid, before.st_gid);
  EXPECT_EQ(after_plan.st_uid, before.st_uid);
  EXPECT_EQ(after_plan.st_mode, before.st_mode);
  EXPECT_EQ(after_plan.st_ctim.tv_nsec, before.st_ctim.tv_nsec);

  auto run = repair(false);
  ASSERT_TRUE(run.has_ok()) << run.DebugString();
  std::vector<std::string> repaired;
  for (const auto& h : run.ok().repaired()) repaired.push_back(h.account());
  EXPECT_NE(std::find(repaired.begin(), repaired.end(), "drifted"), repaired.end());
  EXPECT_GE(run.ok().already_correct(), 1u);  // correct
  std::map<std::string, int> refusals;
  for (const auto& h : run.ok().refused()) refusals[h.account()] = h.refusal();
  EXPECT_EQ(refusals["linked"], 3);   // a symlink
  EXPECT_EQ(refusals["rootown"], 6);  // another owner
  EXPECT_EQ(refusals["daemon"], 1);   // homed elsewhere
  const struct stat after = lstat_of("/home/drifted");
  EXPECT_EQ(after.st_gid, kWwwData);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(std::to_string(lstat_of("/home/real").st_gid), linked_target_group);
  EXPECT_NE(lstat_of("/home/rootown").st_gid, kWwwData);

  // A second run finds it correct.
  auto again = repair(false);
  for (const auto& h : again.ok().repaired()) EXPECT_NE(h.account(), "drifted");
}

}  // namespace
}  // namespace qorin::e2e
