#include "ops/firewall/list_rules.hpp"

#include "ops/firewall/ruleset_file.hpp"

namespace qorin::ops::firewall {

FirewallResult<std::vector<FirewallRule>> list_rules(const FirewallHost& host,
                                                     const RulesetPorts& ports) {
  auto read = read_ruleset(host, ports);
  if (!read) return core::Err{std::move(read).error()};
  if (!*read) return std::vector<FirewallRule>();
  return (*read)->rules();
}

}  // namespace qorin::ops::firewall
