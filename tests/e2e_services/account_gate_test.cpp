// Every method that works for an account, through the real binary's socket,
// named with users that are not hosting accounts: root, a system user, nobody
// (uid 65534, above the hosting range), a user homed in /home but above the
// range too, the web server's user (whose name no account can have) and a
// login whose home lies outside /home. Each is refused with the answer cron
// gives for the same user (the accounts area's own methods with their
// NotFound), before any host work: every program the daemon runs is a
// recording stand-in here, and the trees the daemon writes hold afterwards
// exactly what they held before. Each user owns a directory /home/NAME, so a
// write or a jail that slipped through would show.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/files.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kStandins = "/run/qorin-standins";
const std::string kCalls = kStandins + "/calls.log";
const std::string kBackupId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Every program the daemon runs for a request (systemctl and the quota tools
// are stand-ins in every sandbox already).
const std::vector<std::string> kPrograms = {
    "/usr/sbin/nginx",   "/usr/sbin/php-fpm8.2",  "/usr/bin/openssl",  "/usr/bin/tar",
    "/usr/bin/gzip",     "/usr/bin/mariadb-dump", "/usr/bin/mysql",    "/usr/sbin/vsftpd",
    "/usr/sbin/useradd", "/usr/sbin/userdel",     "/usr/sbin/usermod", "/usr/bin/pkill",
    "/usr/bin/passwd",   "/usr/sbin/chpasswd",    "/usr/bin/chmod",    "/usr/bin/chgrp",
    "/usr/bin/crontab",  "/usr/bin/getent",       "/usr/bin/id",       "/usr/bin/apt-get",
};

// The trees a request for an account may write in, and the password files.
const std::vector<std::string> kTrees = {
    "/home",
    "/srv",
    "/var/backups/qorin",
    "/var/lib/qorin-scratch",
    "/var/lib/qorin-sftp",
    "/var/lib/qorin-ftps",
    "/var/lib/qorin-cron",
    "/etc/qorin",
    "/run/qorin-ftps",
    "/var/spool/cron",
    "/var/log/qorin",
};

// Each entry under the trees with its owner and mode, and the password files' text.
std::set<std::string> host_state() {
  std::set<std::string> out;
  for (const auto& root : kTrees) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) continue;
    out.insert(root);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out.insert(it->path().string() + " " + std::to_string(st.st_uid) + " " +
                 std::to_string(st.st_mode));
    }
  }
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow"}) {
    out.insert(std::string(file) + "\n" + read_file(file));
  }
  return out;
}

// The reply's AgentError; a success shows as code 0.
template <class Resp>
v1::AgentError error_of(const grpc::Status& status, const Resp& reply) {
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  return reply.has_error() ? reply.error() : v1::AgentError();
}

template <class Stub, class Req, class Resp>
v1::AgentError unary(Stub& stub,
                     grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                     const Req& req) {
  grpc::ClientContext ctx;
  Resp reply;
  grpc::Status status = (stub.*method)(&ctx, req, &reply);
  return error_of(status, reply);
}

// The first item's AgentError of a server stream.
template <class Stub, class Req, class Item>
v1::AgentError streamed(
    Stub& stub,
    std::unique_ptr<grpc::ClientReader<Item>> (Stub::*method)(grpc::ClientContext*, const Req&),
    const Req& req) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = (stub.*method)(&ctx, req);
  Item item;
  v1::AgentError error;
  bool first = true;
  while (reader->Read(&item)) {
    if (first && item.has_error()) error = item.error();
    first = false;
  }
  grpc::Status status = reader->Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  return error;
}

v1::SiteSpec static_site() {
  v1::SiteSpec s;
  s.set_backend_type(1);
  return s;
}

v1::BackupDestination local() {
  v1::BackupDestination d;
  d.set_kind(1);
  return d;
}

v1::CronSchedule every_minute() {
  v1::CronSchedule s;
  s.set_minute("*");
  s.set_hour("*");
  s.set_day_of_month("*");
  s.set_month("*");
  s.set_day_of_week("*");
  return s;
}

struct Method {
  std::string name;
  std::function<v1::AgentError(const std::shared_ptr<grpc::Channel>&, const std::string& account)>
      call;
};

std::vector<Method> methods_that_take_an_account() {
  using Sites = v1::SitesService;
  using Ssl = v1::SslService;
  using Files = v1::FilesService;
  using Sftp = v1::SftpService;
  using Ftps = v1::FtpsService;
  using Cron = v1::CronService;
  using Backup = v1::BackupService;
  using Db = v1::DbService;
  const std::string domain = "gate.example.com";
  return {
      {"CreateSite",
       [=](auto ch, const std::string& a) {
         v1::CreateSiteRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         r.set_backend_type(1);
         return unary(*Sites::NewStub(ch), &Sites::Stub::CreateSite, r);
       }},
      {"UpdateSitePhpVersion",
       [=](auto ch, const std::string& a) {
         v1::UpdateSitePhpVersionRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         v1::SiteSpec s;
         s.set_backend_type(2);
         s.set_php_version("8.2");
         *r.mutable_site() = s;
         r.set_php_version("8.2");
         return unary(*Sites::NewStub(ch), &Sites::Stub::UpdateSitePhpVersion, r);
       }},
      {"EnableSite",
       [=](auto ch, const std::string& a) {
         v1::EnableSiteRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         *r.mutable_site() = static_site();
         return unary(*Sites::NewStub(ch), &Sites::Stub::EnableSite, r);
       }},
      {"DisableSite",
       [=](auto ch, const std::string& a) {
         v1::DisableSiteRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         *r.mutable_site() = static_site();
         return unary(*Sites::NewStub(ch), &Sites::Stub::DisableSite, r);
       }},
      {"DeleteSite",
       [=](auto ch, const std::string& a) {
         v1::DeleteSiteRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         return unary(*Sites::NewStub(ch), &Sites::Stub::DeleteSite, r);
       }},
      {"TailSiteLog",
       [=](auto ch, const std::string& a) {
         v1::TailSiteLogRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         r.set_kind(1);
         return streamed(*Sites::NewStub(ch), &Sites::Stub::TailSiteLog, r);
       }},
      {"InstallCertificate",
       [=](auto ch, const std::string& a) {
         v1::InstallCertificateRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         *r.mutable_site() = static_site();
         r.set_certificate_pem("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
         r.set_private_key_pem("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
         return unary(*Ssl::NewStub(ch), &Ssl::Stub::InstallCertificate, r);
       }},
      {"RemoveCertificate",
       [=](auto ch, const std::string& a) {
         v1::RemoveCertificateRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         *r.mutable_site() = static_site();
         return unary(*Ssl::NewStub(ch), &Ssl::Stub::RemoveCertificate, r);
       }},
      {"GenerateSelfSigned",
       [=](auto ch, const std::string& a) {
         v1::GenerateSelfSignedRequest r;
         r.set_account_username(a);
         r.set_domain(domain);
         *r.mutable_site() = static_site();
         return unary(*Ssl::NewStub(ch), &Ssl::Stub::GenerateSelfSigned, r);
       }},
      {"WriteFile",
       [](auto ch, const std::string& a) {
         auto stub = Files::NewStub(ch);
         grpc::ClientContext ctx;
         v1::WriteFileResponse reply;
         auto writer = stub->WriteFile(&ctx, &reply);
         v1::WriteFileRequest item;
         item.mutable_header()->set_account_username(a);
         item.mutable_header()->set_path("docs/gate.txt");
         item.mutable_header()->set_mode(0644);
         item.set_chunk("written as the account");
         writer->Write(item);
         writer->WritesDone();
         return error_of(writer->Finish(), reply);
       }},
      {"DeleteEntry",
       [](auto ch, const std::string& a) {
         v1::DeleteEntryRequest r;
         r.set_account_username(a);
         r.set_path("keep.txt");
         return unary(*Files::NewStub(ch), &Files::Stub::DeleteEntry, r);
       }},
      {"CreateSftpUser",
       [](auto ch, const std::string& a) {
         v1::CreateSftpUserRequest r;
         r.set_account_username(a);
         r.set_sftp_username("web");
         r.set_password("Sftp-Pass-1");
         return unary(*Sftp::NewStub(ch), &Sftp::Stub::CreateSftpUser, r);
       }},
      {"SetSftpPassword",
       [](auto ch, const std::string& a) {
         v1::SetSftpPasswordRequest r;
         r.set_account_username(a);
         r.set_sftp_username("web");
         r.set_password("Sftp-Pass-2");
         return unary(*Sftp::NewStub(ch), &Sftp::Stub::SetSftpPassword, r);
       }},
      {"DeleteSftpUser",
       [](auto ch, const std::string& a) {
         v1::DeleteSftpUserRequest r;
         r.set_account_username(a);
         r.set_sftp_username("web");
         return unary(*Sftp::NewStub(ch), &Sftp::Stub::DeleteSftpUser, r);
       }},
      {"SetAccountLoginsLocked",
       [](auto ch, const std::string& a) {
         v1::SetAccountLoginsLockedRequest r;
         r.set_account_username(a);
         r.set_locked(true);
         return unary(*Sftp::NewStub(ch), &Sftp::Stub::SetAccountLoginsLocked, r);
       }},
      {"CreateFtpsUser",
       [](auto ch, const std::string& a) {
         v1::CreateFtpsUserRequest r;
         r.set_account_username(a);
         r.set_ftps_username("ftp");
         r.set_password("Ftp-Pass-1");
         return unary(*Ftps::NewStub(ch), &Ftps::Stub::CreateFtpsUser, r);
       }},
      {"SetFtpsPassword",
       [](auto ch, const std::string& a) {
         v1::SetFtpsPasswordRequest r;
         r.set_account_username(a);
         r.set_ftps_username("ftp");
         r.set_password("Ftp-Pass-2");
         return unary(*Ftps::NewStub(ch), &Ftps::Stub::SetFtpsPassword, r);
       }},
      {"DeleteFtpsUser",
       [](auto ch, const std::string& a) {
         v1::DeleteFtpsUserRequest r;
         r.set_account_username(a);
         r.set_ftps_username("ftp");
         return unary(*Ftps::NewStub(ch), &Ftps::Stub::DeleteFtpsUser, r);
       }},
      {"CreateCronEntry",
       [](auto ch, const std::string& a) {
         v1::CreateCronEntryRequest r;
         r.set_account_username(a);
         *r.mutable_schedule() = every_minute();
         r.set_command("true");
         return unary(*Cron::NewStub(ch), &Cron::Stub::CreateCronEntry, r);
       }},
      {"SetAccountCronSuspended",
       [](auto ch, const std::string& a) {
         v1::SetAccountCronSuspendedRequest r;
         r.set_account_username(a);
         r.set_suspended(true);
         return unary(*Cron::NewStub(ch), &Cron::Stub::SetAccountCronSuspended, r);
       }},
      {"CreateBackup",
       [](auto ch, const std::string& a) {
         v1::CreateBackupRequest r;
         r.set_account_username(a);
         r.set_backup_id(kBackupId);
         *r.mutable_destination() = local();
         return streamed(*Backup::NewStub(ch), &Backup::Stub::CreateBackup, r);
       }},
      {"RestoreBackup",
       [](auto ch, const std::string& a) {
         v1::RestoreBackupRequest r;
         r.set_account_username(a);
         r.set_backup_id(kBackupId);
         *r.mutable_destination() = local();
         r.set_expected_sha256(std::string(64, 'a'));
         return streamed(*Backup::NewStub(ch), &Backup::Stub::RestoreBackup, r);
       }},
      {"ListBackups",
       [](auto ch, const std::string& a) {
         v1::ListBackupsRequest r;
         r.set_account_username(a);
         return unary(*Backup::NewStub(ch), &Backup::Stub::ListBackups, r);
       }},
      {"DeleteBackup",
       [](auto ch, const std::string& a) {
         v1::DeleteBackupRequest r;
         r.set_account_username(a);
         r.set_backup_id(kBackupId);
         *r.mutable_destination() = local();
         return unary(*Backup::NewStub(ch), &Backup::Stub::DeleteBackup, r);
       }},
      {"CreateDatabase",
       [](auto ch, const std::string& a) {
         v1::CreateDatabaseRequest r;
         r.set_account_username(a);
         r.set_database_name("shop");
         r.set_db_username("shop");
         r.set_password("Secret-1");
         return unary(*Db::NewStub(ch), &Db::Stub::CreateDatabase, r);
       }},
      {"DropDatabase",
       [](auto ch, const std::string& a) {
         v1::DropDatabaseRequest r;
         r.set_account_username(a);
         r.set_database_name("shop");
         r.set_db_username("shop");
         return unary(*Db::NewStub(ch), &Db::Stub::DropDatabase, r);
       }},
      {"ListDatabases",
       [](auto ch, const std::string& a) {
         v1::ListDatabasesRequest r;
         r.set_account_username(a);
         return unary(*Db::NewStub(ch), &Db::Stub::ListDatabases, r);
       }},
      {"SetDatabasePassword",
       [](auto ch, const std::string& a) {
         v1::SetDatabasePasswordRequest r;
         r.set_account_username(a);
         r.set_db_username("shop");
         r.set_password("Secret-2");
         return unary(*Db::NewStub(ch), &Db::Stub::SetDatabasePassword, r);
       }},
      {"GetDatabaseSize",
       [](auto ch, const std::string& a) {
         v1::GetDatabaseSizeRequest r;
         r.set_account_username(a);
         r.set_database_name("shop");
         return unary(*Db::NewStub(ch), &Db::Stub::GetDatabaseSize, r);
       }},
  };
}

// The accounts area's own methods, which answer such a user as no account
// at all (the NotFound a repeated deletion relies on), also before any host
// work.
std::vector<Method> account_methods() {
  using Accounts = v1::AccountsService;
  return {
      {"SuspendAccount",
       [](auto ch, const std::string& a) {
         v1::SuspendAccountRequest r;
         r.set_username(a);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::SuspendAccount, r);
       }},
      {"UnsuspendAccount",
       [](auto ch, const std::string& a) {
         v1::UnsuspendAccountRequest r;
         r.set_username(a);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::UnsuspendAccount, r);
       }},
      {"GetAccountSuspensionState",
       [](auto ch, const std::string& a) {
         v1::GetAccountSuspensionStateRequest r;
         r.set_username(a);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::GetAccountSuspensionState, r);
       }},
      {"SetAccountQuota",
       [](auto ch, const std::string& a) {
         v1::SetAccountQuotaRequest r;
         r.set_username(a);
         r.set_quota_bytes(1 << 30);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::SetAccountQuota, r);
       }},
      {"GetAccountUsage",
       [](auto ch, const std::string& a) {
         v1::GetAccountUsageRequest r;
         r.set_username(a);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::GetAccountUsage, r);
       }},
      {"DeleteAccount",
       [](auto ch, const std::string& a) {
         v1::DeleteAccountRequest r;
         r.set_username(a);
         return unary(*Accounts::NewStub(ch), &Accounts::Stub::DeleteAccount, r);
       }},
  };
}

// Replaces `program` with the recording stand-in, as the sandbox does for systemctl.
void stand_in(const std::string& program) {
  std::error_code ec;
  fs::remove(program, ec);
  fs::create_symlink("/usr/local/sbin/qorin-recording-standin", program);
}

TEST(AccountGate, EveryMethodRefusesWhatIsNoHostingAccountAsCronDoesBeforeAnyHostWork) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  // A login homed outside /home; each user owns a directory named like its
  // home under /home, and a file in it that a removal could take.
  ASSERT_EQ(sh("useradd --create-home --home-dir /srv/outside --shell /usr/sbin/nologin outside"),
            0);
  ASSERT_EQ(sh("useradd --uid 60001 --home-dir /home/highuid --shell /usr/sbin/nologin highuid"),
            0);
  const std::vector<std::string> users = {"root",    "daemon",   "nobody",
                                          "highuid", "www-data", "outside"};
  for (const auto& user : users) {
    struct passwd* pw = ::getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr) << user;
    const std::string home = "/home/" + user;
    fs::create_directories(home);
    write_file(home + "/keep.txt", "kept\n");
    for (const std::string& path : {home, home + "/keep.txt"}) {
      ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    }
  }
  for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  for (const auto& program : kPrograms) stand_in(program);
  // The database server the daemon finds at start: a limit of 151
  // connections and no account's user, so the connection budgets it
  // applies in the background (the machine's own users may look like
  // hosting accounts) are in place after its two questions.
  fs::create_directories(kStandins);
  write_file(kStandins + "/mysql.hook", "#!/bin/sh\nif grep -q max_connections; then echo 151; fi\n");
  fs::permissions(kStandins + "/mysql.hook", fs::perms::owner_all);

  Daemon daemon;
  ASSERT_TRUE(daemon.listening);
  const auto database_questions = [] {
    const std::string calls = fs::exists(kCalls) ? read_file(kCalls) : "";
    std::size_t asked = 0;
    // Statements, not the version check the daemon also makes at start.
    const std::string statement = "mysql\t--batch\t";
    for (std::size_t at = calls.find(statement); at != std::string::npos; at = calls.find(statement, at + 1)) {
      ++asked;
    }
    return asked;
  };
  // The budgets' questions, if the daemon asks them, come within seconds.
  (void)qorin::test::eventually([&] { return database_questions() >= 2; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(20));
  // What the daemon ran while it started is not the requests' doing.
  fs::remove(kCalls);
  const auto before = host_state();

  auto cron = v1::CronService::NewStub(daemon.channel);
  for (const auto& user : users) {
    SCOPED_TRACE(user);
    // Cron's own answer for this user, the one every method must give.
    v1::ListCronEntriesRequest list;
    list.set_account_username(user);
    const v1::AgentError expected = unary(*cron, &v1::CronService::Stub::ListCronEntries, list);
    if (user == "www-data") {
      ASSERT_EQ(expected.code(), 1);  // not even a valid account name
    } else {
      ASSERT_EQ(expected.code(), 5);
      ASSERT_EQ(expected.message().rfind("privileged work as the account failed: ", 0), 0u)
          << expected.message();
    }
    for (const auto& method : methods_that_take_an_account()) {
      SCOPED_TRACE(method.name);
      const v1::AgentError got = method.call(daemon.channel, user);
      EXPECT_EQ(got.code(), expected.code());
      EXPECT_EQ(got.message(), expected.message());
      EXPECT_EQ(got.detail(), "");
    }
    for (const auto& method : account_methods()) {
      SCOPED_TRACE(method.name);
      const v1::AgentError got = method.call(daemon.channel, user);
      if (expected.code() == 1) {
        EXPECT_EQ(got.code(), 1);
        EXPECT_EQ(got.message(), expected.message());
      } else {
        EXPECT_EQ(got.code(), 3);
        EXPECT_EQ(got.message(), "account '" + user + "' was not found");
      }
    }
  }

  EXPECT_FALSE(fs::exists(kCalls)) << "a program ran:\n" << read_file(kCalls);
  const auto after = host_state();
  std::vector<std::string> appeared, vanished;
  for (const auto& entry : after) {
    if (!before.count(entry)) appeared.push_back(entry);
  }
  for (const auto& entry : before) {
    if (!after.count(entry)) vanished.push_back(entry);
  }
  EXPECT_EQ(appeared, std::vector<std::string>());
  EXPECT_EQ(vanished, std::vector<std::string>());
}

}  // namespace
}  // namespace qorin::e2e
