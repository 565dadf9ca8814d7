// The FTPS server's whole configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "templates/render_error.hpp"

namespace qorin::templates::vsftpd {

struct VsftpdDaemonConfig {
  std::string_view certificate_file;
  std::string_view private_key_file;
  std::string_view log_file;
  std::optional<std::string_view> pasv_address;
  // The option names that switch TLS 1.0, 1.1 and 1.2; they differ between
  // distribution families, so the caller passes the adapter's spelling. An
  // empty name leaves its line out: the caller found that this host's
  // vsftpd does not recognise the option.
  std::string_view tls10_key;
  std::string_view tls11_key;
  std::string_view tls12_key;
  std::uint32_t max_clients = 0;
  std::uint16_t pasv_min_port = 0;
  std::uint16_t pasv_max_port = 0;
  bool ipv4_only = false;

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::vsftpd
