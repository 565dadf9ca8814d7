/*
 * Turns the ruleset file into a RulesetState and sends a new text the other way.
 * read_current_state builds on read_ruleset and falls back to the rendered seed, while
 * write_ruleset parses its text before apply_ruleset gets it. Every parse is made against the
 * ports passed in.
 */
#include "ops/firewall/ruleset_file.hpp"

#include "ops/firewall/apply_ruleset.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/render_commands.hpp"

namespace qorin::ops::firewall {

using core::Err;

FirewallResult<std::optional<RulesetState>> read_ruleset(const FirewallHost& host,
                                                         const RulesetPorts& ports) {
  auto text = host.read_file(std::string(kRulesetPath));
  if (!text) return Err{std::move(text).error()};
  // An absent file is a success holding an empty optional; a failed read has already returned as
  // an error above.
  if (!*text) return std::optional<RulesetState>();
  auto state = RulesetState::parse(**text, ports);
  if (!state) return Err{std::move(state).error()};
  return std::optional<RulesetState>(std::move(state).value());
}

FirewallResult<RulesetState> read_current_state(const FirewallHost& host,
                                                const RulesetPorts& ports) {
  auto read = read_ruleset(host, ports);
  if (!read) return Err{std::move(read).error()};
  if (*read) return std::move(**read);
  auto seed = seed_ruleset(ports);
  if (!seed) return Err{std::move(seed).error()};
  return RulesetState::parse(*seed, ports);
}

FirewallResult<void> write_ruleset(const FirewallHost& host,
                                   const distro::adapter::DistroAdapter& adapter,
                                   const RulesetPorts& ports, const std::string& text) {
  // The parsed state is dropped and its own error with it: whatever parse objects to, the caller
  // gets PortsDisagree.
  if (!RulesetState::parse(text, ports)) return Err{FirewallError(FirewallError::Kind::PortsDisagree)};
  return apply_ruleset(host, adapter, std::string(kRulesetPath), text);
}

}  // namespace qorin::ops::firewall
