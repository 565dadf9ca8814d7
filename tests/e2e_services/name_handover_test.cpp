// Names passing from one customer to the next, on one sandboxed host with
// the real nginx, vsftpd and the daemon: what a deleted account leaves under
// its name (sites, certificates, logs, backups) stops serving at once, stays
// removable through the API by the old name, and never reaches the next
// account of the name or domain (but a backup that the panel restores to
// it); the certificate FTPS presents survives
// every site call; and no path that writes a site's names lets the host's
// own names or the FTPS name in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/hosting_host.hpp"

namespace qorin::e2e::hosting {
namespace {

namespace v1 = agent::v1;

const std::string kOld = "handold";
const std::string kOther = "handother";
const std::string kSite = "handover.test";
const std::string kBackupId = "6c1d7a4f-3e2b-4d8c-8f90-1b2c3d4e5f60";

v1::SiteSpec static_site(bool certificate, const std::vector<std::string>& aliases = {}) {
  v1::SiteSpec s;
  s.set_backend_type(1);
  s.set_has_certificate(certificate);
  for (const auto& a : aliases) s.add_aliases(a);
  return s;
}

class NameHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    // No test here counts nginx's runs or needs the reload command to refuse.
    host_.nginx_reload = NginxReload::Signal;
    ASSERT_EQ(host_.start(), "");
    ASSERT_TRUE(agent_.start()) << agent_.process->output();
    stubs();
  }
  void stubs() {
    accounts_ = v1::AccountsService::NewStub(agent_.channel);
    sites_ = v1::SitesService::NewStub(agent_.channel);
    ssl_ = v1::SslService::NewStub(agent_.channel);
    ftps_ = v1::FtpsService::NewStub(agent_.channel);
    backup_ = v1::BackupService::NewStub(agent_.channel);
  }

  v1::CreateAccountResponse create_account(const std::string& name) {
    v1::CreateAccountRequest r;
    r.set_username(name);
    return call(*accounts_, &v1::AccountsService::Stub::CreateAccount, r);
  }
  v1::DeleteAccountResponse delete_account(const std::string& name) {
    v1::DeleteAccountRequest r;
    r.set_username(name);
    return call(*accounts_, &v1::AccountsService::Stub::DeleteAccount, r);
  }
  v1::CreateSiteResponse create_site(const std::string& account, const std::string& domain,
                                     const std::vector<std::string>& aliases = {}) {
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(1);
    for (const auto& a : aliases) r.add_aliases(a);
    return call(*sites_, &v1::SitesService::Stub::CreateSite, r);
  }
  v1::DeleteSiteResponse delete_site(const std::string& account, const std::string& domain) {
    v1::DeleteSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    return call(*sites_, &v1::SitesService::Stub::DeleteSite, r);
  }
  template <class Req>
  Req site_request(const std::string& account, const std::string& domain, bool certificate,
                   const std::vector<std::string>& aliases = {}) {
    Req r;
    r.set_account_username(account);
    r.set_domain(domain);
    *r.mutable_site() = static_site(certificate, aliases);
    return r;
  }
  v1::GenerateSelfSignedResponse self_signed(const std::string& account, const std::string& domain) {
    return call(*ssl_, &v1::SslService::Stub::GenerateSelfSigned,
                site_request<v1::GenerateSelfSignedRequest>(account, domain, false));
  }
  v1::RemoveCertificateResponse remove_certificate(const std::string& account,
                                                   const std::string& domain) {
    return call(*ssl_, &v1::SslService::Stub::RemoveCertificate,
                site_request<v1::RemoveCertificateRequest>(account, domain, true));
  }
  v1::ListBackupsResponse list_backups(const std::string& account) {
    v1::ListBackupsRequest r;
    r.set_account_username(account);
    return call(*backup_, &v1::BackupService::Stub::ListBackups, r);
  }
  // The history a new tail of the site's access log sends before it follows.
  std::vector<std::string> log_history(const std::string& account, const std::string& domain) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    v1::TailSiteLogRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_kind(1);
    r.set_history_lines(100);
    auto reader = sites_->TailSiteLog(&ctx, r);
    std::vector<std::string> lines;
    for (v1::TailSiteLogResponse item; reader->Read(&item);) {
      if (!item.has_log_line() || !item.log_line().from_history()) break;
      lines.push_back(item.log_line().line());
    }
    ctx.TryCancel();
    (void)reader->Finish();
    return lines;
  }
  std::string vhost(const std::string& domain) {
    return read_file("/etc/qorin/nginx/sites/" + domain + ".conf");
  }

  Host host_;
  Agent agent_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
  std::unique_ptr<v1::FtpsService::Stub> ftps_;
  std::unique_ptr<v1::BackupService::Stub> backup_;
};

TEST_F(NameHandover, ADeletedAccountsSiteStopsServingAndIsRemovedByItsOldName) {
  ASSERT_OK(create_account(kOld));
  ASSERT_OK(create_site(kOld, kSite));
  put_as(kOld, "/home/" + kOld + "/sites/" + kSite + "/index.html", "old customer\n");
  ASSERT_OK(self_signed(kOld, kSite));
  ASSERT_TRUE(eventually([&] { return https(kSite) == "old customer\n"; })) << https(kSite);
  {
    v1::CreateBackupRequest r;
    r.set_account_username(kOld);
    r.set_backup_id(kBackupId);
    r.mutable_destination()->set_kind(1);
    auto made = stream(*backup_, &v1::BackupService::Stub::CreateBackup, r);
    ASSERT_FALSE(made.empty());
    ASSERT_OK(made.back());
  }

  // DeleteAccount alone: the site keeps its name but serves nothing of the
  // customer's, over either port.
  ASSERT_OK(delete_account(kOld));
  // No certificate of the site is presented for its name any more.
  EXPECT_TRUE(eventually([&] {
    const std::string subject = https_subject(kSite);
    return subject.find("subject: ") == std::string::npos || subject.find("CN=" + kSite) == std::string::npos;
  })) << https_subject(kSite);
  EXPECT_EQ(https(kSite).find("old customer"), std::string::npos);
  EXPECT_EQ(http(kSite).find("old customer"), std::string::npos) << http(kSite);
  EXPECT_NE(vhost(kSite), "") << "the vhost is kept";
  EXPECT_TRUE(std::filesystem::exists("/etc/qorin/certificates/" + kSite + "/fullchain.pem"));

  // The name is not handed on while it holds a site, nor the domain. Its
  // backup alone would not refuse it (it is how the account is brought
  // back), and the refusal does not name it.
  {
    auto refused = create_account(kOld);
    ASSERT_TRUE(refused.has_error()) << refused.DebugString();
    EXPECT_EQ(refused.error().code(), 2);
    EXPECT_NE(refused.error().message().find("site " + kSite), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(refused.error().message().find("backup"), std::string::npos) << refused.error().message();
  }
  ASSERT_OK(create_account(kOther));
  {
    auto taken = create_site(kOther, kSite);
    ASSERT_TRUE(taken.has_error());
    EXPECT_EQ(taken.error().code(), 2) << taken.DebugString();
  }

  // The API removes them by the old name.
  EXPECT_OK(remove_certificate(kOld, kSite));
  EXPECT_FALSE(std::filesystem::exists("/etc/qorin/certificates/" + kSite + "/fullchain.pem"));
  EXPECT_OK(delete_site(kOld, kSite));
  EXPECT_EQ(vhost(kSite), "");
  {
    auto listed = list_backups(kOld);
    ASSERT_OK(listed);
    ASSERT_EQ(listed.ok().backups_size(), 1);
    EXPECT_EQ(listed.ok().backups(0).backup_id(), kBackupId);
    v1::DeleteBackupRequest r;
    r.set_account_username(kOld);
    r.set_backup_id(kBackupId);
    r.mutable_destination()->set_kind(1);
    EXPECT_OK(call(*backup_, &v1::BackupService::Stub::DeleteBackup, r));
    auto after = list_backups(kOld);
    ASSERT_OK(after);
    EXPECT_EQ(after.ok().backups_size(), 0);
  }

  // Then the domain is another's, and the new holder of the name gets none
  // of it: its files at the old place are never served under the domain.
  ASSERT_OK(create_site(kOther, kSite));
  put_as(kOther, "/home/" + kOther + "/sites/" + kSite + "/index.html", "new owner of the domain\n");
  ASSERT_OK(create_account(kOld));
  ASSERT_EQ(sh("install -d -o " + kOld + " -g " + kOld + " /home/" + kOld + "/sites/" + kSite), 0);
  put_as(kOld, "/home/" + kOld + "/sites/" + kSite + "/index.html", "new holder of the name\n");
  EXPECT_TRUE(eventually([&] { return http(kSite) == "new owner of the domain\n"; })) << http(kSite);
}

// An account of many sites is retired in one nginx -t and one reload:
// under the host's configuration lock a reload per site held every other
// change of the host for minutes. Every site still stops serving.
TEST_F(NameHandover, DeletingAnAccountOfThirtySitesReloadsNginxAtMostTwice) {
  const std::string account = "handmany";
  const std::string counter = "/run/qorin-nginx-reloads";
  ASSERT_OK(create_account(account));
  std::vector<std::string> domains;
  for (int i = 0; i < 30; ++i) {
    domains.push_back("many" + std::to_string(i) + ".test");
    ASSERT_OK(create_site(account, domains.back()));
    put_as(account, "/home/" + account + "/sites/" + domains.back() + "/index.html", "many\n");
  }
  ASSERT_TRUE(eventually([&] { return http(domains.back()) == "many\n"; })) << http(domains.back());
  std::filesystem::remove(counter);
  jails::put(jails::kStandins + "/systemctl.hook",
             systemctl_hook("[[ \"$1 $2\" == 'reload nginx' ]] && echo reload >> " + counter + "\n",
                            NginxReload::Signal),
             0755);

  ASSERT_OK(delete_account(account));
  const std::string reloads = read_file(counter);
  EXPECT_LE(std::count(reloads.begin(), reloads.end(), '\n'), 2) << reloads;
  for (const auto& domain : domains) {
    EXPECT_EQ(http(domain).find("many"), std::string::npos) << domain;
    EXPECT_TRUE(vhost(domain).find("server_name " + domain) != std::string::npos) << domain;
  }
  jails::put(jails::kStandins + "/systemctl.hook", systemctl_hook("", NginxReload::Signal), 0755);
  for (const auto& domain : domains) EXPECT_OK(delete_site(account, domain));
}

TEST_F(NameHandover, TheNextHolderOfANameReadsNoneOfThePreviousLogs) {
  // Each test of the file runs on the same sandboxed host: names of its own.
  const std::string kOld = "logold";
  const std::string kSite = "logs.handover.test";
  ASSERT_OK(create_account(kOld));
  ASSERT_OK(create_site(kOld, kSite));
  const std::string log = "/var/log/qorin/sites/" + kOld + "/" + kSite + ".access.log";
  ASSERT_TRUE(eventually([&] {
    (void)http(kSite, "/?token=previous-customer-secret");
    return read_file(log).find("previous-customer-secret") != std::string::npos;
  }));
  ASSERT_OK(delete_site(kOld, kSite));
  ASSERT_OK(delete_account(kOld));

  ASSERT_OK(create_account(kOld));
  ASSERT_OK(create_site(kOld, kSite));
  for (const std::string& line : log_history(kOld, kSite)) {
    EXPECT_EQ(line.find("previous-customer-secret"), std::string::npos) << line;
  }
  EXPECT_EQ(read_file(log).find("previous-customer-secret"), std::string::npos);
  // Kept for the operator.
  std::string kept;
  for (const auto& entry : std::filesystem::directory_iterator("/var/log/qorin/sites-previous")) {
    kept += read_file(entry.path() / (kSite + ".access.log"));
  }
  EXPECT_NE(kept.find("previous-customer-secret"), std::string::npos);
}

TEST_F(NameHandover, TheCertificateFtpsPresentsOutlivesEverySiteCall) {
  const std::string kOld = "ftpold";
  const std::string kOther = "ftpother";
  const std::string kSite = "ftps.handover.test";
  ASSERT_OK(create_account(kOld));
  ASSERT_OK(create_site(kOld, kSite));
  ASSERT_OK(self_signed(kOld, kSite));
  {
    v1::EnableFtpsRequest r;
    r.set_hostname(kSite);
    r.set_passive_port_min(40000);
    r.set_passive_port_max(40010);
    r.set_max_clients(20);
    auto enabled = call(*ftps_, &v1::FtpsService::Stub::EnableFtps, r);
    ASSERT_OK(enabled) << read_file(kWork + "/vsftpd.log");
    v1::CreateFtpsUserRequest u;
    u.set_account_username(kOld);
    u.set_ftps_username("ftp");
    u.set_password("Ftp-Pass-1");
    ASSERT_OK(call(*ftps_, &v1::FtpsService::Stub::CreateFtpsUser, u));
  }
  const std::string listing = "--list-only ftp://" + kOld + "_ftp:Ftp-Pass-1@127.0.0.1/";
  ASSERT_EQ(ftps(listing), 0) << read_file(kWork + "/ftps.out");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before a restart" : "after a restart");
    auto removal = remove_certificate(kOld, kSite);
    ASSERT_TRUE(removal.has_error()) << removal.DebugString();
    EXPECT_EQ(removal.error().code(), 4);
    EXPECT_NE(removal.error().message().find("FTPS"), std::string::npos) << removal.error().message();
    auto deletion = delete_site(kOld, kSite);
    ASSERT_TRUE(deletion.has_error()) << deletion.DebugString();
    EXPECT_EQ(deletion.error().code(), 4);
    EXPECT_NE(vhost(kSite), "");
    auto reloaded = call(*ftps_, &v1::FtpsService::Stub::ReloadFtpsTls, v1::ReloadFtpsTlsRequest());
    ASSERT_OK(reloaded);
    EXPECT_TRUE(reloaded.ok().active());
    EXPECT_TRUE(std::filesystem::exists("/etc/qorin/certificates/" + kSite + "/privkey.pem"));
    EXPECT_TRUE(eventually([&] { return ftps(listing) == 0; })) << read_file(kWork + "/ftps.out");
    if (round == 0) {
      ASSERT_EQ(agent_.stop().status, 0);
      ASSERT_TRUE(agent_.start()) << agent_.process->output();
      stubs();
    }
  }

  // Once FTPS is disabled, the name is a site's like any other.
  ASSERT_OK(call(*ftps_, &v1::FtpsService::Stub::DisableFtps, v1::DisableFtpsRequest()));
  EXPECT_OK(delete_site(kOld, kSite));
  ASSERT_OK(create_account(kOther));
  EXPECT_OK(create_site(kOther, kSite));
}

// Every path that writes a site's names, against the host's own names (here
// one /etc/hosts gives a loopback address) and the name FTPS presents.
TEST_F(NameHandover, NoPathWritesTheHostsNamesOrTheFtpsName) {
  const std::string kOld = "namesold";
  const std::string kSite = "names.handover.test";
  const std::string own = "own-host.test";
  const std::string ftp_name = "ftp-service.test";
  ASSERT_EQ(sh("echo '127.0.1.1 " + own + "' >> /etc/hosts"), 0);
  // What the daemon reads of the FTPS service: the file names its material.
  jails::put("/etc/qorin/vsftpd/vsftpd.conf",
             "rsa_cert_file=/etc/qorin/certificates/" + ftp_name + "/fullchain.pem\n");
  std::filesystem::remove("/etc/qorin/vsftpd/disabled");  // as an enable leaves it
  ASSERT_OK(create_account(kOld));
  ASSERT_OK(create_site(kOld, kSite));
  put_as(kOld, "/home/" + kOld + "/sites/" + kSite + "/index.html", "tenant page\n");
  ASSERT_OK(self_signed(kOld, kSite));
  const std::string before = vhost(kSite);

  using Caller = std::function<v1::AgentError(const std::string& alias)>;
  const std::vector<std::pair<std::string, Caller>> paths = {
      {"CreateSite", [&](const std::string& alias) {
         return create_site(kOld, "second.test", {alias}).error();
       }},
      {"EnableSite", [&](const std::string& alias) {
         return call(*sites_, &v1::SitesService::Stub::EnableSite,
                     site_request<v1::EnableSiteRequest>(kOld, kSite, true, {alias}))
             .error();
       }},
      {"DisableSite", [&](const std::string& alias) {
         return call(*sites_, &v1::SitesService::Stub::DisableSite,
                     site_request<v1::DisableSiteRequest>(kOld, kSite, true, {alias}))
             .error();
       }},
      {"InstallCertificate", [&](const std::string& alias) {
         auto r = site_request<v1::InstallCertificateRequest>(kOld, kSite, true, {alias});
         r.set_certificate_pem(read_file("/etc/qorin/certificates/" + kSite + "/fullchain.pem"));
         r.set_private_key_pem(read_file("/etc/qorin/certificates/" + kSite + "/privkey.pem"));
         return call(*ssl_, &v1::SslService::Stub::InstallCertificate, r).error();
       }},
      {"GenerateSelfSigned", [&](const std::string& alias) {
         return call(*ssl_, &v1::SslService::Stub::GenerateSelfSigned,
                     site_request<v1::GenerateSelfSignedRequest>(kOld, kSite, true, {alias}))
             .error();
       }},
      {"RemoveCertificate", [&](const std::string& alias) {
         return call(*ssl_, &v1::SslService::Stub::RemoveCertificate,
                     site_request<v1::RemoveCertificateRequest>(kOld, kSite, true, {alias}))
             .error();
       }},
  };
  for (const std::string& name : {own, ftp_name}) {
    for (const auto& [method, caller] : paths) {
      SCOPED_TRACE(method + " with the alias " + name);
      const v1::AgentError error = caller(name);
      EXPECT_EQ(error.code(), 1);
      EXPECT_NE(error.message().find("`" + name + "`"), std::string::npos) << error.message();
    }
  }
  EXPECT_EQ(vhost(kSite), before);
  EXPECT_EQ(vhost("second.test"), "");
  EXPECT_EQ(http(own).find("tenant page"), std::string::npos);
  for (const std::string& name : {own, ftp_name}) {
    auto refused = create_site(kOld, name);
    ASSERT_TRUE(refused.has_error()) << name;
    EXPECT_EQ(refused.error().code(), 1) << name;
  }
}

}  // namespace
}  // namespace qorin::e2e::hosting
