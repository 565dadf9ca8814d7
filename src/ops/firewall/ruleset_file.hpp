// Reading the ruleset file, the only store of the managed rules, for the
// port rule operations.
#pragma once

#include <optional>
#include <string>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall {

// The state the ruleset file holds for `ports`, or nothing when there is no
// file. RulesetUnreadable, ForeignRuleset, PortsDisagree or RenderFailed: a
// file this agent would not have written, or wrote for other ports, is never
// taken for an empty one, so it is never overwritten.
FirewallResult<std::optional<RulesetState>> read_ruleset(const FirewallHost& host,
                                                         const RulesetPorts& ports);

// The managed rules every operation works from: the file's, or on a host
// without the file the seed the first change will write, as that seed reads
// back for `ports` (an SSH port equal to 80 or 443 swallows that rule into
// its plain line). Listing, allowing and denying so all see the same rules
// before and after the first change.
FirewallResult<RulesetState> read_current_state(const FirewallHost& host,
                                                const RulesetPorts& ports);

// The change every allow and deny ends with: `next` rendered for `ports`,
// read back with the same ports, then applied to the ruleset file. A text
// that does not read back (a panel port equal to an SSH port: the SSH lines
// swallow the panel line) is PortsDisagree and nothing is written, since no
// later request could read or change that file.
FirewallResult<void> write_ruleset(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const RulesetPorts& ports, const std::string& text);

}  // namespace qorin::ops::firewall
