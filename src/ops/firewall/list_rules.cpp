/*
 * Lists the managed rules by reading the current state through read_current_state and copying out
 * its rules; a read error is passed on unchanged.
 */
#include "ops/firewall/list_rules.hpp"

#include "ops/firewall/ruleset_file.hpp"

namespace qorin::ops::firewall {

FirewallResult<std::vector<FirewallRule>> list_rules(const FirewallHost& host,
                                                     const RulesetPorts& ports) {
  auto read = read_current_state(host, ports);
  if (!read) return core::Err{std::move(read).error()};
  return read->rules();
}

}  // namespace qorin::ops::firewall
