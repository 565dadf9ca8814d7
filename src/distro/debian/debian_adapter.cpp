/*
 * Builds the Debian names that depend on a PHP version by inserting the version text unchanged, so
 * "8.2" gives "/etc/php/8.2/fpm/pool.d" and "php8.2-fpm".
 */
#include "distro/debian/debian_adapter.hpp"

namespace qorin::distro::debian {

std::string DebianAdapter::php_fpm_pool_directory(std::string_view version) const {
  return "/etc/php/" + std::string(version) + "/fpm/pool.d";
}

std::string DebianAdapter::php_fpm_service(std::string_view version) const {
  return "php" + std::string(version) + "-fpm";
}

std::string DebianAdapter::php_fpm_binary(std::string_view version) const {
  return "/usr/sbin/php-fpm" + std::string(version);
}

// Package and unit share one name here, so changing the service name changes the package name too.
std::string DebianAdapter::php_package(std::string_view version) const {
  return php_fpm_service(version);
}

std::string DebianAdapter::php_fpm_pid_file(std::string_view version) const {
  return "/run/php/php" + std::string(version) + "-fpm.pid";
}

}  // namespace qorin::distro::debian
