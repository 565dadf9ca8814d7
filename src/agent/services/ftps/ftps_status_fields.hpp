// The reply form of an FTPS state: the nine fields that EnableFtpsOk,
// DisableFtpsOk, GetFtpsStatusOk and ReloadFtpsTlsOk share.
#pragma once

#include <cstdint>
#include <string>

#include "ops/ftps/model/ftps_state.hpp"

namespace qorin::agent::services::ftps {

struct FtpsStatusFields {
  bool active = false;
  bool answering = false;
  bool certificate_present = false;  // false without a certificate state
  bool self_signed = false;          // false without a certificate state
  std::string certificate_path;      // empty without a certificate state
  std::uint32_t passive_port_min = 0;  // 0 when unknown
  std::uint32_t passive_port_max = 0;  // 0 when unknown
  bool ipv4_only = false;            // only for a known IPv4-only listen mode
  bool tls_forced = false;           // only when known and true

  // The private key's path is never sent.
  static FtpsStatusFields from_state(const ops::ftps::FtpsState& state);

  // Fills one of the four status messages (they share field numbers).
  template <class Ok>
  Ok to_message() const {
    Ok ok;
    ok.set_active(active);
    ok.set_greeting(answering);
    ok.set_certificate_present(certificate_present);
    ok.set_certificate_self_signed(self_signed);
    ok.set_certificate_path(certificate_path);
    ok.set_passive_port_min(passive_port_min);
    ok.set_passive_port_max(passive_port_max);
    ok.set_ipv4_only(ipv4_only);
    ok.set_tls_required(tls_forced);
    return ok;
  }

  bool operator==(const FtpsStatusFields&) const = default;
};

}  // namespace qorin::agent::services::ftps
