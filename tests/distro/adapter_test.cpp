/*
 * Runs the Debian and RHEL adapters against a table of expected values and against each other.
 * Each table row holds a getter that takes an adapter by its base type, so one loop can put the
 * same question to both families and compare the answers as strings. A second pass over the same
 * rows checks which answers differ between the families, so a changed value may have to be updated
 * both in the table and in the set of differing slots. The remaining tests cover PHP version
 * strings other than 8.2, the link between web server user and group, and the shared instances
 * handed out by family.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "distro/distro.hpp"

namespace {

using qorin::distro::DebianAdapter;
using qorin::distro::DistroAdapter;
using qorin::distro::DistroFamily;
using qorin::distro::RhelAdapter;

// Flattens a list-valued answer into one comma-separated string so that it fits the same string
// comparison as the scalar slots. The order of the parts is kept, so a reordered list fails the
// test too: nginx, mariadb, cron, ssh must come out as "nginx,mariadb,cron,ssh".
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& parts) {
  std::string out;
  for (auto p : parts) {
    // The comma depends on text already being there, not on the index, so an empty first part
    // would leave no comma behind.
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

// One question to an adapter with the answer expected from each family. The slot number repeats
// the row's position, which lets a test name rows by number and notice one that was moved or left
// out.
struct Slot {
  int slot;
  const char* name;
  // Takes the base class, so the call goes through the virtual interface for both families.
  std::function<std::string(const DistroAdapter&)> get;
  std::string debian;
  std::string rhel;
};

// The operation's name is used twice, as the call and, through #op, as the label shown in a
// failure trace. The result is converted to std::string explicitly, so the operation may return a
// view or a C string.
#define CONST_SLOT(n, op, deb, rh) \
  Slot{n, #op, [](const DistroAdapter& a) { return std::string(a.op()); }, deb, rh}
// As above for operations that take a PHP version, fixed here at 8.2. The adjacent literals merge
// into one label such as "php_fpm_service(8.2)". There is no explicit conversion, so the
// operation's result must convert to std::string by itself.
#define PHP_SLOT(n, op, deb, rh) \
  Slot{n, #op "(8.2)", [](const DistroAdapter& a) { return a.op("8.2"); }, deb, rh}

// Built on the first call and shared by the tests after that. Rows must stay in slot order,
// because the first test compares each number with its index.
const std::vector<Slot>& slots() {
  static const std::vector<Slot> table = {
      Slot{0, "family",
           [](const DistroAdapter& a) {
             // An enum class does not print by itself, so its number is compared: the rows expect
             // 0 for Debian and 1 for RHEL, which ties the test to the order of the enumerators.
             return std::to_string(static_cast<int>(a.family()));
           },
           "0", "1"},
      CONST_SLOT(1, nologin_shell, "/usr/sbin/nologin", "/sbin/nologin"),
      CONST_SLOT(2, nginx_binary, "/usr/sbin/nginx", "/usr/sbin/nginx"),
      CONST_SLOT(3, nginx_service, "nginx", "nginx"),
      CONST_SLOT(4, service_manager, "/usr/bin/systemctl", "/usr/bin/systemctl"),
      CONST_SLOT(5, web_server_user, "www-data", "nginx"),
      CONST_SLOT(6, web_server_group, "www-data", "nginx"),
      PHP_SLOT(7, php_fpm_pool_directory, "/etc/php/8.2/fpm/pool.d", "/etc/opt/remi/php82/php-fpm.d"),
      PHP_SLOT(8, php_fpm_service, "php8.2-fpm", "php82-php-fpm"),
      PHP_SLOT(9, php_fpm_binary, "/usr/sbin/php-fpm8.2", "/opt/remi/php82/root/usr/sbin/php-fpm"),
      PHP_SLOT(10, php_package, "php8.2-fpm", "php82-php-fpm"),
      CONST_SLOT(11, openssl_binary, "/usr/bin/openssl", "/usr/bin/openssl"),
      CONST_SLOT(12, package_manager, "/usr/bin/apt-get", "/usr/bin/dnf"),
      CONST_SLOT(13, tar_binary, "/usr/bin/tar", "/usr/bin/tar"),
      CONST_SLOT(14, gzip_binary, "/usr/bin/gzip", "/usr/bin/gzip"),
      CONST_SLOT(15, database_dump_binary, "/usr/bin/mariadb-dump", "/usr/bin/mariadb-dump"),
      CONST_SLOT(16, mysql_client_binary, "/usr/bin/mysql", "/usr/bin/mysql"),
      CONST_SLOT(17, mysql_service, "mariadb", "mariadb"),
      CONST_SLOT(18, sftp_group, "qorin-sftp", "qorin-sftp"),
      CONST_SLOT(19, vsftpd_binary, "/usr/sbin/vsftpd", "/usr/sbin/vsftpd"),
      CONST_SLOT(20, ftps_group, "qorin-ftps", "qorin-ftps"),
      Slot{21, "vsftpd_tls_version_keys",
           [](const DistroAdapter& a) { return joined(a.vsftpd_tls_version_keys()); },
           "ssl_tlsv1,ssl_tlsv11,ssl_tlsv12", "ssl_tlsv1,ssl_tlsv1_1,ssl_tlsv1_2"},
      CONST_SLOT(22, useradd_binary, "/usr/sbin/useradd", "/usr/sbin/useradd"),
      CONST_SLOT(23, userdel_binary, "/usr/sbin/userdel", "/usr/sbin/userdel"),
      CONST_SLOT(24, usermod_binary, "/usr/sbin/usermod", "/usr/sbin/usermod"),
      CONST_SLOT(25, pkill_binary, "/usr/bin/pkill", "/usr/bin/pkill"),
      CONST_SLOT(26, passwd_binary, "/usr/bin/passwd", "/usr/bin/passwd"),
      CONST_SLOT(27, getent_binary, "/usr/bin/getent", "/usr/bin/getent"),
      CONST_SLOT(28, setquota_binary, "/usr/sbin/setquota", "/usr/sbin/setquota"),
      CONST_SLOT(29, quota_binary, "/usr/bin/quota", "/usr/bin/quota"),
      CONST_SLOT(30, quotaon_binary, "/usr/sbin/quotaon", "/usr/sbin/quotaon"),
      CONST_SLOT(31, id_binary, "/usr/bin/id", "/usr/bin/id"),
      CONST_SLOT(32, chmod_binary, "/usr/bin/chmod", "/usr/bin/chmod"),
      CONST_SLOT(33, chgrp_binary, "/usr/bin/chgrp", "/usr/bin/chgrp"),
      CONST_SLOT(34, chpasswd_binary, "/usr/sbin/chpasswd", "/usr/sbin/chpasswd"),
      CONST_SLOT(35, systemd_unit_directory, "/etc/systemd/system", "/etc/systemd/system"),
      CONST_SLOT(36, passwd_database, "/etc/passwd", "/etc/passwd"),
      CONST_SLOT(37, crontab_binary, "/usr/bin/crontab", "/usr/bin/crontab"),
      CONST_SLOT(38, sh_binary, "/bin/sh", "/bin/sh"),
      CONST_SLOT(39, nft_binary, "/usr/sbin/nft", "/usr/sbin/nft"),
      CONST_SLOT(40, cron_service, "cron", "crond"),
      CONST_SLOT(41, ssh_service, "ssh", "sshd"),
      CONST_SLOT(42, sshd_config_path, "/etc/ssh/sshd_config", "/etc/ssh/sshd_config"),
      CONST_SLOT(43, machine_id_path, "/etc/machine-id", "/etc/machine-id"),
      Slot{44, "managed_units",
           [](const DistroAdapter& a) { return joined(a.managed_units()); },
           "nginx,mariadb,cron,ssh", "nginx,mariadb,crond,sshd"},
      CONST_SLOT(45, nginx_pid_file, "/run/nginx.pid", "/run/nginx.pid"),
      CONST_SLOT(46, setpriv_binary, "/usr/bin/setpriv", "/usr/bin/setpriv"),
      PHP_SLOT(47, php_fpm_pid_file, "/run/php/php8.2-fpm.pid",
               "/var/opt/remi/php82/run/php-fpm/php-fpm.pid"),
  };
  return table;
}

TEST(Adapters, EverySlotOfBothFamilies) {
  const DebianAdapter debian;
  const RhelAdapter rhel;
  // Fatal on purpose, as a table of the wrong length makes the rows below meaningless. Adding a
  // slot means adding its row and raising this count.
  ASSERT_EQ(slots().size(), 48u);
  for (std::size_t i = 0; i < slots().size(); ++i) {
    const auto& s = slots()[i];
    SCOPED_TRACE(s.name);
    // Catches a duplicated, skipped or swapped number, on which the set of differing slots in the
    // next test relies.
    EXPECT_EQ(s.slot, static_cast<int>(i));
    EXPECT_EQ(s.get(debian), s.debian);
    EXPECT_EQ(s.get(rhel), s.rhel);
  }
}

TEST(Adapters, FamiliesDifferOnlyInTheirOwnSlots) {
  // The slots where the two families must give different answers; all others must agree.
  const std::set<int> differing = {0, 1, 5, 6, 7, 8, 9, 10, 12, 21, 40, 41, 44, 47};
  const DebianAdapter debian;
  const RhelAdapter rhel;
  for (const auto& s : slots()) {
    SCOPED_TRACE(s.name);
    // Checks both directions at once. A listed slot whose answers became equal fails, and so does
    // an unlisted one whose answers drifted apart. Slot 40 gives "cron" and "crond", so both sides
    // are true; slot 3 gives "nginx" twice, so both are false.
    EXPECT_EQ(s.get(debian) != s.get(rhel), differing.count(s.slot) == 1);
  }
}

TEST(Adapters, WebServerUserAndGroupAgree) {
  const DebianAdapter debian;
  const RhelAdapter rhel;
  EXPECT_EQ(debian.web_server_user(), debian.web_server_group());
  EXPECT_EQ(rhel.web_server_user(), rhel.web_server_group());
  // Holds for RHEL alone: there the user and the service are both "nginx", while Debian pairs the
  // user "www-data" with the service "nginx".
  EXPECT_EQ(rhel.web_server_user(), rhel.nginx_service());
}

// Debian keeps the version as written, while RHEL drops the dots: 7.4 becomes php7.4-fpm on one
// and php74-php-fpm on the other.
TEST(Adapters, PhpVersionForms) {
  struct Case {
    const char* version;
    const char* deb_pool;
    // Also the expected package name, since in both families the package and the unit share one
    // name.
    const char* deb_unit;
    const char* deb_bin;
    const char* rhel_pool;
    const char* rhel_unit;
    const char* rhel_bin;
  };
  const Case cases[] = {
      {"7.4", "/etc/php/7.4/fpm/pool.d", "php7.4-fpm", "/usr/sbin/php-fpm7.4",
       "/etc/opt/remi/php74/php-fpm.d", "php74-php-fpm", "/opt/remi/php74/root/usr/sbin/php-fpm"},
      // Every dot goes, not only the first.
      {"8.1.2", "/etc/php/8.1.2/fpm/pool.d", "php8.1.2-fpm", "/usr/sbin/php-fpm8.1.2",
       "/etc/opt/remi/php812/php-fpm.d", "php812-php-fpm", "/opt/remi/php812/root/usr/sbin/php-fpm"},
  };
  const DebianAdapter debian;
  const RhelAdapter rhel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(debian.php_fpm_pool_directory(c.version), c.deb_pool);
    EXPECT_EQ(debian.php_fpm_service(c.version), c.deb_unit);
    EXPECT_EQ(debian.php_package(c.version), c.deb_unit);
    EXPECT_EQ(debian.php_fpm_binary(c.version), c.deb_bin);
    EXPECT_EQ(rhel.php_fpm_pool_directory(c.version), c.rhel_pool);
    EXPECT_EQ(rhel.php_fpm_service(c.version), c.rhel_unit);
    EXPECT_EQ(rhel.php_package(c.version), c.rhel_unit);
    EXPECT_EQ(rhel.php_fpm_binary(c.version), c.rhel_bin);
  }
}

TEST(Adapters, ChoiceByFamilyIsOneSharedInstance) {
  const DistroAdapter& deb = qorin::distro::adapter_for(DistroFamily::Debian);
  const DistroAdapter& rh = qorin::distro::adapter_for(DistroFamily::Rhel);
  EXPECT_EQ(deb.family(), DistroFamily::Debian);
  EXPECT_EQ(rh.family(), DistroFamily::Rhel);
  // Addresses are compared, not contents, so an adapter built anew for each call would fail even
  // if it answered the same.
  EXPECT_EQ(&deb, &qorin::distro::adapter_for(DistroFamily::Debian));
  EXPECT_EQ(&rh, &qorin::distro::adapter_for(DistroFamily::Rhel));
}

}  // namespace
