/*
 * Turns the raw numbers and strings of firewall requests into typed ports, rules and addresses, or
 * into an InvalidArgument error with the failing check's text. The first failure ends the checks.
 * Both rule requests run through one template, which starts with the same port list check that
 * validated_ports offers on its own, so a bad list is refused alike everywhere.
 */
#include "agent/services/firewall/firewall_requests.hpp"

#include <optional>

#include "agent/rpc/envelope.hpp"
#include "core/validation/port.hpp"
#include "ops/firewall/firewall_error.hpp"

namespace qorin::agent::services::firewall_requests {
namespace {

using core::Err;
using core::validation::Port;
namespace fw = qorin::ops::firewall;

v1::AgentError invalid(std::string message) {
  return rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message));
}

Checked<Port> checked_port(std::uint32_t value) {
  auto port = Port::parse(value);
  if (!port) return Err{invalid(port.error().message())};
  return *port;
}

// AllowPort and DenyPort requests are separate message types with the same accessors, so one
// template keeps their checks and the order of them identical.
template <class Request>
Checked<CheckedRule> rule_of(const Request& request) {
  auto ports = validated_ports({request.ssh_ports().data(),
                                static_cast<std::size_t>(request.ssh_ports().size())},
                               request.panel_port());
  if (!ports) return Err{std::move(ports).error()};
  auto port = checked_port(request.port());
  if (!port) return Err{std::move(port).error()};
  std::optional<Port> port_end;
  // An absent `port_to` means a single port. A present one is checked even when it is 0, which is
  // no valid port.
  if (request.has_port_to()) {
    auto end = checked_port(request.port_to());
    if (!end) return Err{std::move(end).error()};
    // An end equal to the start is refused as well: 80 to 80 is an invalid range, 80 to 81 passes.
    if (!(*port < *end))
      return Err{invalid(fw::FirewallError(fw::FirewallError::Kind::InvalidRange).message())};
    port_end = *end;
  }
  // Needs no initial value, because the default branch returns: a protocol of 0 or 3 never reaches
  // the rule built below.
  fw::Protocol protocol;
  switch (request.protocol()) {
    case 1:
      protocol = fw::Protocol::Tcp;
      break;
    case 2:
      protocol = fw::Protocol::Udp;
      break;
    default:
      return Err{invalid("a firewall rule needs a protocol: tcp or udp")};
  }
  auto source = core::validation::SourceCidr::parse(request.source_cidr());
  if (!source) return Err{invalid(source.error().message())};
  return CheckedRule{std::move(ports).value(), fw::FirewallRule{protocol, *port, port_end, *source}};
}

}  // namespace

Checked<ops::firewall::RulesetPorts> validated_ports(std::span<const std::uint32_t> ssh_ports,
                                                     std::uint32_t panel_port) {
  if (ssh_ports.empty()) {
    return Err{invalid(
        "a firewall request must name every port this host's sshd listens on; the list was empty")};
  }
  std::vector<Port> ssh;
  for (std::uint32_t value : ssh_ports) {
    auto port = checked_port(value);
    if (!port) return Err{std::move(port).error()};
    ssh.push_back(*port);
  }
  auto panel = checked_port(panel_port);
  if (!panel) return Err{std::move(panel).error()};
  return ops::firewall::RulesetPorts{std::move(ssh), *panel};
}

Checked<CheckedRule> validated_rule(const v1::AllowPortRequest& request) { return rule_of(request); }

Checked<CheckedRule> validated_rule(const v1::DenyPortRequest& request) { return rule_of(request); }

Checked<CheckedBan> validated_ban(std::string_view address, std::uint32_t duration_seconds) {
  auto parsed = core::validation::BanAddress::parse(address);
  if (!parsed) return Err{invalid(parsed.error().message())};
  // The duration has no check of its own; the full 32-bit range is accepted, 0 included.
  return CheckedBan{*parsed, duration_seconds};
}

Checked<core::validation::BanAddress> validated_address(std::string_view address) {
  // With parse() here, a loopback address that is already banned could not be unbanned through
  // this request.
  auto parsed = core::validation::BanAddress::parse_existing(address);
  if (!parsed) return Err{invalid(parsed.error().message())};
  return *parsed;
}

}  // namespace qorin::agent::services::firewall_requests
