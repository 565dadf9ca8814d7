// The FTPS login operations with the real host inside the sandbox: real
// useradd, chpasswd and userdel, real directories and bind mounts (acted out
// by the systemctl hook from the unit the agent wrote).
#include <gtest/gtest.h>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_logins.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_fixture.hpp"

namespace qorin::ops::ftps {
namespace {

using namespace qorin::test::jails;
using K = FtpsError::Kind;

const distro::DebianAdapter kDebian;
const std::string kRoot = "/var/lib/qorin-ftps/shop";
const std::string kHome = kRoot + "/home";
const std::string kUnitName = "var-lib-qorin\\x2dftps-shop-home.mount";
const std::string kUnit = "/etc/systemd/system/" + kUnitName;

core::validation::AccountName account(std::string_view n) {
  return core::validation::AccountName::parse(n).value();
}
core::validation::FtpsUserName login(std::string_view suffix) {
  return core::validation::FtpsUserName::for_account(account("shop"), suffix).value();
}
model::FtpsUserRequest creation(std::string_view suffix) {
  return {account("shop"), login(suffix), core::validation::Password::parse("Secret-1").value()};
}

class FtpsSandbox : public JailSandbox<ProcessFtpsHost> {
 protected:
  // The error is reduced to a bool, so the base class learns only whether the removal worked.
  bool remove_shop_logins() override {
    return static_cast<bool>(remove_account_ftps(host_, kDebian, account("shop")));
  }
};

TEST_F(FtpsSandbox, LoginsAreJailedAndASecondOneLeavesTheHomeAlone) {
  ASSERT_TRUE(create_ftps_user(host_, kDebian, creation("web")));
  const std::string id = std::to_string(uid_);
  // The login shares the account's uid and gid, so files it uploads belong to the account. Its
  // home is the jail root rather than /home/shop, and its shell refuses interactive sessions.
  EXPECT_EQ(passwd_entry("shop_web"),
            "shop_web:x:" + id + ":" + id + "::" + kRoot + ":/usr/sbin/nologin");
  EXPECT_EQ(sh("id -nG shop_web | grep -qw qorin-ftps"), 0);
  // The mask 07777 drops the file type bits from st_mode. Mode 0711 lets other users pass through
  // the shared base directory without listing the jails in it.
  EXPECT_EQ(lstat_of("/var/lib/qorin-ftps")->st_mode & 07777, 0711u);
  EXPECT_EQ(lstat_of(kRoot)->st_mode & 07777, 0755u);
  ASSERT_TRUE(mounted(kHome));

  // Clearing the log here leaves only the second creation's systemctl calls to compare.
  reset_calls();
  ASSERT_TRUE(create_ftps_user(host_, kDebian, creation("two")));
  // The unit is unchanged: only enabled again.
  EXPECT_EQ(slurp(kCalls), "systemctl\tenable\t--now\t" + kUnitName + "\n");
  // With the bind mount active, a chmod on the jail's home would change /home/shop itself. Mode
  // 0750 shows that the second creation didn't apply the 0755 used for a fresh mount point.
  const auto home = lstat_of("/home/shop");
  EXPECT_EQ(home->st_mode & 07777, 0750u);
  EXPECT_EQ(home->st_uid, uid_);
}

TEST_F(FtpsSandbox, ATakenNameAndAUserHomedElsewhere) {
  // This user has the login's name but not the jail as its home. Creation fails because names are
  // unique on the whole system, while password change and deletion look for logins homed in the
  // jail and so don't find it.
  sh("useradd --no-create-home --home-dir /srv/other --shell /bin/false shop_web");
  const std::string before = passwd_entry("shop_web");
  EXPECT_EQ(create_ftps_user(host_, kDebian, creation("web")).error(), FtpsError(K::LoginExists));
  EXPECT_EQ(set_ftps_password(host_, kDebian, account("shop"), login("web"),
                              core::validation::Password::parse("X").value())
                .error(),
            FtpsError(K::LoginNotFound));
  EXPECT_EQ(delete_ftps_user(host_, kDebian, account("shop"), login("web")).error(),
            FtpsError(K::LoginNotFound));
  // The whole passwd line is compared, so a changed home, shell or id would show too.
  EXPECT_EQ(passwd_entry("shop_web"), before);
  sh("userdel shop_web");
}

TEST_F(FtpsSandbox, DeletionSucceedsWhileAProcessOfTheAccountRuns) {
  ASSERT_TRUE(create_ftps_user(host_, kDebian, creation("web")));
  // The lambda ends the process's lifetime as soon as the deletion returns, before an assertion
  // can leave the test. The login has the account's uid, so userdel would see it as in use and
  // refuse without --force.
  auto r = [&] {
    AccountProcess running(uid_);
    return delete_ftps_user(host_, kDebian, account("shop"), login("web"));
  }();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(passwd_entry("shop_web"), "");
}

TEST_F(FtpsSandbox, RemovalTakesEverythingDownAndARerunSucceeds) {
  ASSERT_TRUE(create_ftps_user(host_, kDebian, creation("web")));
  // This file is also visible through the mount, so a recursive delete of the jail before
  // unmounting would destroy it.
  put("/home/shop/keep.txt", "mine");
  reset_calls();
  ASSERT_TRUE(remove_account_ftps(host_, kDebian, account("shop")));
  EXPECT_EQ(passwd_entry("shop_web"), "");
  EXPECT_FALSE(mounted(kHome));
  EXPECT_FALSE(lstat_of(kRoot));
  EXPECT_FALSE(lstat_of(kUnit));
  // The base directory is shared by the jails of all accounts, so removing one account leaves it.
  EXPECT_TRUE(lstat_of("/var/lib/qorin-ftps"));
  // The disable comes first, while systemd still has the unit file, and the reload follows so that
  // systemd forgets the deleted unit.
  EXPECT_EQ(slurp(kCalls), "systemctl\tdisable\t--now\t" + kUnitName + "\nsystemctl\tdaemon-reload\n");
  EXPECT_EQ(slurp("/home/shop/keep.txt"), "mine");
  // With the logins, the mount and the unit gone, a second removal still reports success, so a
  // caller can repeat it freely.
  ASSERT_TRUE(remove_account_ftps(host_, kDebian, account("shop")));
  fs::remove("/home/shop/keep.txt");
}

TEST_F(FtpsSandbox, ATeardownThatLeavesTheHomeMountedFailsAndTouchesNoFile) {
  ASSERT_TRUE(create_ftps_user(host_, kDebian, creation("web")));
  put("/home/shop/index.html", "site");
  // From here on the hook leaves the mount in place when the unit is disabled.
  install_mount_hook(/*unmounts=*/false);
  auto r = remove_account_ftps(host_, kDebian, account("shop"));
  ASSERT_FALSE(r);
  // The kernel refuses to rmdir a mount point, and that refusal is what stops the teardown before
  // it reaches the account's files.
  EXPECT_EQ(r.error(), FtpsError(K::JailFailed));
  EXPECT_TRUE(mounted(kHome));
  EXPECT_EQ(slurp("/home/shop/index.html"), "site");
  // The unit file is still there, so a later removal can try the disable again.
  EXPECT_TRUE(lstat_of(kUnit));
  fs::remove("/home/shop/index.html");
}

}  // namespace
}  // namespace qorin::ops::ftps
