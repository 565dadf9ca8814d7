#include "agent/services/firewall/firewall_service.hpp"

#include <type_traits>
#include <utility>

#include "agent/services/firewall/firewall_replies.hpp"
#include "agent/services/firewall/firewall_requests.hpp"
#include "agent/services/firewall/firewall_status.hpp"
#include "agent/services/wire/handlers.hpp"
#include "agent/services/wire/run_blocking.hpp"
#include "ops/firewall/firewall.hpp"

namespace qorin::agent::services {

namespace {

namespace fw = qorin::ops::firewall;
namespace requests = firewall_requests;
namespace replies = firewall_replies;

// The step every method shares once its request is checked: `work` runs on
// the pool and the reply carries `convert` of its value (nothing for an
// operation without one), or the failure.
template <class Resp, class Work, class Convert>
void answer(server::CallHandle call, Work work, Convert convert,
            FirewallServiceImpl::Done<Resp> done, server::BlockingPool& pool) {
  run_blocking(
      std::move(call), labels::kFirewall, &firewall_status::to_agent_error, std::move(work),
      [convert = std::move(convert), done = std::move(done)](auto outcome) {
        using T = typename decltype(outcome)::value_type;
        Resp reply;
        if (!outcome) {
          *reply.mutable_error() = std::move(outcome).error();
        } else if constexpr (std::is_void_v<T>) {
          *reply.mutable_ok() = convert();
        } else {
          *reply.mutable_ok() = convert(*outcome);
        }
        done(std::move(reply));
      },
      pool);
}

// A refused request: answered at once, nothing runs.
template <class Resp>
void refuse(v1::AgentError error, const FirewallServiceImpl::Done<Resp>& done) {
  Resp reply;
  *reply.mutable_error() = std::move(error);
  done(std::move(reply));
}

template <class Ok>
Ok empty_ok() {
  return Ok();
}

v1::ListRulesOk rules_ok(const std::vector<fw::FirewallRule>& rules) {
  v1::ListRulesOk ok;
  for (const auto& rule : rules) *ok.add_rules() = replies::listed_rule(rule);
  return ok;
}

v1::ListBansOk bans_ok(const std::vector<fw::ActiveBan>& bans) {
  v1::ListBansOk ok;
  for (const auto& ban : bans) *ok.add_bans() = replies::listed_ban(ban);
  return ok;
}

}  // namespace

void FirewallServiceImpl::list_rules(server::CallHandle call, const v1::ListRulesRequest& request,
                                     Done<v1::ListRulesResponse> done,
                                     server::BlockingPool& pool) const {
  auto ports = requests::validated_ports(
      {request.ssh_ports().data(), static_cast<std::size_t>(request.ssh_ports().size())},
      request.panel_port());
  if (!ports) return refuse(std::move(ports).error(), done);
  answer<v1::ListRulesResponse>(
      std::move(call),
      [host = host_, ports = std::move(ports).value()] { return fw::list_rules(*host, ports); },
      rules_ok, std::move(done), pool);
}

void FirewallServiceImpl::allow_port(server::CallHandle call, const v1::AllowPortRequest& request,
                                     Done<v1::AllowPortResponse> done,
                                     server::BlockingPool& pool) const {
  auto checked = requests::validated_rule(request);
  if (!checked) return refuse(std::move(checked).error(), done);
  answer<v1::AllowPortResponse>(
      std::move(call),
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::allow_port(*host, *adapter, c.ports, c.rule);
      },
      empty_ok<v1::AllowPortOk>, std::move(done), pool);
}

void FirewallServiceImpl::deny_port(server::CallHandle call, const v1::DenyPortRequest& request,
                                    Done<v1::DenyPortResponse> done,
                                    server::BlockingPool& pool) const {
  auto checked = requests::validated_rule(request);
  if (!checked) return refuse(std::move(checked).error(), done);
  answer<v1::DenyPortResponse>(
      std::move(call),
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::deny_port(*host, *adapter, c.ports, c.rule);
      },
      empty_ok<v1::DenyPortOk>, std::move(done), pool);
}

void FirewallServiceImpl::ban_address(server::CallHandle call, const v1::BanAddressRequest& request,
                                      Done<v1::BanAddressResponse> done,
                                      server::BlockingPool& pool) const {
  auto checked = requests::validated_ban(request.address(), request.duration_seconds());
  if (!checked) return refuse(std::move(checked).error(), done);
  answer<v1::BanAddressResponse>(
      std::move(call),
      [host = host_, adapter = adapter_, c = std::move(checked).value()] {
        return fw::ban_address(*host, *adapter, c.address, c.duration_seconds);
      },
      empty_ok<v1::BanAddressOk>, std::move(done), pool);
}

void FirewallServiceImpl::unban_address(server::CallHandle call,
                                        const v1::UnbanAddressRequest& request,
                                        Done<v1::UnbanAddressResponse> done,
                                        server::BlockingPool& pool) const {
  auto address = requests::validated_address(request.address());
  if (!address) return refuse(std::move(address).error(), done);
  answer<v1::UnbanAddressResponse>(
      std::move(call),
      [host = host_, adapter = adapter_, a = std::move(address).value()] {
        return fw::unban_address(*host, *adapter, a);
      },
      empty_ok<v1::UnbanAddressOk>, std::move(done), pool);
}

void FirewallServiceImpl::list_bans(server::CallHandle call, const v1::ListBansRequest&,
                                    Done<v1::ListBansResponse> done,
                                    server::BlockingPool& pool) const {
  answer<v1::ListBansResponse>(
      std::move(call), [host = host_, adapter = adapter_] { return fw::list_bans(*host, *adapter); },
      bans_ok, std::move(done), pool);
}

namespace {

template <class Req, class Resp>
server::Route firewall_route(std::shared_ptr<const FirewallServiceImpl> impl,
                             void (FirewallServiceImpl::*method)(server::CallHandle, const Req&,
                                                                 FirewallServiceImpl::Done<Resp>,
                                                                 server::BlockingPool&) const) {
  return unary<Req, Resp>(
      [impl = std::move(impl), method](server::CallHandle call, Req request, Reply<Resp> reply) {
        ((*impl).*method)(
            std::move(call), request, [reply](Resp r) { reply.send(r); },
            server::BlockingPool::global());
      });
}

}  // namespace

void register_firewall_service(server::RouteTable& routes,
                               std::shared_ptr<const FirewallServiceImpl> impl) {
  const std::string prefix = "/qorin.agent.v1.FirewallService/";
  routes.add(prefix + "ListRules",
             firewall_route<v1::ListRulesRequest>(impl, &FirewallServiceImpl::list_rules));
  routes.add(prefix + "AllowPort",
             firewall_route<v1::AllowPortRequest>(impl, &FirewallServiceImpl::allow_port));
  routes.add(prefix + "DenyPort",
             firewall_route<v1::DenyPortRequest>(impl, &FirewallServiceImpl::deny_port));
  routes.add(prefix + "BanAddress",
             firewall_route<v1::BanAddressRequest>(impl, &FirewallServiceImpl::ban_address));
  routes.add(prefix + "UnbanAddress",
             firewall_route<v1::UnbanAddressRequest>(impl, &FirewallServiceImpl::unban_address));
  routes.add(prefix + "ListBans",
             firewall_route<v1::ListBansRequest>(impl, &FirewallServiceImpl::list_bans));
}

}  // namespace qorin::agent::services
