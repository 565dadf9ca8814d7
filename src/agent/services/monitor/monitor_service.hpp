// MonitorService: six read-only readings of the host for the panel's
// dashboard. Each runs its reading on the blocking pool and answers with the
// result or the reading's failure in the reply; the status stays OK.
#pragma once

#include <functional>
#include <memory>

#include "agent/server/blocking_pool.hpp"
#include "agent/server/routes.hpp"
#include "agent/v1/monitor.pb.h"
#include "distro/distro.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::agent::services {

class MonitorServiceImpl {
 public:
  template <class Resp>
  using Done = std::function<void(Resp)>;

  // `adapter` is the one chosen at start-up and lives as long as the process.
  MonitorServiceImpl(std::shared_ptr<const ops::monitor::MonitorHost> host,
                     const distro::DistroAdapter& adapter)
      : host_(std::move(host)), adapter_(&adapter) {}

  // Each runs its reading on `pool` and hands `done` the reply there. Work
  // whose call is over before it starts is not started, and `done` is not
  // called. The requests carry nothing to read.
  void get_host_metrics(server::CallHandle call, Done<v1::GetHostMetricsResponse> done,
                        server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_service_statuses(server::CallHandle call, Done<v1::GetServiceStatusesResponse> done,
                            server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_accounts_disk_usage(server::CallHandle call, Done<v1::GetAccountsDiskUsageResponse> done,
                               server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_sftp_jail_status(server::CallHandle call, Done<v1::GetSftpJailStatusResponse> done,
                            server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_quota_enforceability(server::CallHandle call,
                                Done<v1::GetQuotaEnforceabilityResponse> done,
                                server::BlockingPool& pool = server::BlockingPool::global()) const;
  void get_server_fingerprint_inputs(
      server::CallHandle call, Done<v1::GetServerFingerprintInputsResponse> done,
      server::BlockingPool& pool = server::BlockingPool::global()) const;

 private:
  std::shared_ptr<const ops::monitor::MonitorHost> host_;
  const distro::DistroAdapter* adapter_;
};

// Adds the six methods to the route table, in route order.
void register_monitor_service(server::RouteTable& routes,
                              std::shared_ptr<const MonitorServiceImpl> impl);

}  // namespace qorin::agent::services
