// What every daemon operation reports: read fresh from the host each time.
#pragma once

#include <cstdint>
#include <optional>

#include "ops/ftps/model/listen_mode.hpp"
#include "ops/ssl/model/certificate_state.hpp"

namespace qorin::ops::ftps {

struct FtpsState {
  // The material of the host name the caller named; absent when none was.
  std::optional<ssl::CertificateState> certificate;
  // The last "pasv_min_port" and "pasv_max_port" of the file, when each
  // reads as a 16-bit unsigned decimal.
  std::optional<std::uint16_t> passive_port_min;
  std::optional<std::uint16_t> passive_port_max;
  // "systemctl is-active qorin-ftps.service" exited 0.
  bool active = false;
  // 127.0.0.1:21 greeted with "220".
  bool answering = false;
  // Both "force_local_logins_ssl" and "force_local_data_ssl" are exactly
  // "YES"; absent when either key or the file is absent.
  std::optional<bool> tls_forced;
  // From "listen" and "listen_ipv6"; absent for any other pair.
  std::optional<ListenMode> listen_mode;

  bool operator==(const FtpsState&) const = default;
};

}  // namespace qorin::ops::ftps
