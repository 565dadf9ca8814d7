// FTPS and SFTP logins through the real binary, inside the sandbox, proved
// the way a user sees them: an sftp client through a private sshd that runs
// the sandbox's /etc/ssh/sshd_config with the installer's managed block.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/login_clients.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
namespace jails = qorin::test::jails;

constexpr std::uint16_t kSshPort = 2222;
const std::string kSshdConfig = "/etc/ssh/sshd_config";
const std::string kWork = "/run/qorin-logins-test";

std::string sshd_config() { return logins::sshd_config(kWork, kSshPort); }

int sftp(const std::string& login, const std::string& password, const std::string& commands) {
  return logins::sftp(kWork, kSshPort, login, password, commands);
}

// The mount units as the jail hook acts them out, and qorin-ftps.service as
// a vsftpd started on the agent's live configuration.
void install_service_hook() {
  jails::install_mount_hook();
  logins::add_vsftpd_to_hook(jails::kStandins + "/systemctl.hook", kWork);
}

int curl(const std::string& args) { return logins::curl(kWork, args); }

class Logins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    jails::add_login_groups();
    uid_ = jails::add_account("shop");
    fs::create_directories(kWork);
    ASSERT_EQ(jails::sh("ssh-keygen -q -t ed25519 -N '' -f " + kWork + "/host_key"), 0);
    jails::put(kSshdConfig, sshd_config());
  }
  static void TearDownTestSuite() {
    logins::stop_vsftpd(kWork);
  }
  void SetUp() override {
    install_service_hook();
    sftp_ = v1::SftpService::NewStub(daemon_.channel);
  }

  v1::CreateSftpUserResponse create_sftp(const std::string& suffix, const std::string& password) {
    v1::CreateSftpUserRequest req;
    req.set_account_username("shop");
    req.set_sftp_username(suffix);
    req.set_password(password);
    grpc::ClientContext ctx;
    v1::CreateSftpUserResponse reply;
    EXPECT_TRUE(sftp_->CreateSftpUser(&ctx, req, &reply).ok());
    return reply;
  }

  static uid_t uid_;
  Daemon daemon_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
};
uid_t Logins::uid_ = 0;

TEST_F(Logins, AnSftpLoginSeesOnlyTheHomeAndUploadsAsTheAccount) {
  auto sshd = qorin::test::start_sshd_with(kSshdConfig, kSshPort);
  ASSERT_TRUE(sshd) << sshd.error();

  auto created = create_sftp("web", "Secret-1");
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(created.ok().user_name(), "shop_web");
  auto second = create_sftp("two", "Secret-2");
  ASSERT_TRUE(second.has_ok()) << second.DebugString();
  struct stat home {};
  ASSERT_EQ(::stat("/home/shop", &home), 0);
  EXPECT_EQ(home.st_mode & 07777, 0750u);

  jails::put(kWork + "/upload.txt", "uploaded over sftp\n");
  ASSERT_EQ(sftp("shop_web", "Secret-1",
                 "ls -1 /\nput " + kWork + "/upload.txt /home/upload.txt\nls -1 /home\n"),
            0)
      << jails::slurp(kWork + "/sftp.out") << sshd->output();
  const std::string out = jails::slurp(kWork + "/sftp.out");
  // "ls -1 /" inside the jail lists the mount point alone.
  const auto listing = out.find("sftp> ls -1 /\n");
  ASSERT_NE(listing, std::string::npos) << out;
  const auto next = out.find("sftp> put", listing);
  EXPECT_EQ(out.substr(listing, next - listing), "sftp> ls -1 /\n/home\n") << out;

  struct stat uploaded {};
  ASSERT_EQ(::stat("/home/shop/upload.txt", &uploaded), 0) << out;
  EXPECT_EQ(uploaded.st_uid, uid_);
  EXPECT_EQ(jails::slurp("/home/shop/upload.txt"), "uploaded over sftp\n");

  // A wrong password is refused.
  EXPECT_NE(sftp("shop_web", "Wrong-1", "ls /\n"), 0);

  // The monitor reads the same file as a complete block.
  auto monitor = v1::MonitorService::NewStub(daemon_.channel);
  grpc::ClientContext ctx;
  v1::GetSftpJailStatusResponse jail;
  ASSERT_TRUE(monitor->GetSftpJailStatus(&ctx, v1::GetSftpJailStatusRequest(), &jail).ok());
  ASSERT_TRUE(jail.has_ok()) << jail.DebugString();
  EXPECT_EQ(jail.ok().missing_size(), 0) << jail.DebugString();

  // Deletion: the login is gone and can no longer log in.
  v1::DeleteSftpUserRequest del;
  del.set_account_username("shop");
  del.set_sftp_username("web");
  grpc::ClientContext dctx;
  v1::DeleteSftpUserResponse deleted;
  ASSERT_TRUE(sftp_->DeleteSftpUser(&dctx, del, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  EXPECT_EQ(jails::passwd_entry("shop_web"), "");
  EXPECT_NE(sftp("shop_web", "Secret-1", "ls /\n"), 0);
}

TEST_F(Logins, AnFtpsLoginSeesOnlyTheHomeAndUploadsAsTheAccount) {
  ASSERT_EQ(logins::prepare_ftps_host("ftp.example.com"), 0);
  auto ftps = v1::FtpsService::NewStub(daemon_.channel);
  {
    const auto reply = logins::enable_ftps(*ftps, "ftp.example.com");
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString() << jails::slurp(kWork + "/vsftpd.log");
    EXPECT_TRUE(reply.ok().active());
    EXPECT_TRUE(reply.ok().greeting());
    EXPECT_TRUE(reply.ok().certificate_present());
  }
  auto create = [&](const std::string& suffix) {
    v1::CreateFtpsUserRequest req;
    req.set_account_username("shop");
    req.set_ftps_username(suffix);
    req.set_password("Ftp-Pass-1");
    grpc::ClientContext ctx;
    v1::CreateFtpsUserResponse reply;
    EXPECT_TRUE(ftps->CreateFtpsUser(&ctx, req, &reply).ok());
    return reply;
  };
  auto created = create("ftp");
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  EXPECT_EQ(created.ok().user_name(), "shop_ftp");
  ASSERT_TRUE(create("ftp2").has_ok());
  struct stat home {};
  ASSERT_EQ(::stat("/home/shop", &home), 0);
  EXPECT_EQ(home.st_mode & 07777, 0750u);

  const std::string url = "ftp://shop_ftp:Ftp-Pass-1@127.0.0.1/";
  ASSERT_EQ(curl("--ssl-reqd -k --list-only " + url), 0) << jails::slurp(kWork + "/curl.out");
  EXPECT_EQ(jails::slurp(kWork + "/curl.out"), "home\n");

  jails::put(kWork + "/ftp-upload.txt", "uploaded over ftps\n");
  ASSERT_EQ(curl("--ssl-reqd -k -T " + kWork + "/ftp-upload.txt " + url + "home/ftp-upload.txt"), 0)
      << jails::slurp(kWork + "/curl.out");
  struct stat uploaded {};
  ASSERT_EQ(::stat("/home/shop/ftp-upload.txt", &uploaded), 0);
  EXPECT_EQ(uploaded.st_uid, uid_);
  EXPECT_EQ(jails::slurp("/home/shop/ftp-upload.txt"), "uploaded over ftps\n");

  // Out of the jail: nothing above its root.
  EXPECT_NE(curl("--ssl-reqd -k --list-only " + url + "../../etc/"), 0)
      << jails::slurp(kWork + "/curl.out");
  // Plain FTP and a wrong password: 530.
  EXPECT_NE(curl("--list-only " + url), 0);
  EXPECT_NE(jails::slurp(kWork + "/curl.out").find("530"), std::string::npos)
      << jails::slurp(kWork + "/curl.out");
  EXPECT_NE(curl("--ssl-reqd -k --list-only ftp://shop_ftp:Wrong-1@127.0.0.1/"), 0);
  EXPECT_NE(jails::slurp(kWork + "/curl.out").find("530"), std::string::npos)
      << jails::slurp(kWork + "/curl.out");
  // The account itself is not an FTPS login.
  EXPECT_NE(curl("--ssl-reqd -k --list-only ftp://shop:x@127.0.0.1/"), 0);

  // The certificate laid out for the FTPS name, which no site serves, is the
  // host's: a start does not remove it as a deleted site's, the restarted
  // vsftpd still presents it, and no account can take the name.
  const std::string material = "/etc/qorin/certificates/ftp.example.com/";
  daemon_.stop();
  daemon_.start();
  ASSERT_TRUE(daemon_.listening);
  ftps = v1::FtpsService::NewStub(daemon_.channel);
  EXPECT_TRUE(fs::exists(material + "privkey.pem"));
  EXPECT_TRUE(fs::exists(material + "fullchain.pem"));
  {
    grpc::ClientContext ctx;
    v1::ReloadFtpsTlsResponse reply;
    ASSERT_TRUE(ftps->ReloadFtpsTls(&ctx, v1::ReloadFtpsTlsRequest{}, &reply).ok());
    EXPECT_TRUE(reply.has_ok() && reply.ok().active()) << reply.DebugString();
  }
  EXPECT_EQ(curl("--ssl-reqd -k --list-only " + url), 0) << jails::slurp(kWork + "/curl.out");
  {
    const std::string key = jails::slurp(material + "privkey.pem");
    auto sites = v1::SitesService::NewStub(daemon_.channel);
    v1::CreateSiteRequest r;
    r.set_account_username("shop");
    r.set_domain("FTP.example.com");
    r.set_backend_type(1);
    grpc::ClientContext ctx;
    v1::CreateSiteResponse reply;
    ASSERT_TRUE(sites->CreateSite(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_error()) << reply.DebugString();
    EXPECT_EQ(reply.error().code(), 1);
    EXPECT_NE(reply.error().message().find("FTPS"), std::string::npos) << reply.error().message();
    EXPECT_EQ(jails::slurp(material + "privkey.pem"), key);
    EXPECT_FALSE(fs::exists("/home/shop/sites/ftp.example.com"));
  }

  // A deleted login is refused.
  v1::DeleteFtpsUserRequest del;
  del.set_account_username("shop");
  del.set_ftps_username("ftp");
  grpc::ClientContext dctx;
  v1::DeleteFtpsUserResponse deleted;
  ASSERT_TRUE(ftps->DeleteFtpsUser(&dctx, del, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  EXPECT_NE(curl("--ssl-reqd -k --list-only " + url), 0);
}

TEST_F(Logins, ParallelCreationsOnEightAccountsAndABusyOne) {
  auto ftps = v1::FtpsService::NewStub(daemon_.channel);
  auto create = [&](const std::string& account, const std::string& suffix) {
    v1::CreateFtpsUserRequest req;
    req.set_account_username(account);
    req.set_ftps_username(suffix);
    req.set_password("Load-Pass-1");
    grpc::ClientContext ctx;
    v1::CreateFtpsUserResponse reply;
    const bool ok = ftps->CreateFtpsUser(&ctx, req, &reply).ok();
    return ok ? reply : v1::CreateFtpsUserResponse();
  };
  for (int a = 0; a < 8; ++a) jails::add_account("load" + std::to_string(a));
  std::vector<std::vector<v1::CreateFtpsUserResponse>> replies(8);
  std::vector<std::thread> threads;
  for (int a = 0; a < 8; ++a) {
    threads.emplace_back([&, a] {
      for (int l = 0; l < 10; ++l) {
        replies[a].push_back(create("load" + std::to_string(a), "u" + std::to_string(l)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& per_account : replies) {
    for (const auto& reply : per_account) EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  EXPECT_EQ(jails::sh("grpck -r >" + kWork + "/grpck.out 2>&1"), 0)
      << jails::slurp(kWork + "/grpck.out");
  ASSERT_EQ(jails::sh("getent group qorin-ftps | cut -d: -f4 | tr , '\\n' | grep -c '^load' > " +
                      kWork + "/members"),
            0);
  EXPECT_EQ(jails::slurp(kWork + "/members"), "80\n");

  // A creation held inside its jail step keeps the account busy: a second
  // request for it is refused at once, and the first one then succeeds.
  jails::reset_calls();
  jails::put(jails::kHold, "");
  std::thread held([&] { replies[0].push_back(create("load0", "held")); });
  for (int i = 0; i < 400 && jails::slurp(jails::kCalls).find("enable") == std::string::npos; ++i) {
    ::usleep(25 * 1000);
  }
  auto busy = create("load0", "other");
  fs::remove(jails::kHold);
  held.join();
  ASSERT_TRUE(busy.has_error()) << busy.DebugString();
  EXPECT_EQ(busy.error().code(), 9);
  EXPECT_EQ(busy.error().message(), "another operation for this account is already running");
  EXPECT_TRUE(replies[0].back().has_ok()) << replies[0].back().DebugString();
}

}  // namespace
}  // namespace qorin::e2e
