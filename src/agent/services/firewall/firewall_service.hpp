// FirewallService: the allowed ports of the ruleset file and the banned
// addresses of the ban table. Each method checks its request (a refusal is
// answered at once, code 1, no work), runs one firewall operation on the
// blocking pool and answers with its result or its failure in the reply;
// the status stays OK.
//
// The rules methods carry the SSH ports the host's sshd listens on and the
// panel's port in every request, because the ruleset file is read and
// rendered for exactly those ports; the ban methods do not. Allowing,
// denying, banning and unbanning wait for each other (FIREWALL_MUTATIONS);
// the two listings never wait.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/firewall.pb.h"
#include "distro/distro.hpp"
#include "ops/firewall/firewall_host.hpp"

namespace qorin::agent::services {

class FirewallServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `host` is shared by every request's work and holds no state; `adapter`
  // is the one chosen at start-up and lives as long as the process.
  FirewallServiceImpl(std::shared_ptr<const ops::firewall::FirewallHost> host,
                      const distro::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // Each checks its request, runs its operation on `pool` and hands `done`
  // the reply there (or at once, for a refused request). Work whose call is
  // over before it starts is not started, and `done` is not called.

  // validated_ports, then list_rules.
  void list_rules(server::CallHandle call, const v1::ListRulesRequest& request,
                  Done<v1::ListRulesResponse> done,
                  server::BlockingPool& pool = server::BlockingPool::global()) const;
  // validated_rule, then allow_port.
  void allow_port(server::CallHandle call, const v1::AllowPortRequest& request,
                  Done<v1::AllowPortResponse> done,
                  server::BlockingPool& pool = server::BlockingPool::global()) const;
  // validated_rule, then deny_port.
  void deny_port(server::CallHandle call, const v1::DenyPortRequest& request,
                 Done<v1::DenyPortResponse> done,
                 server::BlockingPool& pool = server::BlockingPool::global()) const;
  // validated_ban, then ban_address; the reason is not read.
  void ban_address(server::CallHandle call, const v1::BanAddressRequest& request,
                   Done<v1::BanAddressResponse> done,
                   server::BlockingPool& pool = server::BlockingPool::global()) const;
  // validated_address, then unban_address.
  void unban_address(server::CallHandle call, const v1::UnbanAddressRequest& request,
                     Done<v1::UnbanAddressResponse> done,
                     server::BlockingPool& pool = server::BlockingPool::global()) const;
  // No check; list_bans.
  void list_bans(server::CallHandle call, const v1::ListBansRequest& request,
                 Done<v1::ListBansResponse> done,
                 server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::firewall::FirewallHost> host_;
  const distro::DistroAdapter* adapter_;
};

// Adds the six methods to the route table, in route order: ListRules,
// AllowPort, DenyPort, BanAddress, UnbanAddress, ListBans.
void register_firewall_service(server::RouteTable& routes,
                               std::shared_ptr<const FirewallServiceImpl> impl);

}  // namespace qorin::agent::services
