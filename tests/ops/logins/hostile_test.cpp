// A hostile account against the jails: while FTPS and SFTP logins are
// created and the account's logins removed 100 times over, a process of the
// account keeps swapping a directory in its home for a link to /etc and
// tries to write into the jail roots. The home keeps its mode and owner,
// /etc keeps its contents, every creation succeeds, and a removal either
// succeeds or, when the account's process was using the mounted home just
// then, answers the jail failure (the unmount was busy) and leaves every
// file in place; the next removal, with that process gone, completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_logins.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::ops {
namespace {

using namespace qorin::test::jails;

const distro::DebianAdapter kDebian;

// Everything under /etc but what account tools and mount units are meant
// to change.
std::string etc_digest() {
  sh("find /etc -xdev -type f ! -path '/etc/systemd/system/*' ! -name 'passwd*' "
     "! -name 'shadow*' ! -name 'group*' ! -name 'gshadow*' ! -name '.pwd.lock' "
     "! -name 'subuid*' ! -name 'subgid*' -print0 | sort -z | xargs -0 sha256sum "
     "> /run/etc.digest 2>/dev/null");
  return slurp("/run/etc.digest");
}

TEST(HostileAccount, JailsHoldWhileTheAccountSwapsLinks) {
  add_login_groups();
  const uid_t uid = add_account("shop");
  install_mount_hook();
  const std::string before = etc_digest();
  ASSERT_FALSE(before.empty());

  const std::string id = std::to_string(uid);
  const std::string script =
      "while :; do "
      "mkdir -p /home/shop/d 2>/dev/null; rm -rf /home/shop/d; ln -s /etc /home/shop/d; "
      "rm -f /home/shop/d; "
      "touch /var/lib/qorin-ftps/shop/x /var/lib/qorin-sftp/shop/x 2>/dev/null; "
      "ln -s /etc /var/lib/qorin-ftps/shop/home/d 2>/dev/null; rm -f /var/lib/qorin-ftps/shop/home/d; "
      "done";
  const pid_t hostile = ::fork();
  if (hostile == 0) {
    ::execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + id).c_str(), ("--regid=" + id).c_str(),
            "--clear-groups", "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  ftps::ProcessFtpsHost ftps_host;
  sftp::ProcessSftpHost sftp_host;
  const auto shop = core::validation::AccountName::parse("shop").value();
  const auto pw = core::validation::Password::parse("Secret-1").value();
  const ftps::model::FtpsUserRequest ftps_login{
      shop, core::validation::FtpsUserName::for_account(shop, "web").value(), pw};
  const sftp::model::SftpUserRequest sftp_login{
      shop, core::validation::SftpUserName::for_account(shop, "sftp").value(), pw};
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto a = ftps::create_ftps_user(ftps_host, kDebian, ftps_login);
    ASSERT_TRUE(a) << a.error().message();
    auto b = sftp::create_sftp_user(sftp_host, kDebian, sftp_login);
    ASSERT_TRUE(b) << b.error().to_string();
    auto c = ftps::remove_account_ftps(ftps_host, kDebian, shop);
    if (!c) {
      ASSERT_EQ(c.error(), ftps::FtpsError(ftps::FtpsError::Kind::JailFailed));
    }
    auto d = sftp::remove_account_sftp(sftp_host, kDebian, shop);
    if (!d) {
      ASSERT_EQ(d.error(), sftp::SftpError(sftp::SftpError::Kind::JailFailed));
    }
  }
  ::kill(hostile, SIGKILL);
  ::waitpid(hostile, nullptr, 0);
  auto c = ftps::remove_account_ftps(ftps_host, kDebian, shop);
  ASSERT_TRUE(c) << c.error().message();
  auto d = sftp::remove_account_sftp(sftp_host, kDebian, shop);
  ASSERT_TRUE(d) << d.error().to_string();

  const auto home = lstat_of("/home/shop");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->st_mode & 07777, 0750u);
  EXPECT_EQ(home->st_uid, uid);
  EXPECT_FALSE(lstat_of("/var/lib/qorin-ftps/shop"));
  EXPECT_FALSE(lstat_of("/var/lib/qorin-sftp/shop"));
  EXPECT_EQ(etc_digest(), before);
}

}  // namespace
}  // namespace qorin::ops
