// The SFTP login operations with the real host inside the sandbox: real
// useradd, chpasswd and userdel, real directories and bind mounts (acted out
// by the systemctl hook from the unit the agent wrote).
#include <gtest/gtest.h>

#include "distro/distro.hpp"
#include "ops/logins/jail_fixture.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::ops::sftp {
namespace {

using namespace qorin::test::jails;
using K = SftpError::Kind;

const distro::DebianAdapter kDebian;
const std::string kRoot = "/var/lib/qorin-sftp/shop";
const std::string kHome = kRoot + "/home";
// systemd names a mount unit after its mount point: slashes turn into dashes, so the real dash in
// qorin-sftp has to be written \x2d. The backslash is doubled only for the C++ literal.
const std::string kUnit = "/etc/systemd/system/var-lib-qorin\\x2dsftp-shop-home.mount";

core::validation::AccountName account(std::string_view n) {
  return core::validation::AccountName::parse(n).value();
}
// The login is the account's name, an underscore and the suffix: "web" gives shop_web, the name
// the tests look up in the password database.
core::validation::SftpUserName login(std::string_view suffix) {
  return core::validation::SftpUserName::for_account(account("shop"), suffix).value();
}
model::SftpUserRequest creation(std::string_view suffix, std::string_view pw = "Secret-1") {
  return {account("shop"), login(suffix), core::validation::Password::parse(pw).value()};
}

// Gives the shared jail fixture this module's own way to take down the logins of shop, reporting
// success as a plain bool.
class SftpSandbox : public JailSandbox<ProcessSftpHost> {
 protected:
  bool remove_shop_logins() override {
    return static_cast<bool>(remove_account_sftp(host_, kDebian, account("shop")));
  }
};

TEST_F(SftpSandbox, ALoginIsJailedWithTheAccountsIdsAndTheHomeKeepsItsMode) {
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("web")));
  const std::string id = std::to_string(uid_);
  // The login carries the account's own uid and gid, so files it uploads belong to the account.
  // Its home field is the jail root, not /home/shop, and that field is what ties a login to its
  // account.
  EXPECT_EQ(passwd_entry("shop_web"),
            "shop_web:x:" + id + ":" + id + "::" + kRoot + ":/usr/sbin/nologin");
  EXPECT_EQ(sh("id -nG shop_web | grep -qw qorin-sftp"), 0);
  // rfind with position 0 is a starts-with test. A field beginning with "$" is a usable hash,
  // while a locked one begins with "!".
  EXPECT_EQ(shadow_field("shop_web").rfind("$", 0), 0u) << shadow_field("shop_web");

  auto root = lstat_of(kRoot);
  ASSERT_TRUE(root);
  // sshd accepts a chroot directory only if root owns it and nobody else can write to it, so both
  // the mode and the owner matter here.
  EXPECT_EQ(root->st_mode & 07777, 0755u);
  EXPECT_EQ(root->st_uid, 0u);
  ASSERT_TRUE(mounted(kHome));
  auto home = lstat_of("/home/shop");
  auto jailed = lstat_of(kHome);
  ASSERT_TRUE(home && jailed);
  // Equal inode numbers show that the mount point presents the real home and not an empty
  // directory of its own.
  EXPECT_EQ(jailed->st_ino, home->st_ino);

  // A second login: the unit is rewritten and re-enabled, and the real home,
  // now reached through the mount point, keeps 0750.
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("two")));
  home = lstat_of("/home/shop");
  EXPECT_EQ(home->st_mode & 07777, 0750u);
  EXPECT_EQ(home->st_uid, uid_);
  EXPECT_NE(slurp(kCalls).find("systemctl\tdaemon-reload\n"), std::string::npos);
}

TEST_F(SftpSandbox, ATakenNameIsRefusedAndThatUserUntouched) {
  // The same name with a home outside the jail stands for a user the agent did not make. Its whole
  // entry is kept to compare at the end.
  sh("useradd --no-create-home --home-dir /srv/other --shell /bin/false shop_web");
  const std::string before = passwd_entry("shop_web");
  auto r = create_sftp_user(host_, kDebian, creation("web"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SftpError(K::UserExists));
  // Homed elsewhere: not one of the account's logins.
  auto pw = set_sftp_password(host_, kDebian, account("shop"), login("web"),
                              core::validation::Password::parse("X").value());
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error(), SftpError(K::UserNotFound));
  auto del = delete_sftp_user(host_, kDebian, account("shop"), login("web"));
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), SftpError(K::UserNotFound));
  EXPECT_EQ(passwd_entry("shop_web"), before);
  // The user is homed elsewhere, so the account's own removal would not count it as a login; the
  // test has to delete it itself.
  sh("userdel shop_web");
}

TEST_F(SftpSandbox, DeletionSucceedsWhileAProcessOfTheAccountRuns) {
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("web")));
  // The lambda bounds the life of the process: the deletion's result is formed while it still
  // runs, and it ends as the lambda returns. The login shares the account's uid, so userdel sees
  // the process as the login's own and would refuse a plain deletion.
  auto r = [&] {
    AccountProcess running(uid_);
    return delete_sftp_user(host_, kDebian, account("shop"), login("web"));
  }();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(passwd_entry("shop_web"), "");
}

TEST_F(SftpSandbox, APasswordChangeKeepsALockedLoginLocked) {
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("web")));
  // Locking puts "!" before the hash, so the field goes from "$..." to "!$...".
  sh("usermod --lock shop_web");
  ASSERT_TRUE(set_sftp_password(host_, kDebian, account("shop"), login("web"),
                                core::validation::Password::parse("Other-2").value()));
  const auto field = shadow_field("shop_web");
  // A plain chpasswd would store a bare hash and so unlock the login. The new hash must come back
  // with the "!" still before it.
  EXPECT_EQ(field.rfind("!$", 0), 0u) << field;
  sh("usermod --unlock shop_web");
  ASSERT_TRUE(set_sftp_password(host_, kDebian, account("shop"), login("web"),
                                core::validation::Password::parse("Third-3").value()));
  EXPECT_EQ(shadow_field("shop_web").rfind("$", 0), 0u);
}

TEST_F(SftpSandbox, RemovalTakesEverythingDownAndARerunSucceeds) {
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("web")));
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("two")));
  // This file lies in the real home, which is also visible inside the jail. A removal that
  // recursed through the mount would delete it.
  put("/home/shop/keep.txt", "mine");
  // The creations also called systemctl, so the log is cleared to let the comparison below be
  // exact.
  reset_calls();
  ASSERT_TRUE(remove_account_sftp(host_, kDebian, account("shop")));
  EXPECT_EQ(passwd_entry("shop_web"), "");
  EXPECT_EQ(passwd_entry("shop_two"), "");
  EXPECT_FALSE(mounted(kHome));
  EXPECT_FALSE(lstat_of(kRoot));
  EXPECT_FALSE(lstat_of(kUnit));
  // Only the account's own root goes; the parent directory, shared by the jails of other accounts,
  // stays.
  EXPECT_TRUE(lstat_of("/var/lib/qorin-sftp"));
  // Two logins share one mount, so it is stopped once, and one daemon-reload follows.
  EXPECT_EQ(slurp(kCalls),
            "systemctl\tdisable\t--now\tvar-lib-qorin\\x2dsftp-shop-home.mount\n"
            "systemctl\tdaemon-reload\n");
  EXPECT_EQ(slurp("/home/shop/keep.txt"), "mine");
  reset_calls();
  ASSERT_TRUE(remove_account_sftp(host_, kDebian, account("shop")));
  // With no login, mount or unit left, the rerun succeeds without a single systemctl call.
  EXPECT_EQ(slurp(kCalls), "");
  fs::remove("/home/shop/keep.txt");
}

TEST_F(SftpSandbox, ATeardownThatLeavesTheHomeMountedFailsAndTouchesNoFile) {
  ASSERT_TRUE(create_sftp_user(host_, kDebian, creation("web")));
  put("/home/shop/index.html", "site");
  // From here the stop leaves the home mounted, so the removal must notice the mount that remains
  // before it deletes anything below the jail root.
  install_mount_hook(/*unmounts=*/false);
  auto r = remove_account_sftp(host_, kDebian, account("shop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SftpError(K::JailFailed));
  EXPECT_TRUE(mounted(kHome));
  EXPECT_EQ(slurp("/home/shop/index.html"), "site");
  // The file is read by both paths: the real home is whole and the jail still shows it.
  EXPECT_EQ(slurp(kHome + "/index.html"), "site");
  EXPECT_TRUE(lstat_of(kUnit));  // later steps did not run
  fs::remove("/home/shop/index.html");
}

}  // namespace
}  // namespace qorin::ops::sftp
