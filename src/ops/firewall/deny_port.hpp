#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall {

// Removes every managed rule equal to `rule` from the ruleset file (order of
// the others kept) and loads it, under FIREWALL_MUTATIONS (waited for). The
// file is read for `ports`; a host without one starts from the seeded state
// (tcp 80 and 443 from any source). NotFound when no rule is equal, the
// plain line of an SSH port included. The new file must read back with
// `ports` (PortsDisagree otherwise), then apply_ruleset decides.
FirewallResult<void> deny_port(const FirewallHost& host,
                               const distro::adapter::DistroAdapter& adapter,
                               const RulesetPorts& ports, const FirewallRule& rule);

}  // namespace qorin::ops::firewall
