/*
 * Rebuilds the state from empty, copying over the rules that differ from the given one, then
 * renders and writes it under one lock.
 */
#include "ops/firewall/deny_port.hpp"

#include <algorithm>
#include <mutex>

#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/ruleset_file.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<void> deny_port(const FirewallHost& host,
                               const distro::adapter::DistroAdapter& adapter,
                               const RulesetPorts& ports, const FirewallRule& rule) {
  std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
  auto read = read_current_state(host, ports);
  if (!read) return Err{std::move(read).error()};
  const RulesetState& current = *read;

  RulesetState next;
  bool found = false;
  for (const FirewallRule& r : current.rules()) {
    if (r == rule) {
      found = true;
    } else {
      // The call returns the extended state and does not change the one it is called on, so the
      // result must be assigned back.
      next = next.with(r);
    }
  }
  // Returns before write_ruleset, so a request that matches nothing writes nothing.
  if (!found) return Err{FirewallError(FirewallError::Kind::NotFound)};
  auto text = next.render(ports);
  if (!text) return Err{std::move(text).error()};
  return write_ruleset(host, adapter, ports, *text);
}

}  // namespace qorin::ops::firewall
