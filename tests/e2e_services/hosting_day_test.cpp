// A hosting day on one sandboxed host, through the daemon's socket, with
// every real program the services drive: two accounts; a PHP site served
// over HTTP and HTTPS (a self-signed certificate, then the customer's); a
// database its user logs into; a cron entry the real cron runs; an FTPS and
// an SFTP login that upload; a port allowed and an address banned in nft; a
// backup, changes, a daemon restart, and the restore proved byte for byte;
// suspension and its undoing; the second account deleted without a trace
// while the first one's site goes on serving. And a site of the largest
// worker budget whose every worker holds a database connection at once.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/firewall.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "core/pool_workers.hpp"
#include "e2e_services/hosting_host.hpp"

namespace qorin::e2e::hosting {
namespace {

namespace v1 = agent::v1;

const std::string kOne = "dayone";
const std::string kTwo = "daytwo";
const std::string kSite = "day.test";
const std::string kOtherSite = "two.test";
const std::string kBackupId = "5b0c6f3e-2d1a-4c7b-9e8f-0a1b2c3d4e5f";

v1::SiteSpec php_site(bool certificate) {
  v1::SiteSpec s;
  s.set_backend_type(2);
  s.set_php_version("8.2");
  s.set_has_certificate(certificate);
  return s;
}

v1::BackupDestination local() {
  v1::BackupDestination d;
  d.set_kind(1);
  return d;
}

uid_t uid_of(const std::string& name) {
  const struct passwd* pw = ::getpwnam(name.c_str());
  return pw ? pw->pw_uid : 0;
}

class HostingDay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    const std::string failed = host_.start();
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(agent_.start()) << agent_.process->output();
    stubs();
  }
  void stubs() {
    accounts_ = v1::AccountsService::NewStub(agent_.channel);
    sites_ = v1::SitesService::NewStub(agent_.channel);
    ssl_ = v1::SslService::NewStub(agent_.channel);
    db_ = v1::DbService::NewStub(agent_.channel);
    cron_ = v1::CronService::NewStub(agent_.channel);
    ftps_ = v1::FtpsService::NewStub(agent_.channel);
    sftp_ = v1::SftpService::NewStub(agent_.channel);
    firewall_ = v1::FirewallService::NewStub(agent_.channel);
    backup_ = v1::BackupService::NewStub(agent_.channel);
  }

  void create_account(const std::string& name) {
    v1::CreateAccountRequest r;
    r.set_username(name);
    auto reply = call(*accounts_, &v1::AccountsService::Stub::CreateAccount, r);
    ASSERT_OK(reply);
    EXPECT_EQ(reply.ok().home(), "/home/" + name);
  }
  void create_site(const std::string& account, const std::string& domain, std::uint32_t workers = 2) {
    v1::CreateSiteRequest r;
    r.set_account_username(account);
    r.set_domain(domain);
    r.set_backend_type(2);
    r.set_php_version("8.2");
    r.set_max_children(workers);
    auto reply = call(*sites_, &v1::SitesService::Stub::CreateSite, r);
    ASSERT_OK(reply);
    EXPECT_EQ(reply.ok().document_root(), "/home/" + account + "/sites/" + domain);
  }
  template <class Req>
  Req site_request(const std::string& account, const std::string& domain, bool certificate) {
    Req r;
    r.set_account_username(account);
    r.set_domain(domain);
    *r.mutable_site() = php_site(certificate);
    return r;
  }
  void create_database(const std::string& account, const std::string& name, const std::string& password) {
    v1::CreateDatabaseRequest r;
    r.set_account_username(account);
    r.set_database_name(name);
    r.set_db_username(name);
    r.set_password(password);
    auto reply = call(*db_, &v1::DbService::Stub::CreateDatabase, r);
    ASSERT_OK(reply);
    EXPECT_EQ(reply.ok().database_name(), account + "_" + name);
    EXPECT_EQ(reply.ok().db_username(), account + "_" + name);
  }
  std::string create_cron(const std::string& account, const std::string& command) {
    v1::CreateCronEntryRequest r;
    r.set_account_username(account);
    auto* s = r.mutable_schedule();
    s->set_minute("*");
    s->set_hour("*");
    s->set_day_of_month("*");
    s->set_month("*");
    s->set_day_of_week("*");
    r.set_command(command);
    auto reply = call(*cron_, &v1::CronService::Stub::CreateCronEntry, r);
    EXPECT_OK(reply);
    return reply.ok().entry_id();
  }
  void create_logins(const std::string& account) {
    v1::CreateFtpsUserRequest f;
    f.set_account_username(account);
    f.set_ftps_username("ftp");
    f.set_password("Ftp-Pass-1");
    auto ftps_reply = call(*ftps_, &v1::FtpsService::Stub::CreateFtpsUser, f);
    ASSERT_OK(ftps_reply);
    EXPECT_EQ(ftps_reply.ok().user_name(), account + "_ftp");
    v1::CreateSftpUserRequest s;
    s.set_account_username(account);
    s.set_sftp_username("web");
    s.set_password("Sftp-Pass-1");
    auto sftp_reply = call(*sftp_, &v1::SftpService::Stub::CreateSftpUser, s);
    ASSERT_OK(sftp_reply);
    EXPECT_EQ(sftp_reply.ok().user_name(), account + "_web");
  }
  // An upload through each login, landing in the home as the account.
  void upload_through_both(const std::string& account, const std::string& tag) {
    const std::string src = kWork + "/" + tag + ".txt";
    jails::put(src, tag + " over ftps\n");
    EXPECT_EQ(ftps("-T " + src + " ftp://" + account + "_ftp:" + ftp_password_ + "@127.0.0.1/home/" +
                   tag + "-ftps.txt"),
              0)
        << read_file(kWork + "/ftps.out");
    jails::put(src, tag + " over sftp\n");
    EXPECT_EQ(sftp(account + "_web", "Sftp-Pass-1", "put " + src + " /home/" + tag + "-sftp.txt\n"), 0)
        << read_file(kWork + "/sftp.out");
    for (const char* how : {"ftps", "sftp"}) {
      const std::string path = "/home/" + account + "/" + tag + "-" + how + ".txt";
      EXPECT_EQ(read_file(path), tag + " over " + how + "\n") << path;
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, uid_of(account)) << path;
    }
  }
  bool logins_work(const std::string& account) {
    return ftps("--list-only ftp://" + account + "_ftp:" + ftp_password_ + "@127.0.0.1/") == 0 &&
           sftp(account + "_web", "Sftp-Pass-1", "ls /\n") == 0;
  }
  bool no_login_works(const std::string& account) {
    return ftps("--list-only ftp://" + account + "_ftp:" + ftp_password_ + "@127.0.0.1/") != 0 &&
           sftp(account + "_web", "Sftp-Pass-1", "ls /\n") != 0;
  }
  std::string nft_listing() { return run("nft list ruleset"); }

  Host host_;
  Agent agent_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
  std::unique_ptr<v1::DbService::Stub> db_;
  std::unique_ptr<v1::CronService::Stub> cron_;
  std::unique_ptr<v1::FtpsService::Stub> ftps_;
  // The FTPS logins' password; changed once while the logins are locked.
  std::string ftp_password_ = "Ftp-Pass-1";
  std::unique_ptr<v1::SftpService::Stub> sftp_;
  std::unique_ptr<v1::FirewallService::Stub> firewall_;
  std::unique_ptr<v1::BackupService::Stub> backup_;
};

TEST_F(HostingDay, FromTwoNewAccountsToOneDeletedAndARestoredHome) {
  using Accounts = v1::AccountsService::Stub;
  using Sites = v1::SitesService::Stub;
  using Cron = v1::CronService::Stub;
  using Sftp = v1::SftpService::Stub;

  // Morning: two accounts, a PHP site each.
  create_account(kOne);
  create_account(kTwo);
  create_site(kOne, kSite);
  create_site(kTwo, kOtherSite);
  const std::string root = "/home/" + kOne + "/sites/" + kSite;
  put_as(kOne, root + "/index.html", "static page of day one\n");
  put_as(kOne, root + "/hello.php", "<?php echo 'php as ', posix_getpwuid(posix_geteuid())['name'], \"\\n\";\n");
  put_as(kTwo, "/home/" + kTwo + "/sites/" + kOtherSite + "/index.html", "day two\n");
  ASSERT_TRUE(eventually([&] { return http(kSite, "/index.html") == "static page of day one\n"; }))
      << http(kSite, "/index.html") << host_.nginx->output();
  EXPECT_EQ(http(kSite, "/hello.php"), "php as " + kOne + "\n");
  EXPECT_TRUE(eventually([&] { return http(kOtherSite, "/index.html") == "day two\n"; }));

  // A self-signed certificate, then the customer's own.
  auto self_signed = call(*ssl_, &v1::SslService::Stub::GenerateSelfSigned,
                          site_request<v1::GenerateSelfSignedRequest>(kOne, kSite, false));
  ASSERT_OK(self_signed);
  EXPECT_TRUE(eventually([&] { return https_subject(kSite).find("OU=qorin-self-signed") != std::string::npos; }))
      << https_subject(kSite);
  EXPECT_EQ(https(kSite, "/index.html"), "static page of day one\n");
  EXPECT_EQ(https(kSite, "/hello.php"), "php as " + kOne + "\n");
  ASSERT_EQ(sh("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + kWork +
               "/c.key -out " + kWork + "/c.crt -subj '/CN=" + kSite + "/O=Day One Shop' -days 90 2>/dev/null"),
            0);
  auto install = site_request<v1::InstallCertificateRequest>(kOne, kSite, true);
  install.set_certificate_pem(read_file(kWork + "/c.crt"));
  install.set_private_key_pem(read_file(kWork + "/c.key"));
  ASSERT_OK(call(*ssl_, &v1::SslService::Stub::InstallCertificate, install));
  EXPECT_TRUE(eventually([&] { return https_subject(kSite).find("O=Day One Shop") != std::string::npos; }))
      << https_subject(kSite);
  EXPECT_EQ(https(kSite, "/index.html"), "static page of day one\n");
  EXPECT_EQ(https(kSite, "/hello.php"), "php as " + kOne + "\n");
  // With a certificate, plain HTTP sends the visitor to HTTPS.
  EXPECT_EQ(redirect(kSite, "/index.html"), "301 https://" + kSite + "/index.html");

  // A database its user logs into with the password.
  create_database(kOne, "shop", "Db-Pass-1");
  create_database(kTwo, "blog", "Db-Pass-2");
  ASSERT_EQ(sql_as("dayone_shop", "Db-Pass-1",
                   "CREATE TABLE dayone_shop.orders (id INT PRIMARY KEY, item TEXT); "
                   "INSERT INTO dayone_shop.orders VALUES (1, 'tea'), (2, 'cake');"),
            std::optional<std::string>(""));
  EXPECT_EQ(sql_as("dayone_shop", "Wrong-Pass-1", "SELECT 1"), std::nullopt);
  EXPECT_EQ(sql_as("dayone_shop", "Db-Pass-1", "SELECT 1 FROM daytwo_blog.nothing"), std::nullopt);

  // A cron entry, run once by the real cron at the next minute.
  const std::string entry = create_cron(kOne, "echo \"cron ran as $(id -un)\"");
  create_cron(kTwo, "true");
  {
    auto cron = test::start_cron();
    ASSERT_TRUE(cron) << cron.error();
    const std::string exit_file = "/home/" + kOne + "/.qorin/cron/" + entry + ".exit";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
    while (read_file(exit_file) != "0\n" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Stopped at once, so the home stays as the backup below sees it.
    const std::string output = cron->output();
    cron->stop();
    ASSERT_EQ(read_file(exit_file), "0\n") << output;
    v1::GetCronEntryOutputRequest r;
    r.set_account_username(kOne);
    r.set_entry_id(entry);
    auto ran = call(*cron_, &Cron::GetCronEntryOutput, r);
    ASSERT_OK(ran);
    EXPECT_EQ(ran.ok().output(), "cron ran as " + kOne + "\n");
  }

  // FTPS enabled on the site's own certificate; a login of each kind uploads.
  {
    v1::EnableFtpsRequest r;
    r.set_hostname(kSite);
    r.set_passive_port_min(40000);
    r.set_passive_port_max(40010);
    r.set_max_clients(20);
    auto enabled = call(*ftps_, &v1::FtpsService::Stub::EnableFtps, r);
    ASSERT_OK(enabled) << read_file(kWork + "/vsftpd.log");
    EXPECT_TRUE(enabled.ok().active());
    EXPECT_TRUE(enabled.ok().certificate_present());
  }
  create_logins(kOne);
  create_logins(kTwo);
  upload_through_both(kOne, "morning");

  // A port allowed and an address banned, in the sandbox's own nft.
  {
    v1::AllowPortRequest allow;
    allow.set_port(8080);
    allow.set_protocol(1);
    allow.set_source_cidr("0.0.0.0/0");
    allow.add_ssh_ports(22);
    allow.set_panel_port(8443);
    EXPECT_OK(call(*firewall_, &v1::FirewallService::Stub::AllowPort, allow));
    v1::BanAddressRequest ban;
    ban.set_address("192.0.2.7");
    ban.set_duration_seconds(3600);
    EXPECT_OK(call(*firewall_, &v1::FirewallService::Stub::BanAddress, ban));
    const std::string rules = nft_listing();
    EXPECT_NE(rules.find("tcp dport 8080 accept"), std::string::npos) << rules;
    EXPECT_NE(rules.find("192.0.2.7"), std::string::npos) << rules;
    // Loopback stays open: the services still answer.
    EXPECT_EQ(https(kSite, "/index.html"), "static page of day one\n");
  }

  // A backup of the first account, as it is now.
  const auto before = tree("/home/" + kOne);
  std::string sha;
  {
    v1::CreateBackupRequest r;
    r.set_account_username(kOne);
    r.set_backup_id(kBackupId);
    *r.mutable_destination() = local();
    auto made = stream(*backup_, &v1::BackupService::Stub::CreateBackup, r);
    ASSERT_FALSE(made.empty());
    ASSERT_OK(made.back());
    EXPECT_EQ(made.back().ok().database_count(), 1u);
    sha = made.back().ok().artifact_sha256();
  }

  // The afternoon changes the home and the database.
  put_as(kOne, root + "/index.html", "defaced\n");
  put_as(kOne, "/home/" + kOne + "/new-file.txt", "not in the backup\n");
  ASSERT_EQ(sh("chmod 0600 /home/" + kOne + "/morning-sftp.txt && rm /home/" + kOne + "/morning-ftps.txt"), 0);
  ASSERT_EQ(sql_as("dayone_shop", "Db-Pass-1",
                   "DELETE FROM dayone_shop.orders WHERE id = 1; INSERT INTO dayone_shop.orders VALUES (3, 'jam');"),
            std::optional<std::string>(""));
  ASSERT_NE(tree("/home/" + kOne), before);

  // The daemon restarts: an orderly stop, then start-up's events in order.
  {
    const Exit stopped = agent_.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    ASSERT_TRUE(agent_.start()) << agent_.process->output();
    stubs();
    // The first answer comes after the whole start-up has been logged.
    v1::ListBackupsRequest r;
    r.set_account_username(kOne);
    auto listed = call(*backup_, &v1::BackupService::Stub::ListBackups, r);
    ASSERT_OK(listed);
    ASSERT_EQ(listed.ok().backups_size(), 1);
    EXPECT_EQ(listed.ok().backups(0).artifact_sha256(), sha);
    const std::string log = strip_escapes(agent_.process->output());
    // No restore has run on this host yet, so there is no staging root to
    // reconcile: nothing to refuse, and no error.
    const std::vector<std::string> events = {
        "INFO qorin_agent::server: interrupted restores reconciled and the bulk scratch reaped swaps_completed=0 "
        "swaps_rolled_back=0 swaps_already_done=0 swaps_abandoned=0 refused=0 unmarked_left=0 "
        "rollback_sets_kept=0 scratch_entries_removed=0 databases_reloaded=0 reloads_pending=0\n",
        "INFO qorin_agent::server: the web configuration tree on disk validated and the running server was "
        "reloaded onto it.",
        "INFO qorin_agent::server: this version's php-fpm pool tree on disk validated and its service was "
        "reloaded onto it version=8.2\n",
        "INFO qorin_agent::server: agent listening socket=" + agent_.socket + " distro=debian version=12\n",
    };
    std::size_t at = 0;
    for (const auto& event : events) {
      const auto found = log.find(event, at);
      ASSERT_NE(found, std::string::npos) << "after offset " << at << ": " << event << "\n" << log;
      at = found + event.size();
    }
    EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
  }

  // The restore puts back every byte, mode and owner, and the rows.
  {
    v1::RestoreBackupRequest r;
    r.set_account_username(kOne);
    r.set_backup_id(kBackupId);
    *r.mutable_destination() = local();
    r.set_expected_sha256(sha);
    r.add_allowed_databases("dayone_shop");
    auto items = stream(*backup_, &v1::BackupService::Stub::RestoreBackup, r);
    ASSERT_FALSE(items.empty());
    ASSERT_OK(items.back());
    EXPECT_TRUE(items.back().ok().home_restored());
    EXPECT_EQ(items.back().ok().databases_restored(), 1u);
  }
  EXPECT_EQ(tree("/home/" + kOne), before);
  EXPECT_TRUE(fs::is_empty("/home/.qorin-restore"));
  EXPECT_EQ(sql_as("dayone_shop", "Db-Pass-1", "SELECT id, item FROM dayone_shop.orders ORDER BY id"),
            std::optional<std::string>("1\ttea\n2\tcake\n"));
  EXPECT_TRUE(eventually([&] { return https(kSite, "/index.html") == "static page of day one\n"; }));
  EXPECT_EQ(https(kSite, "/hello.php"), "php as " + kOne + "\n");
  // The logins' jails show the restored home, not the one it replaced.
  upload_through_both(kOne, "evening");

  // Suspended: the site, the cron entries, the logins and the password.
  {
    v1::SuspendAccountRequest a;
    a.set_username(kOne);
    EXPECT_OK(call(*accounts_, &Accounts::SuspendAccount, a));
    EXPECT_OK(call(*sites_, &Sites::DisableSite, site_request<v1::DisableSiteRequest>(kOne, kSite, true)));
    v1::SetAccountCronSuspendedRequest c;
    c.set_account_username(kOne);
    c.set_suspended(true);
    EXPECT_OK(call(*cron_, &Cron::SetAccountCronSuspended, c));
    v1::SetAccountLoginsLockedRequest l;
    l.set_account_username(kOne);
    l.set_locked(true);
    EXPECT_OK(call(*sftp_, &Sftp::SetAccountLoginsLocked, l));
  }
  // A suspended site answers on plain HTTP only, with the refusal.
  EXPECT_TRUE(eventually([&] { return http(kSite, "/index.html") == "This site has been suspended."; }))
      << http(kSite, "/index.html");
  EXPECT_EQ(http(kSite, "/hello.php"), "This site has been suspended.");
  EXPECT_EQ(https(kSite, "/hello.php").find("php as"), std::string::npos);
  EXPECT_TRUE(no_login_works(kOne)) << read_file(kWork + "/ftps.out") << read_file(kWork + "/sftp.out");
  {
    // A new password for a locked login keeps it locked; unlocking lets the
    // new password in (below).
    v1::SetFtpsPasswordRequest p;
    p.set_account_username(kOne);
    p.set_ftps_username("ftp");
    p.set_password("Ftp-Pass-2");
    EXPECT_OK(call(*ftps_, &v1::FtpsService::Stub::SetFtpsPassword, p));
    ftp_password_ = "Ftp-Pass-2";
    EXPECT_TRUE(no_login_works(kOne)) << read_file(kWork + "/ftps.out");
  }
  {
    v1::GetAccountSuspensionStateRequest r;
    r.set_username(kOne);
    auto state = call(*accounts_, &Accounts::GetAccountSuspensionState, r);
    ASSERT_OK(state);
    EXPECT_TRUE(state.ok().password_locked());
    ASSERT_EQ(state.ok().sites_size(), 1);
    EXPECT_EQ(state.ok().sites(0).domain(), kSite);
    EXPECT_TRUE(state.ok().sites(0).suspended());
    EXPECT_EQ(state.ok().cron_entries(), 1u);
    EXPECT_EQ(state.ok().cron_suspended_entries(), 1u);
    ASSERT_EQ(state.ok().logins_size(), 2);
    for (const auto& login : state.ok().logins()) EXPECT_TRUE(login.locked()) << login.user_name();
  }
  // And back.
  {
    v1::UnsuspendAccountRequest a;
    a.set_username(kOne);
    EXPECT_OK(call(*accounts_, &Accounts::UnsuspendAccount, a));
    EXPECT_OK(call(*sites_, &Sites::EnableSite, site_request<v1::EnableSiteRequest>(kOne, kSite, true)));
    v1::SetAccountCronSuspendedRequest c;
    c.set_account_username(kOne);
    c.set_suspended(false);
    EXPECT_OK(call(*cron_, &Cron::SetAccountCronSuspended, c));
    v1::SetAccountLoginsLockedRequest l;
    l.set_account_username(kOne);
    l.set_locked(false);
    EXPECT_OK(call(*sftp_, &Sftp::SetAccountLoginsLocked, l));
  }
  EXPECT_TRUE(eventually([&] { return https(kSite, "/index.html") == "static page of day one\n"; }));
  EXPECT_EQ(https(kSite, "/hello.php"), "php as " + kOne + "\n");
  EXPECT_TRUE(logins_work(kOne)) << read_file(kWork + "/ftps.out") << read_file(kWork + "/sftp.out");
  {
    v1::ListCronEntriesRequest r;
    r.set_account_username(kOne);
    auto listed = call(*cron_, &Cron::ListCronEntries, r);
    ASSERT_OK(listed);
    ASSERT_EQ(listed.ok().entries_size(), 1);
    EXPECT_TRUE(listed.ok().entries(0).enabled());
    EXPECT_FALSE(listed.ok().entries(0).suspended());
  }

  // Night: the second account goes, its site first, as the panel does it.
  const uid_t two = uid_of(kTwo);
  ASSERT_NE(two, 0u);
  {
    v1::DeleteSiteRequest r;
    r.set_account_username(kTwo);
    r.set_domain(kOtherSite);
    r.set_retired_php_version("8.2");
    EXPECT_OK(call(*sites_, &Sites::DeleteSite, r));
    v1::DeleteAccountRequest a;
    a.set_username(kTwo);
    EXPECT_OK(call(*accounts_, &Accounts::DeleteAccount, a));
  }
  EXPECT_EQ(uid_of(kTwo), 0u);
  for (const char* file : {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"}) {
    EXPECT_EQ(read_file(file).find(kTwo), std::string::npos) << file;
  }
  EXPECT_EQ(run("getent group qorin-ftps qorin-sftp").find(kTwo), std::string::npos);
  EXPECT_EQ(run("ps -e -o uid= | grep -cx ' *" + std::to_string(two) + "'"), "0\n");
  for (const std::string& path :
       std::vector<std::string>{"/home/" + kTwo, "/etc/qorin/nginx/sites/" + kOtherSite + ".conf", "/etc/php/8.2/fpm/pool.d/" + kTwo + ".conf",
        "/var/lib/qorin-sftp/" + kTwo, "/var/lib/qorin-ftps/" + kTwo, "/var/spool/cron/crontabs/" + kTwo,
        "/etc/qorin/certificates/" + kOtherSite}) {
    EXPECT_FALSE(jails::lstat_of(path)) << path;
  }
  for (const char* dir : {"/etc/systemd/system", "/etc/qorin", "/etc/php/8.2/fpm/pool.d", "/var/lib",
                          "/var/spool/cron", "/run/qorin-ftps", "/var/backups/qorin"}) {
    EXPECT_EQ(run(std::string("find ") + dir + " -name '*" + kTwo + "*' -o -name '*" + kOtherSite + "*'"), "") << dir;
  }
  EXPECT_EQ(run("grep -c " + kTwo + " /proc/self/mountinfo"), "0\n");
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'daytwo%'"), "");
  EXPECT_EQ(sql("SELECT User FROM mysql.user WHERE User LIKE 'daytwo%'"), "");
  EXPECT_NE(run("crontab -u " + kTwo + " -l").find("unknown"), std::string::npos);
  // Only the site logs stay, for the operator: deleting an account leaves
  // them alone.
  EXPECT_EQ(run("find /var/log/qorin -name '*" + kTwo + "*'"), "/var/log/qorin/sites/" + kTwo + "\n");
  EXPECT_NE(http(kOtherSite, "/index.html"), "day two\n");

  // The first account goes on serving and logging in.
  EXPECT_EQ(https(kSite, "/index.html"), "static page of day one\n");
  EXPECT_EQ(https(kSite, "/hello.php"), "php as " + kOne + "\n");
  EXPECT_EQ(redirect(kSite, "/"), "301 https://" + kSite + "/");
  EXPECT_TRUE(logins_work(kOne));
  EXPECT_EQ(sql_as("dayone_shop", "Db-Pass-1", "SELECT COUNT(*) FROM dayone_shop.orders"),
            std::optional<std::string>("2\n"));
  EXPECT_EQ(run("nginx -t 2>&1 | tail -1"), "nginx: configuration file /etc/nginx/nginx.conf test is successful\n");
}


// How many sessions the database server holds for `user`.
int sessions_of(const std::string& user) {
  return std::atoi(sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user = '" + user + "'").c_str());
}

// A page that logs in as the site's database user and keeps its connection
// until the file `release` appears beside it (at most about a minute), so
// every worker holds one at the same moment whatever pace php-fpm forks
// them at; then prints "held", or "refused" with the server's error.
const std::string kHoldingPage = R"php(<?php
mysqli_report(MYSQLI_REPORT_ERROR | MYSQLI_REPORT_STRICT);
try {
  $db = new mysqli('localhost', 'busy_shop', 'Db-Pass-1', 'busy_shop');
  for ($i = 0; $i < 300 && !file_exists(__DIR__ . '/release'); ++$i) $db->query('SELECT SLEEP(0.2)');
  echo file_exists(__DIR__ . '/release') ? "held\n" : "never released\n";
} catch (mysqli_sql_exception $e) {
  echo 'refused ', $e->getCode(), ' ', $e->getMessage(), "\n";
}
)php";

// A busy honest site: as many requests at once as the largest worker budget
// allows, each holding a connection of the site's database user, while
// another user of the account holds as many sessions of its own. None is
// refused: the account's connection budget gives each user at least a full
// pool's worth.
TEST_F(HostingDay, AFullWorkerBudgetOfRequestsEachHoldingAConnectionIsServed) {
  const std::string account = "busy";
  const std::string site = "busy.test";
  const int workers = static_cast<int>(core::kMaxPoolWorkers);
  create_account(account);
  create_site(account, site, core::kMaxPoolWorkers);
  create_database(account, "shop", "Db-Pass-1");
  create_database(account, "blog", "Db-Pass-2");
  ASSERT_FALSE(HasFailure());
  const std::string root = "/home/" + account + "/sites/" + site;
  put_as(account, root + "/hold.php", kHoldingPage);
  // The site is served once nginx and php-fpm have both reloaded onto it.
  put_as(account, root + "/ready.php", "<?php echo 'ready';\n");
  ASSERT_TRUE(eventually([&] { return http(site, "/ready.php") == "ready"; })) << http(site, "/ready.php");

  // The requests, each bounded, in the background; each page's status and
  // body land in files of their own.
  const std::string pages = kWork + "/pages";
  fs::remove_all(pages);
  fs::create_directories(pages);
  ASSERT_EQ(sh("(for i in $(seq " + std::to_string(workers) + "); do curl -s --max-time 90 -o " + pages +
               "/$i.body -w '%{http_code}' -H 'Host: " + site + "' http://127.0.0.1/hold.php > " + pages +
               "/$i.status & done; wait; touch " + pages + "/done) > /dev/null 2>&1 &"),
            0);
  // Meanwhile the other user's sessions, held open (idle) until their
  // connections are killed. Only their connections count here, so they are
  // sessions of the test's own rather than client processes.
  std::vector<test::MariadbSession> blog_sessions;
  for (int i = 0; i < workers; ++i) {
    auto session = test::MariadbSession::open(test::login_as("busy_blog", "Db-Pass-2"));
    if (!session) {
      ADD_FAILURE() << "session " << i << " of busy_blog refused: " << session.error().message;
      continue;
    }
    blog_sessions.push_back(std::move(*session));
  }

  // Every worker and every session of the other user hold a connection at once.
  const bool all_held = test::eventually(
      [&] { return sessions_of("busy_shop") == workers && sessions_of("busy_blog") == workers; },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  EXPECT_TRUE(all_held) << "busy_shop " << sessions_of("busy_shop") << ", busy_blog " << sessions_of("busy_blog");
  write_file(root + "/release", "");
  std::istringstream blog(sql("SELECT id FROM information_schema.processlist WHERE user = 'busy_blog'"));
  for (std::string id; std::getline(blog, id);) (void)test::try_root_sql("KILL " + id);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pages + "/done"); }, std::chrono::seconds(120),
                               std::chrono::milliseconds(100)));
  for (int i = 1; i <= workers; ++i) {
    const std::string page = pages + "/" + std::to_string(i);
    EXPECT_EQ(read_file(page + ".status"), "200") << i;
    EXPECT_EQ(read_file(page + ".body"), "held\n") << i;
  }
  EXPECT_TRUE(test::eventually([&] { return sessions_of("busy_blog") == 0 && sessions_of("busy_shop") == 0; },
                               std::chrono::seconds(60), std::chrono::milliseconds(100)));
}

}  // namespace
}  // namespace qorin::e2e::hosting
