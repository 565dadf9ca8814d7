// FTPS and SFTP logins through the real binary, inside the sandbox, proved
// the way a user sees them: an sftp client through a private sshd that runs
// the sandbox's /etc/ssh/sshd_config with the installer's managed block.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "e2e_services/daemon.hpp"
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

std::string sshd_config() {
  return "Port " + std::to_string(kSshPort) +
         "\n"
         "ListenAddress 127.0.0.1\n"
         "HostKey " + kWork + "/host_key\n"
         "PidFile " + kWork + "/sshd.pid\n"
         "PermitRootLogin no\n"
         "PasswordAuthentication yes\n"
         "KbdInteractiveAuthentication no\n"
         "UsePAM yes\n"
         "Subsystem sftp internal-sftp\n"
         "# BEGIN Qorin SFTP \xE2\x80\x94 managed by installer/lib/86-sftp.sh, do not edit "
         "between markers\n"
         "Match Group qorin-sftp\n"
         "    ChrootDirectory %h\n"
         "    ForceCommand internal-sftp\n"
         "    AllowTcpForwarding no\n"
         "    X11Forwarding no\n"
         "# END Qorin SFTP\n";
}

// Runs sftp as `login` with `password` (given by SSH_ASKPASS) and the
// commands on standard input; returns its status and writes its output to
// kWork/sftp.out.
int sftp(const std::string& login, const std::string& password, const std::string& commands) {
  jails::put(kWork + "/askpass", "#!/bin/sh\necho '" + password + "'\n", 0755);
  jails::put(kWork + "/commands", commands);
  return jails::sh("cd " + kWork + " && SSH_ASKPASS=" + kWork +
                   "/askpass SSH_ASKPASS_REQUIRE=force setsid -w sftp -P " +
                   std::to_string(kSshPort) +
                   " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                   " -o PubkeyAuthentication=no -o PreferredAuthentications=password"
                   " -o NumberOfPasswordPrompts=1 " +
                   login + "@127.0.0.1 < " + kWork + "/commands > " + kWork + "/sftp.out 2>&1");
}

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
  void SetUp() override {
    jails::install_mount_hook();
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

}  // namespace
}  // namespace qorin::e2e
