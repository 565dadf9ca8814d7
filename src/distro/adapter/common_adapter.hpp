// The values both families share, so that each adapter spells out only its own.
#pragma once

#include "distro/adapter/distro_adapter.hpp"

namespace qorin::distro::adapter {

// Supplies fixed values for the part of the DistroAdapter interface where the families agree. It
// stays abstract: the family, the login shell, web server identity, PHP paths, package manager,
// vsftpd TLS keys, cron and SSH units and the managed unit list are left to a derived class, and
// one that misses any of them cannot be instantiated. Each value here is a view of a string
// literal, so it outlives any adapter object and can be read from several threads at once.
// Changing a value here changes it for each derived adapter that does not override it.
class CommonAdapter : public DistroAdapter {
 public:
  std::string_view nginx_binary() const override { return "/usr/sbin/nginx"; }
  // DebianAdapter::managed_units spells this unit name out again instead of calling here, so a
  // rename has to be made in both places.
  std::string_view nginx_service() const override { return "nginx"; }
  std::string_view nginx_pid_file() const override { return "/run/nginx.pid"; }
  std::string_view service_manager() const override { return "/usr/bin/systemctl"; }
  std::string_view openssl_binary() const override { return "/usr/bin/openssl"; }
  std::string_view tar_binary() const override { return "/usr/bin/tar"; }
  std::string_view gzip_binary() const override { return "/usr/bin/gzip"; }
  std::string_view database_dump_binary() const override { return "/usr/bin/mariadb-dump"; }
  // The version text that mariadb_version parses is that of a mysql client, and a client without
  // the "-MariaDB" marker yields no version there.
  std::string_view mysql_client_binary() const override { return "/usr/bin/mysql"; }
  // The unit is named after MariaDB although the method says mysql; managed_units repeats the
  // literal.
  std::string_view mysql_service() const override { return "mariadb"; }
  std::string_view sftp_group() const override { return "qorin-sftp"; }
  std::string_view vsftpd_binary() const override { return "/usr/sbin/vsftpd"; }
  std::string_view ftps_group() const override { return "qorin-ftps"; }
  std::string_view useradd_binary() const override { return "/usr/sbin/useradd"; }
  std::string_view userdel_binary() const override { return "/usr/sbin/userdel"; }
  std::string_view usermod_binary() const override { return "/usr/sbin/usermod"; }
  std::string_view pkill_binary() const override { return "/usr/bin/pkill"; }
  std::string_view passwd_binary() const override { return "/usr/bin/passwd"; }
  std::string_view getent_binary() const override { return "/usr/bin/getent"; }
  std::string_view setquota_binary() const override { return "/usr/sbin/setquota"; }
  std::string_view quota_binary() const override { return "/usr/bin/quota"; }
  std::string_view quotaon_binary() const override { return "/usr/sbin/quotaon"; }
  std::string_view id_binary() const override { return "/usr/bin/id"; }
  std::string_view chmod_binary() const override { return "/usr/bin/chmod"; }
  std::string_view chgrp_binary() const override { return "/usr/bin/chgrp"; }
  std::string_view chpasswd_binary() const override { return "/usr/sbin/chpasswd"; }
  std::string_view systemd_unit_directory() const override { return "/etc/systemd/system"; }
  std::string_view passwd_database() const override { return "/etc/passwd"; }
  std::string_view crontab_binary() const override { return "/usr/bin/crontab"; }
  std::string_view sh_binary() const override { return "/bin/sh"; }
  std::string_view nft_binary() const override { return "/usr/sbin/nft"; }
  std::string_view sshd_config_path() const override { return "/etc/ssh/sshd_config"; }
  std::string_view machine_id_path() const override { return "/etc/machine-id"; }
  std::string_view setpriv_binary() const override { return "/usr/bin/setpriv"; }
};

}  // namespace qorin::distro::adapter
