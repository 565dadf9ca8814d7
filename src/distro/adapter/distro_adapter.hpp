// The one place where the two distribution families differ: every program
// path, unit, package, group and family-specific path that a host operation
// uses comes from here. Every operation is a pure constant; the chosen
// adapter is shared by all threads without a lock.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "distro/detection/distro_info.hpp"

namespace qorin::distro::adapter {

using detection::DistroFamily;

class DistroAdapter {
 public:
  virtual ~DistroAdapter() = default;

  virtual DistroFamily family() const = 0;                       // 0
  virtual std::string_view nologin_shell() const = 0;            // 1
  virtual std::string_view nginx_binary() const = 0;             // 2
  virtual std::string_view nginx_service() const = 0;            // 3
  virtual std::string_view service_manager() const = 0;          // 4
  virtual std::string_view web_server_user() const = 0;          // 5
  virtual std::string_view web_server_group() const = 0;         // 6
  // The four PHP operations take the version text ("8.2") as the caller
  // validated it; they do not check it themselves.
  virtual std::string php_fpm_pool_directory(std::string_view version) const = 0;  // 7
  virtual std::string php_fpm_service(std::string_view version) const = 0;         // 8
  virtual std::string php_fpm_binary(std::string_view version) const = 0;          // 9
  virtual std::string php_package(std::string_view version) const = 0;             // 10
  virtual std::string_view openssl_binary() const = 0;           // 11
  virtual std::string_view package_manager() const = 0;          // 12
  virtual std::string_view tar_binary() const = 0;               // 13
  virtual std::string_view gzip_binary() const = 0;              // 14
  virtual std::string_view database_dump_binary() const = 0;     // 15
  virtual std::string_view mysql_client_binary() const = 0;      // 16
  virtual std::string_view mysql_service() const = 0;            // 17
  virtual std::string_view sftp_group() const = 0;               // 18
  virtual std::string_view vsftpd_binary() const = 0;            // 19
  virtual std::string_view ftps_group() const = 0;               // 20
  // The option names that switch TLS 1.0, 1.1 and 1.2, in that order.
  virtual std::array<std::string_view, 3> vsftpd_tls_version_keys() const = 0;  // 21
  virtual std::string_view useradd_binary() const = 0;           // 22
  virtual std::string_view userdel_binary() const = 0;           // 23
  virtual std::string_view usermod_binary() const = 0;           // 24
  virtual std::string_view pkill_binary() const = 0;             // 25
  virtual std::string_view passwd_binary() const = 0;            // 26
  virtual std::string_view getent_binary() const = 0;            // 27
  virtual std::string_view setquota_binary() const = 0;          // 28
  virtual std::string_view quota_binary() const = 0;             // 29
  virtual std::string_view quotaon_binary() const = 0;           // 30
  virtual std::string_view id_binary() const = 0;                // 31
  virtual std::string_view chmod_binary() const = 0;             // 32
  virtual std::string_view chgrp_binary() const = 0;             // 33
  virtual std::string_view chpasswd_binary() const = 0;          // 34
  virtual std::string_view systemd_unit_directory() const = 0;   // 35
  virtual std::string_view passwd_database() const = 0;          // 36
  virtual std::string_view crontab_binary() const = 0;           // 37
  virtual std::string_view sh_binary() const = 0;                // 38
  virtual std::string_view nft_binary() const = 0;               // 39
  virtual std::string_view cron_service() const = 0;             // 40
  virtual std::string_view ssh_service() const = 0;              // 41
  virtual std::string_view sshd_config_path() const = 0;         // 42
  virtual std::string_view machine_id_path() const = 0;          // 43
  // Web server, database server, cron daemon, SSH server, in that order.
  virtual std::array<std::string_view, 4> managed_units() const = 0;  // 44
  // Where the web server's master writes its pid: a reload only signals the
  // master, and what it then runs is read from its processes.
  virtual std::string_view nginx_pid_file() const = 0;           // 45
  // The program that takes an account's or the worker's ids before it runs
  // a program for them (util-linux's setpriv; see tool_versions.hpp).
  virtual std::string_view setpriv_binary() const = 0;           // 46
  // Where a version's php-fpm master writes its pid: its reload only
  // signals the master, which opens a new pool's socket later on its own.
  virtual std::string php_fpm_pid_file(std::string_view version) const = 0;  // 47

 protected:
  DistroAdapter() = default;
  DistroAdapter(const DistroAdapter&) = default;
  DistroAdapter& operator=(const DistroAdapter&) = default;
};

// The process-wide adapter of a family: DebianAdapter for Debian, RhelAdapter
// otherwise. The instances are static and live until the process ends.
const DistroAdapter& adapter_for(DistroFamily family);

}  // namespace qorin::distro::adapter
