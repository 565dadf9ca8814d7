// The firewall's listings in the shape of the replies' records.
#pragma once

#include "agent/v1/firewall.pb.h"
#include "ops/firewall/model/active_ban.hpp"
#include "ops/firewall/model/firewall_rule.hpp"

namespace qorin::agent::services::firewall_replies {

// Start port, protocol (1 tcp, 2 udp), source as "address/prefix"
// (0.0.0.0/0 for any source), and the end port only for a range.
v1::FirewallRule listed_rule(const ops::firewall::FirewallRule& rule);

// The address, an empty reason, and the seconds until expiry only for a ban
// that expires, saturated at 4294967295.
v1::BanEntry listed_ban(const ops::firewall::ActiveBan& ban);

}  // namespace qorin::agent::services::firewall_replies
