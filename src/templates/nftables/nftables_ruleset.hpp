// The firewall ruleset file (table inet qorin). The firewall reads this file
// back as its only store of rules, so its text is a strict file format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "templates/nftables/nftables_allow.hpp"
#include "templates/nftables/nftables_ssh_port.hpp"
#include "templates/render_error.hpp"

namespace qorin::templates::nftables {

struct NftablesRuleset {
  std::vector<NftablesSshPort> ssh_ports;
  std::vector<NftablesAllow> allows;  // rules on every other port, in order
  std::uint16_t panel_port = 0;

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::nftables
