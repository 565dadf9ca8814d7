// Ports and rules written the short way, for the firewall tests.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall::testing {

// For valid ports only: the parse error is not passed on to the test.
inline core::validation::Port port(std::uint32_t p) { return core::validation::Port::parse(p).value(); }

// Overlaps are not checked, so a test can build a panel port equal to an SSH port.
inline RulesetPorts ports(std::vector<std::uint32_t> ssh, std::uint32_t panel) {
  RulesetPorts r{{}, port(panel)};
  for (auto p : ssh) r.ssh_ports.push_back(port(p));
  return r;
}

inline FirewallRule rule(Protocol protocol, std::uint32_t p, const char* source = "0.0.0.0/0",
                         std::optional<std::uint32_t> end = std::nullopt) {
  FirewallRule r{protocol, port(p), std::nullopt,
                 core::validation::SourceCidr::parse(source).value()};
  if (end) r.port_end = port(*end);
  return r;
}
inline FirewallRule tcp(std::uint32_t p, const char* source = "0.0.0.0/0") {
  return rule(Protocol::Tcp, p, source);
}
inline FirewallRule udp(std::uint32_t p, const char* source = "0.0.0.0/0") {
  return rule(Protocol::Udp, p, source);
}

inline RulesetState state(const std::vector<FirewallRule>& rules) {
  RulesetState s;
  // with() returns the changed state, so the result must be assigned back. Rules are added in the
  // order given.
  for (const FirewallRule& r : rules) s = s.with(r);
  return s;
}

inline core::validation::BanAddress address(const char* text) {
  return core::validation::BanAddress::parse_existing(text).value();
}

}  // namespace qorin::ops::firewall::testing
