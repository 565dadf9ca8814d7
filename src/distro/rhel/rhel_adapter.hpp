// AlmaLinux and Rocky Linux, with PHP from the Remi collections.
#pragma once

#include "distro/adapter/common_adapter.hpp"

namespace qorin::distro::rhel {

// Supplies the values that differ by distribution family, as overrides of the common adapter. The
// fixed ones are views of string literals, which stay valid for the whole run; the PHP ones depend
// on the version and return new strings.
class RhelAdapter final : public adapter::CommonAdapter {
 public:
  adapter::DistroFamily family() const override { return adapter::DistroFamily::Rhel; }
  std::string_view nologin_shell() const override { return "/sbin/nologin"; }
  std::string_view web_server_user() const override { return "nginx"; }
  std::string_view web_server_group() const override { return "nginx"; }
  std::string php_fpm_pool_directory(std::string_view version) const override;
  std::string php_fpm_service(std::string_view version) const override;
  std::string php_fpm_binary(std::string_view version) const override;
  std::string php_package(std::string_view version) const override;
  std::string php_fpm_pid_file(std::string_view version) const override;
  std::string_view package_manager() const override { return "/usr/bin/dnf"; }
  std::array<std::string_view, 3> vsftpd_tls_version_keys() const override {
    return {"ssl_tlsv1", "ssl_tlsv1_1", "ssl_tlsv1_2"};
  }
  // The unit is crond here, where Debian calls it cron.
  std::string_view cron_service() const override { return "crond"; }
  std::string_view ssh_service() const override { return "sshd"; }
  // Repeats the names given by cron_service and ssh_service, so a rename must be made in both
  // places.
  std::array<std::string_view, 4> managed_units() const override {
    return {"nginx", "mariadb", "crond", "sshd"};
  }
};

}  // namespace qorin::distro::rhel
