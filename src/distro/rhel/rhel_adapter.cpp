/*
 * Builds the PHP paths and names from the version with its dots removed, so "8.2" and "82" give
 * the same result. The version goes into the paths unchecked otherwise.
 */
#include "distro/rhel/rhel_adapter.hpp"

namespace qorin::distro::rhel {
namespace {

// The Remi collections name a version without its dots: 8.2 is php82.
std::string collection(std::string_view version) {
  std::string out;
  out.reserve(version.size());
  for (char c : version) {
    if (c != '.') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string RhelAdapter::php_fpm_pool_directory(std::string_view version) const {
  return "/etc/opt/remi/php" + collection(version) + "/php-fpm.d";
}

// For 8.2 this is "php82-php-fpm".
std::string RhelAdapter::php_fpm_service(std::string_view version) const {
  return "php" + collection(version) + "-php-fpm";
}

std::string RhelAdapter::php_fpm_binary(std::string_view version) const {
  return "/opt/remi/php" + collection(version) + "/root/usr/sbin/php-fpm";
}

// The package carries the same name as its service, so a change to the service name also changes
// what is installed.
std::string RhelAdapter::php_package(std::string_view version) const {
  return php_fpm_service(version);
}

std::string RhelAdapter::php_fpm_pid_file(std::string_view version) const {
  return "/var/opt/remi/php" + collection(version) + "/run/php-fpm/php-fpm.pid";
}

}  // namespace qorin::distro::rhel
