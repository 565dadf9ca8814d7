// One SSH port of the firewall ruleset and the rules placed on it.
#pragma once

#include <cstdint>
#include <vector>

#include "templates/nftables/nftables_allow.hpp"

namespace qorin::templates::nftables {

struct NftablesSshPort {
  std::uint16_t port = 0;
  // Only their source is used: an SSH port line is always tcp on this port.
  // An empty list gives the plain line that accepts every source.
  std::vector<NftablesAllow> allows;
};

}  // namespace qorin::templates::nftables
