#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall {

// Adds one managed rule to the ruleset file and loads it, under
// FIREWALL_MUTATIONS (waited for). The file is read for `ports`; a host
// without one starts from the state the render command seeds (tcp 80 and
// 443 from any source), so the first change never shuts out the host's
// websites. AlreadyExists, without running nft, when the state holds an
// equal rule or the rule would not change the file (an any-source tcp rule
// on an SSH port that has no other rule is that port's plain line). The new
// file must read back with `ports` (PortsDisagree otherwise), then
// apply_ruleset decides.
FirewallResult<void> allow_port(const FirewallHost& host,
                                const distro::adapter::DistroAdapter& adapter,
                                const RulesetPorts& ports, const FirewallRule& rule);

}  // namespace qorin::ops::firewall
