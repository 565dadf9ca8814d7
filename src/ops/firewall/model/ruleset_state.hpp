// The managed firewall rules, rendered to and read back from the ruleset
// file, their only store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/validation/port.hpp"
#include "ops/firewall/firewall_error.hpp"
#include "ops/firewall/model/firewall_rule.hpp"

namespace qorin::ops::firewall {

// The ports a ruleset is rendered and read for: every port sshd listens on,
// in the order declared, and the panel's port. A port given twice counts
// once: a repeated SSH port would otherwise read back as managed rules and
// grow the file on every render.
struct RulesetPorts {
  std::vector<core::validation::Port> ssh_ports;
  core::validation::Port panel_port;

  // The SSH ports without repeats, first occurrence kept.
  std::vector<core::validation::Port> distinct_ssh_ports() const;
};

class RulesetState {
 public:
  // The empty state: a host that has no ruleset file yet.
  RulesetState() = default;

  // A copy with `rule` appended; duplicates are the caller's concern.
  RulesetState with(const FirewallRule& rule) const;

  // The whole text of the ruleset file. Rules that are tcp on a single SSH
  // port go with that port's line (and replace its plain line); every other
  // rule keeps its order after the panel line.
  core::Result<std::string, FirewallError> render(const RulesetPorts& ports) const;

  // The state held by a ruleset file. Refuses any file this agent would not
  // have written (ForeignRuleset) and one rendered for other ports
  // (PortsDisagree). Comments after the first line, blank lines and
  // indentation may differ from what the renderer wrote.
  static core::Result<RulesetState, FirewallError> parse(std::string_view text,
                                                         const RulesetPorts& ports);

  const std::vector<FirewallRule>& rules() const { return rules_; }
  bool operator==(const RulesetState&) const = default;

 private:
  explicit RulesetState(std::vector<FirewallRule> rules) : rules_(std::move(rules)) {}
  std::vector<FirewallRule> rules_;
};

// The lines that take part in reading: split at "\n", one trailing "\r"
// removed, trimmed, without empty lines and comments.
std::vector<std::string_view> effective_lines(std::string_view text);

// Drops the fixed lines (the SSH lines and the panel line) from the rule
// lines of a file, in file order, and returns the managed rules.
core::Result<std::vector<FirewallRule>, FirewallError> managed_rules(
    const std::vector<FirewallRule>& rules, const RulesetPorts& ports);

}  // namespace qorin::ops::firewall
