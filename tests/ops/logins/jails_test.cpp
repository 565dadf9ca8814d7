/*
 * Pins the layout that each protocol's jail derives from an account name and a unit directory:
 * root, mount point, bind source, unit name and unit path. The expected values are whole literals,
 * so a change to either protocol's paths fails here.
 */
#include <gtest/gtest.h>

#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/sftp/model/account_jail.hpp"

namespace qorin::ops {
namespace {

// Takes the parsed value without checking it, so pass only names the parser accepts.
core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}

TEST(Jails, BothProtocolsSideBySideWithEscapedUnitNames) {
  const auto ftps = ftps::model::FtpsJail::for_account(account("my_shop"), "/etc/systemd/system");
  EXPECT_EQ(ftps.account, "my_shop");
  EXPECT_EQ(ftps.root, "/var/lib/qorin-ftps/my_shop");
  EXPECT_EQ(ftps.home, "/var/lib/qorin-ftps/my_shop/home");
  EXPECT_EQ(ftps.source, "/home/my_shop");
  // The "-" of the product directory is escaped; the account's "_" is not.
  EXPECT_EQ(ftps.unit_name, "var-lib-qorin\\x2dftps-my_shop-home.mount");
  EXPECT_EQ(ftps.unit_path, "/etc/systemd/system/var-lib-qorin\\x2dftps-my_shop-home.mount");

  // Another unit directory changes unit_path alone; unit_name still follows the mount point, as
  // systemd requires of a mount unit.
  const auto sftp = sftp::model::AccountJail::for_account(account("acme"), "/run/units");
  EXPECT_EQ(sftp.account, "acme");
  EXPECT_EQ(sftp.root, "/var/lib/qorin-sftp/acme");
  EXPECT_EQ(sftp.home, "/var/lib/qorin-sftp/acme/home");
  EXPECT_EQ(sftp.source, "/home/acme");
  EXPECT_EQ(sftp.unit_name, "var-lib-qorin\\x2dsftp-acme-home.mount");
  EXPECT_EQ(sftp.unit_path, "/run/units/var-lib-qorin\\x2dsftp-acme-home.mount");
}

}  // namespace
}  // namespace qorin::ops
