/*
 * Answers the firewall calls by one pattern: check the request, refuse at once if a check fails,
 * otherwise give answer() the host work, the error mapping and the function that builds the ok
 * part. The work lambdas capture the host and adapter handles and the checked values, not `this`
 * or the request, so they can run after the handler has returned. Listing the bans has no input to
 * check, and listing the rules is the one operation that does without the adapter.
 */
#include "agent/services/firewall/firewall_service.hpp"

#include <type_traits>
#include <utility>

#include "agent/services/firewall/firewall_replies.hpp"
#include "agent/services/firewall/firewall_requests.hpp"
#include "agent/services/firewall/firewall_status.hpp"
#include "agent/services/wire/answer.hpp"
#include "ops/firewall/firewall.hpp"

namespace qorin::agent::services {

namespace {

namespace fw = qorin::ops::firewall;
namespace requests = firewall_requests;
namespace replies = firewall_replies;

// Keeps the order of the host's list; an empty list gives an ok part with no rules, not an error.
v1::ListRulesOk rules_ok(const std::vector<fw::FirewallRule>& rules) {
  v1::ListRulesOk ok;
  for (const auto& rule : rules) *ok.add_rules() = replies::listed_rule(rule);
  return ok;
}

v1::ListBansOk bans_ok(const std::vector<fw::ActiveBan>& bans) {
  v1::ListBansOk ok;
  // add_bans() appends an empty record and returns a pointer to it, which the assignment then
  // fills.
  for (const auto& ban : bans) *ok.add_bans() = replies::listed_ban(ban);
  return ok;
}

}  // namespace

void FirewallServiceImpl::list_rules(server::CallHandle call, const v1::ListRulesRequest& request,
                                     Done<v1::ListRulesResponse> done,
                                     server::BlockingPool& pool) const {
  // A repeated number field is stored contiguously, so pointer and size form a span without a
  // copy. The cast is needed because the size is a signed int, which braces would refuse to
  // narrow.
  auto ports = requests::validated_ports(
      {request.ssh_ports().data(), static_cast<std::size_t>(request.ssh_ports().size())},
      request.panel_port());
  // Returning here means that either refuse() or answer() gets `done`, never both.
  if (!ports) return refuse(std::move(ports).error(), done);
  answer<v1::ListRulesResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, ports = std::move(ports).value()] { return fw::list_rules(*host, ports); },
      rules_ok, std::move(done), pool);
}

void FirewallServiceImpl::allow_port(server::CallHandle call, const v1::AllowPortRequest& request,
                                     Done<v1::AllowPortResponse> done,
                                     server::BlockingPool& pool) const {
  // The request's type picks the overload of validated_rule, and the result holds the ports and
  // the rule together.
  auto checked = requests::validated_rule(request);
  if (!checked) return refuse(std::move(checked).error(), done);
  // The checked value is moved into the work, so `checked` must not be read after this call.
  answer<v1::AllowPortResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::allow_port(*host, *adapter, c.ports, c.rule);
      },
      empty_ok<v1::AllowPortOk>, std::move(done), pool);
}

// Differs from allow_port in the host operation and the reply types; the checks are the same code.
void FirewallServiceImpl::deny_port(server::CallHandle call, const v1::DenyPortRequest& request,
                                    Done<v1::DenyPortResponse> done,
                                    server::BlockingPool& pool) const {
  auto checked = requests::validated_rule(request);
  if (!checked) return refuse(std::move(checked).error(), done);
  answer<v1::DenyPortResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::deny_port(*host, *adapter, c.ports, c.rule);
      },
      empty_ok<v1::DenyPortOk>, std::move(done), pool);
}

void FirewallServiceImpl::ban_address(server::CallHandle call, const v1::BanAddressRequest& request,
                                      Done<v1::BanAddressResponse> done,
                                      server::BlockingPool& pool) const {
  // The duration passes through unchanged, so 0 reaches the host operation as 0 and still means a
  // ban for good.
  auto checked = requests::validated_ban(request.address(), request.duration_seconds());
  if (!checked) return refuse(std::move(checked).error(), done);
  answer<v1::BanAddressResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::ban_address(*host, *adapter, c.address, c.duration_seconds);
      },
      empty_ok<v1::BanAddressOk>, std::move(done), pool);
}

void FirewallServiceImpl::unban_address(server::CallHandle call,
                                        const v1::UnbanAddressRequest& request,
                                        Done<v1::UnbanAddressResponse> done,
                                        server::BlockingPool& pool) const {
  // Uses validated_address rather than validated_ban, since the request has no duration and
  // loopback must be accepted here.
  auto address = requests::validated_address(request.address());
  if (!address) return refuse(std::move(address).error(), done);
  answer<v1::UnbanAddressResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, adapter = adapter_, a = std::move(address).value()] {
        return fw::unban_address(*host, *adapter, a);
      },
      empty_ok<v1::UnbanAddressOk>, std::move(done), pool);
}

// The request parameter is unnamed because nothing in it is read, so there is no refusal path.
void FirewallServiceImpl::list_bans(server::CallHandle call, const v1::ListBansRequest&,
                                    Done<v1::ListBansResponse> done,
                                    server::BlockingPool& pool) const {
  answer<v1::ListBansResponse>(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error,
      [host = host_, adapter = adapter_] { return fw::list_bans(*host, *adapter); }, bans_ok,
      std::move(done), pool);
}

// The handlers share one parameter order (call, request, callback, pool), which lets a single
// helper bind them all. Default arguments are not part of a member pointer, so the pool has to be
// supplied by the caller, and a new handler must keep the same shape.
void register_firewall_service(server::RouteTable& routes,
                               std::shared_ptr<const FirewallServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.FirewallService/";
  routes.add(prefix + "ListRules", method_route(impl, &FirewallServiceImpl::list_rules));
  routes.add(prefix + "AllowPort", method_route(impl, &FirewallServiceImpl::allow_port));
  routes.add(prefix + "DenyPort", method_route(impl, &FirewallServiceImpl::deny_port));
  routes.add(prefix + "BanAddress", method_route(impl, &FirewallServiceImpl::ban_address));
  routes.add(prefix + "UnbanAddress", method_route(impl, &FirewallServiceImpl::unban_address));
  routes.add(prefix + "ListBans", method_route(impl, &FirewallServiceImpl::list_bans));
}

}  // namespace qorin::agent::services
