/*
 * Copies one firewall rule or one active ban into its wire record, leaving the optional field
 * unset for a single port or a ban without expiry.
 */
#include "agent/services/firewall/firewall_replies.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qorin::agent::services::firewall_replies {

v1::FirewallRule listed_rule(const ops::firewall::FirewallRule& rule) {
  v1::FirewallRule out;
  out.set_port(rule.port.value());
  out.set_protocol(rule.protocol == ops::firewall::Protocol::Tcp ? 1 : 2);
  out.set_source_cidr(rule.source.to_string());
  if (rule.port_end) out.set_port_to(rule.port_end->value());
  return out;
}

v1::BanEntry listed_ban(const ops::firewall::ActiveBan& ban) {
  v1::BanEntry out;
  out.set_address(ban.address.to_string());
  if (ban.expires) {
    // The clamp runs in 64 bits before the cast: 4294967296 becomes 4294967295, where the cast
    // alone would give 0.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    out.set_expires_in_seconds(static_cast<std::uint32_t>(std::min(*ban.expires, kMax)));
  }
  return out;
}

}  // namespace qorin::agent::services::firewall_replies
