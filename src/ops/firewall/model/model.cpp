/*
 * Converts between the text of the ruleset file and the list of managed rules. Rendering fills a
 * template record and lets it write the text; parsing renders a reference with placeholder ports,
 * compares the fixed lines with it, reads the lines between as rules, and passes them to
 * managed_rules, which takes out the SSH and panel lines. Both directions must be given the same
 * RulesetPorts, because those ports decide which lines count as fixed.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "core/text/white_space.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/port_span.hpp"
#include "ops/firewall/model/ruleset_state.hpp"
#include "templates/nftables/nftables_ruleset.hpp"

namespace qorin::ops::firewall {
namespace {

using core::Err;
using core::validation::Port;
using core::text::trim;
using core::text::words;
using core::validation::SourceCidr;
namespace nft = templates::nftables;

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view first_line(std::string_view text) {
  return strip_cr(text.substr(0, text.find('\n')));
}

// A tcp rule on a single port that is one of the SSH ports.
bool on_ssh_port(const FirewallRule& rule, const std::vector<Port>& ssh_ports) {
  // A range does not count, even when it covers an SSH port: 20-30 with SSH on 22 stays an
  // ordinary rule.
  return rule.protocol == Protocol::Tcp && !rule.is_range() &&
         std::find(ssh_ports.begin(), ssh_ports.end(), rule.port) != ssh_ports.end();
}

// The template record with one SSH port 1 and panel port 2: the reference
// whose fixed lines every file must carry.
core::Result<std::string, FirewallError> reference_text() {
  nft::NftablesRuleset reference{{nft::NftablesSshPort{1, {}}}, {}, 2};
  auto text = reference.render_config();
  if (!text) return Err{FirewallError(FirewallError::Kind::RenderFailed)};
  return std::move(text).value();
}

}  // namespace

std::optional<Port> parse_port(std::string_view text) {
  // Five digits at most keep value at or below 99999, so it cannot overflow; 70000 passes the loop
  // and is left for Port::parse to refuse. The test for a first '0' refuses both "0" and "080".
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  auto port = Port::parse(value);
  if (!port) return std::nullopt;
  return *port;
}

std::optional<PortSpan> PortSpan::parse_rendered(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto port = parse_port(text);
    if (!port) return std::nullopt;
    return PortSpan{*port, std::nullopt};
  }
  auto first = parse_port(text.substr(0, dash));
  auto last = parse_port(text.substr(dash + 1));
  // For "1-2-3" the first dash gives "1" and "2-3", and parse_port refuses the second for its
  // dash.
  if (!first || !last || !(*first < *last)) return std::nullopt;
  return PortSpan{*first, *last};
}

SourceCidr FirewallRule::any_source() {
  static const SourceCidr any = SourceCidr::parse("0.0.0.0/0").value();
  return any;
}

bool FirewallRule::has_any_source() const { return source == any_source(); }

nft::NftablesAllow FirewallRule::to_allow() const {
  nft::NftablesAllow allow;
  allow.protocol = protocol == Protocol::Tcp ? nft::NftablesProtocol::Tcp : nft::NftablesProtocol::Udp;
  allow.port = port.value();
  if (port_end) allow.port_end = port_end->value();
  allow.family = source.is_ipv6() ? "ip6" : "ip";
  allow.any_source = has_any_source();
  if (!allow.any_source) allow.source = source.to_string();
  return allow;
}

std::optional<FirewallRule> parse_rule(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.size() != 4 && w.size() != 7) return std::nullopt;
  Protocol protocol;
  if (w[0] == "tcp") {
    protocol = Protocol::Tcp;
  } else if (w[0] == "udp") {
    protocol = Protocol::Udp;
  } else {
    return std::nullopt;
  }
  if (w[1] != "dport" || w.back() != "accept") return std::nullopt;
  auto span = PortSpan::parse_rendered(w[2]);
  if (!span) return std::nullopt;
  SourceCidr source = FirewallRule::any_source();
  if (w.size() == 7) {
    if (w[4] != "saddr") return std::nullopt;
    auto parsed = SourceCidr::parse(w[5]);
    if (!parsed) return std::nullopt;
    const std::string_view family = parsed->is_ipv6() ? "ip6" : "ip";
    if (w[3] != family) return std::nullopt;
    source = *parsed;
  }
  return FirewallRule{protocol, span->first, span->last, source};
}

std::vector<Port> RulesetPorts::distinct_ssh_ports() const {
  std::vector<Port> out;
  for (const Port& p : ssh_ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

RulesetState RulesetState::with(const FirewallRule& rule) const {
  std::vector<FirewallRule> rules = rules_;
  rules.push_back(rule);
  return RulesetState(std::move(rules));
}

core::Result<std::string, FirewallError> RulesetState::render(const RulesetPorts& ports) const {
  const std::vector<Port> ssh = ports.distinct_ssh_ports();
  nft::NftablesRuleset ruleset;
  for (const Port& p : ssh) ruleset.ssh_ports.push_back({p.value(), {}});
  for (const FirewallRule& rule : rules_) {
    if (on_ssh_port(rule, ssh)) {
      // The search cannot fail: on_ssh_port found the port in ssh, and ruleset.ssh_ports holds one
      // entry for each port of ssh. That is why the iterator is used without a check for the end.
      auto entry = std::find_if(ruleset.ssh_ports.begin(), ruleset.ssh_ports.end(),
                                [&](const nft::NftablesSshPort& e) { return e.port == rule.port.value(); });
      entry->allows.push_back(rule.to_allow());
    } else {
      ruleset.allows.push_back(rule.to_allow());
    }
  }
  ruleset.panel_port = ports.panel_port.value();
  auto text = ruleset.render_config();
  if (!text) return Err{FirewallError(FirewallError::Kind::RenderFailed)};
  return std::move(text).value();
}

// The views point into text, so the caller must keep it alive while using them.
std::vector<std::string_view> effective_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(strip_cr(text.substr(start, end - start)));
    if (!line.empty() && line[0] != '#') out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Expects the SSH lines first, then the panel line, then everything else. With SSH on 22 and the
// panel on 8443, the open rules tcp 22, tcp 8443 and udp 53 give a run of 1, a panel line at index
// 1 and one managed rule, udp 53.
core::Result<std::vector<FirewallRule>, FirewallError> managed_rules(
    const std::vector<FirewallRule>& rules, const RulesetPorts& ports) {
  const FirewallError disagree(FirewallError::Kind::PortsDisagree);
  if (rules.size() < 2) return Err{disagree};
  const std::vector<Port> ssh = ports.distinct_ssh_ports();
  size_t run = 0;
  while (run < rules.size() && on_ssh_port(rules[run], ssh)) ++run;
  if (run == rules.size()) return Err{disagree};
  const FirewallRule& panel = rules[run];
  if (panel.protocol != Protocol::Tcp || panel.is_range() || panel.port != ports.panel_port ||
      !panel.has_any_source())
    return Err{disagree};

  std::vector<FirewallRule> managed;
  // Collects by port in the declared order, which is the order render uses. Two lines for 22 with
  // different sources are both managed, and so is a single line with a narrower source.
  for (const Port& p : ssh) {
    std::vector<FirewallRule> on_port;
    for (size_t i = 0; i < run; ++i)
      if (rules[i].port == p && !rules[i].is_range()) on_port.push_back(rules[i]);
    // A single open line is the plain line every render writes for the port.
    if (on_port.size() == 1 && on_port[0].has_any_source()) continue;
    managed.insert(managed.end(), on_port.begin(), on_port.end());
  }
  managed.insert(managed.end(), rules.begin() + static_cast<std::ptrdiff_t>(run) + 1, rules.end());
  return managed;
}

core::Result<RulesetState, FirewallError> RulesetState::parse(std::string_view text,
                                                              const RulesetPorts& ports) {
  const FirewallError foreign(FirewallError::Kind::ForeignRuleset);
  auto reference = reference_text();
  if (!reference) return Err{reference.error()};
  // The first line is compared on its own because effective_lines drops comments and would lose it
  // if it is one.
  if (text.empty() || first_line(text) != first_line(*reference)) return Err{foreign};

  const std::vector<std::string_view> r = effective_lines(*reference);
  const std::vector<std::string_view> t = effective_lines(text);
  size_t header = 0;
  while (header < r.size() && !parse_rule(r[header])) ++header;
  // Checked before the comparisons, which read header lines from the front of t and two from its
  // end; a shorter file would be read out of bounds.
  if (r.size() < header + 2 || t.size() < header + 2) return Err{foreign};
  if (!std::equal(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(header), t.begin()))
    return Err{foreign};
  if (t[t.size() - 2] != r[r.size() - 2] || t[t.size() - 1] != r[r.size() - 1]) return Err{foreign};

  std::vector<FirewallRule> rules;
  // The last two lines are the closing ones already compared. With a header of 5 and 10 lines in
  // all, indexes 5, 6 and 7 are read as rules.
  for (size_t i = header; i + 2 < t.size(); ++i) {
    auto rule = parse_rule(t[i]);
    if (!rule) return Err{foreign};
    rules.push_back(*rule);
  }
  auto managed = managed_rules(rules, ports);
  if (!managed) return Err{managed.error()};
  return RulesetState(std::move(managed).value());
}

}  // namespace qorin::ops::firewall
