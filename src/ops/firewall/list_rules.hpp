#pragma once

#include <vector>

#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall {

// The managed rules of the ruleset file in file order, read for `ports`;
// without a file, the seed rules the first change starts from (see
// read_current_state), so the list agrees with what allow and deny answer.
// Takes no lock: the file is only ever
// replaced by a rename, so this sees the old or the new file whole.
FirewallResult<std::vector<FirewallRule>> list_rules(const FirewallHost& host,
                                                     const RulesetPorts& ports);

}  // namespace qorin::ops::firewall
