// One managed allow rule of the firewall.
#pragma once

#include <optional>
#include <string_view>

#include "core/validation/port.hpp"
#include "core/validation/web.hpp"
#include "templates/nftables/nftables_allow.hpp"

namespace qorin::ops::firewall {

enum class Protocol { Tcp, Udp };

// A plain copyable value. A range covers `port` to `port_end` inclusive and
// always has `port` below `port_end`. The IPv4 network 0.0.0.0/0 stands for
// every source of both families and renders without a source clause; every
// other source, ::/0 included, matches its own family only.
struct FirewallRule {
  Protocol protocol;
  core::validation::Port port;
  std::optional<core::validation::Port> port_end;
  core::validation::SourceCidr source;

  // 0.0.0.0/0.
  static core::validation::SourceCidr any_source();
  bool has_any_source() const;
  bool is_range() const { return port_end.has_value(); }

  // The allow line of the ruleset template for this rule.
  templates::nftables::NftablesAllow to_allow() const;

  bool operator==(const FirewallRule&) const = default;
};

// Reads one effective line of a ruleset file as a rule; nothing when the line
// is not a rule line as the renderer writes them (any whitespace between and
// around the words is accepted).
std::optional<FirewallRule> parse_rule(std::string_view line);

}  // namespace qorin::ops::firewall
