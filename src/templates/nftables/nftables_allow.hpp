// One allow line of the firewall ruleset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "templates/nftables/nftables_protocol.hpp"

namespace qorin::templates::nftables {

struct NftablesAllow {
  NftablesProtocol protocol = NftablesProtocol::Tcp;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_end;  // the last port of a range
  bool any_source = false;                // no source clause is written
  std::string family;                     // "ip" or "ip6"
  std::string source;                     // address/prefix; empty for any source
};

}  // namespace qorin::templates::nftables
