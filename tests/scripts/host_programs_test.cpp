// Every program the Debian adapter names is on this host once scripts/deps
// has run: the package lists under scripts/packages are what scripts/run
// installs on a fresh machine, and a program none of them brings fails its
// area's first request there ("could not run ..."). Reads only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "distro/distro.hpp"

namespace qorin {
namespace {

TEST(HostPrograms, EveryProgramTheDebianAdapterRunsIsInstalled) {
  const distro::DebianAdapter a;
  const std::vector<std::string> programs = {
      std::string(a.nologin_shell()),       std::string(a.nginx_binary()),
      std::string(a.service_manager()),     a.php_fpm_binary("8.2"),
      std::string(a.openssl_binary()),      std::string(a.package_manager()),
      std::string(a.tar_binary()),          std::string(a.gzip_binary()),
      std::string(a.database_dump_binary()), std::string(a.mysql_client_binary()),
      std::string(a.vsftpd_binary()),       std::string(a.useradd_binary()),
      std::string(a.userdel_binary()),      std::string(a.usermod_binary()),
      std::string(a.pkill_binary()),        std::string(a.passwd_binary()),
      std::string(a.getent_binary()),       std::string(a.setquota_binary()),
      std::string(a.quota_binary()),        std::string(a.quotaon_binary()),
      std::string(a.id_binary()),           std::string(a.chmod_binary()),
      std::string(a.chgrp_binary()),        std::string(a.chpasswd_binary()),
      std::string(a.crontab_binary()),      std::string(a.sh_binary()),
      std::string(a.nft_binary()),          std::string(a.setpriv_binary()),
  };
  for (const auto& program : programs) {
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program << " is missing: no list in "
                                                  << "scripts/packages brings it";
  }
}

}  // namespace
}  // namespace qorin
