// The checks of the Firewall service's requests. Each returns the checked
// values, or the in-band error its reply carries at once (code
// InvalidArgument, the check's text, empty detail; no work starts).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "agent/v1/common.pb.h"
#include "agent/v1/firewall.pb.h"
#include "core/result.hpp"
#include "core/validation/web.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::agent::services::firewall_requests {

template <class T>
using Checked = core::Result<T, v1::AgentError>;

// The ports a rules request declares: at least one SSH port, then each SSH
// port in order and the panel port 1 to 65535. Order and repeats are kept,
// and the panel port may equal an SSH port (such a request cannot change
// the file: the change would not read back).
Checked<ops::firewall::RulesetPorts> validated_ports(std::span<const std::uint32_t> ssh_ports,
                                                     std::uint32_t panel_port);

// The ports and the rule of AllowPort and DenyPort, checked in this order:
// the ports, `port`, `port_to` (a port, above `port`), `protocol` (1 tcp,
// 2 udp), `source_cidr` (canonical "address/prefix"; the panel sends
// 0.0.0.0/0 for any source). The first failing check is the answer.
struct CheckedRule {
  ops::firewall::RulesetPorts ports;
  ops::firewall::FirewallRule rule;
};
Checked<CheckedRule> validated_rule(const v1::AllowPortRequest& request);
Checked<CheckedRule> validated_rule(const v1::DenyPortRequest& request);

// A new ban: the address (loopback refused: it is accepted before any ban
// is consulted) and the duration, 0 meaning for good.
struct CheckedBan {
  core::validation::BanAddress address;
  std::uint32_t duration_seconds;
};
Checked<CheckedBan> validated_ban(std::string_view address, std::uint32_t duration_seconds);

// An address to unban: the same checks without the loopback refusal.
Checked<core::validation::BanAddress> validated_address(std::string_view address);

}  // namespace qorin::agent::services::firewall_requests
