// Debian and Ubuntu.
#pragma once

#include "distro/adapter/common_adapter.hpp"

namespace qorin::distro::debian {

// Completes CommonAdapter with the values particular to Debian and Ubuntu, which makes it a class
// that adapter_for can instantiate. Fixed values are returned inline, while those built from a PHP
// version return an owned string.
class DebianAdapter final : public adapter::CommonAdapter {
 public:
  adapter::DistroFamily family() const override { return adapter::DistroFamily::Debian; }
  std::string_view nologin_shell() const override { return "/usr/sbin/nologin"; }
  std::string_view web_server_user() const override { return "www-data"; }
  std::string_view web_server_group() const override { return "www-data"; }
  std::string php_fpm_pool_directory(std::string_view version) const override;
  std::string php_fpm_service(std::string_view version) const override;
  std::string php_fpm_binary(std::string_view version) const override;
  std::string php_package(std::string_view version) const override;
  std::string php_fpm_pid_file(std::string_view version) const override;
  std::string_view package_manager() const override { return "/usr/bin/apt-get"; }
  // Callers rely on position: TLS 1.0, 1.1, then 1.2.
  std::array<std::string_view, 3> vsftpd_tls_version_keys() const override {
    return {"ssl_tlsv1", "ssl_tlsv11", "ssl_tlsv12"};
  }
  std::string_view cron_service() const override { return "cron"; }
  std::string_view ssh_service() const override { return "ssh"; }
  // Must agree, in this order, with nginx_service, mysql_service, cron_service and ssh_service,
  // since nothing ties the literals together.
  std::array<std::string_view, 4> managed_units() const override {
    return {"nginx", "mariadb", "cron", "ssh"};
  }
};

}  // namespace qorin::distro::debian
