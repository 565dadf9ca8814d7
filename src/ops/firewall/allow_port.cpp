/*
 * Reads the ruleset state, forms a second state with the rule added, renders both to text and
 * passes the new text to write_ruleset, with the lock held from read to write so that another
 * change made under it cannot be lost.
 */
#include "ops/firewall/allow_port.hpp"

#include <algorithm>
#include <mutex>

#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/ruleset_file.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<void> allow_port(const FirewallHost& host,
                                const distro::adapter::DistroAdapter& adapter,
                                const RulesetPorts& ports, const FirewallRule& rule) {
  std::lock_guard<std::mutex> lock(FIREWALL_MUTATIONS);
  auto read = read_current_state(host, ports);
  if (!read) return Err{std::move(read).error()};
  const RulesetState& current = *read;

  const FirewallError already(FirewallError::Kind::AlreadyExists);
  const auto& rules = current.rules();
  if (std::find(rules.begin(), rules.end(), rule) != rules.end()) return Err{already};
  auto next_text = current.with(rule).render(ports);
  if (!next_text) return Err{std::move(next_text).error()};
  // The rule can be absent from the list and still add nothing to the file, so the two texts are
  // compared as well.
  auto current_text = current.render(ports);
  if (!current_text) return Err{std::move(current_text).error()};
  if (*next_text == *current_text) return Err{already};
  return write_ruleset(host, adapter, ports, *next_text);
}

}  // namespace qorin::ops::firewall
