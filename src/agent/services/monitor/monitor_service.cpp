/*
 * Answers each monitoring call by handing one ops reading, the monitor error mapper and a
 * success-reply builder to the shared answer helper. The six methods follow the same path and
 * differ in the reading, the reply builder and whether the reading needs the distro adapter.
 * Routes reach them through reading_route, which turns a pointer to one of these methods into a
 * handler, so a request goes from route table to method to pool. The host and adapter are set at
 * construction and not reassigned here, which lets one const instance serve all six routes.
 */
#include "agent/services/monitor/monitor_service.hpp"

#include <utility>

#include "agent/services/monitor/monitor_replies.hpp"
#include "agent/services/monitor/monitor_status.hpp"
#include "agent/services/wire/answer.hpp"
#include "ops/monitor/monitor.hpp"

namespace qorin::agent::services {

namespace {

namespace mon = qorin::ops::monitor;
namespace replies = monitor_replies;

}  // namespace

void MonitorServiceImpl::get_host_metrics(server::CallHandle call,
                                          Done<v1::GetHostMetricsResponse> done,
                                          server::BlockingPool& pool) const {
  // The closure copies the shared pointer instead of capturing this, so the host stays alive until
  // the reading has run even if the service object is gone by then. This is the one reading that
  // takes no adapter.
  answer<v1::GetHostMetricsResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_] { return mon::get_host_metrics(*host); }, replies::host_metrics_ok,
      std::move(done), pool);
}

void MonitorServiceImpl::get_service_statuses(server::CallHandle call,
                                              Done<v1::GetServiceStatusesResponse> done,
                                              server::BlockingPool& pool) const {
  // The adapter is captured as a plain pointer and adds no ownership: it relies on the adapter
  // outliving the queued work. It cannot be null, because the constructor takes its address from a
  // reference.
  answer<v1::GetServiceStatusesResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_, adapter = adapter_] { return mon::get_service_statuses(*host, *adapter); },
      replies::service_statuses_ok, std::move(done), pool);
}

void MonitorServiceImpl::get_accounts_disk_usage(server::CallHandle call,
                                                 Done<v1::GetAccountsDiskUsageResponse> done,
                                                 server::BlockingPool& pool) const {
  // call and done are moved into the helper, so neither may be used in this method after the call.
  answer<v1::GetAccountsDiskUsageResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_, adapter = adapter_] { return mon::get_accounts_disk_usage(*host, *adapter); },
      replies::accounts_disk_usage_ok, std::move(done), pool);
}

void MonitorServiceImpl::get_sftp_jail_status(server::CallHandle call,
                                              Done<v1::GetSftpJailStatusResponse> done,
                                              server::BlockingPool& pool) const {
  answer<v1::GetSftpJailStatusResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_, adapter = adapter_] { return mon::get_sftp_jail_status(*host, *adapter); },
      replies::sftp_jail_status_ok, std::move(done), pool);
}

void MonitorServiceImpl::get_quota_enforceability(server::CallHandle call,
                                                  Done<v1::GetQuotaEnforceabilityResponse> done,
                                                  server::BlockingPool& pool) const {
  answer<v1::GetQuotaEnforceabilityResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_, adapter = adapter_] { return mon::get_quota_enforceability(*host, *adapter); },
      replies::quota_enforceability_ok, std::move(done), pool);
}

void MonitorServiceImpl::get_server_fingerprint_inputs(
    server::CallHandle call, Done<v1::GetServerFingerprintInputsResponse> done,
    server::BlockingPool& pool) const {
  answer<v1::GetServerFingerprintInputsResponse>(
      std::move(call), labels::kMonitoring, &monitor_status::to_agent_error,
      [host = host_, adapter = adapter_] {
        // The dereferences happen when the closure runs, through its own copies of the two
        // pointers, not through the service's fields.
        return mon::get_server_fingerprint_inputs(*host, *adapter);
      },
      replies::server_fingerprint_inputs_ok, std::move(done), pool);
}

namespace {

// One route: the request is decoded (and dropped: it defines no fields), the
// reading answers through the reply.
template <class Req, class Resp>
server::Route reading_route(std::shared_ptr<const MonitorServiceImpl> impl,
                            void (MonitorServiceImpl::*method)(server::CallHandle,
                                                               MonitorServiceImpl::Done<Resp>,
                                                               server::BlockingPool&) const) {
  // The pool is passed explicitly because default arguments are not part of a member pointer's
  // type, so the declared default does not apply here. The handler owns a share of impl, which
  // keeps the service alive as long as the route does. reply is captured by copy since the
  // callback becomes a std::function, which needs a copyable target.
  return unary<Req, Resp>(
      [impl = std::move(impl), method](server::CallHandle call, Req, Reply<Resp> reply) {
        ((*impl).*method)(
            std::move(call), [reply](Resp r) { reply.send(r); }, server::BlockingPool::global());
      });
}

}  // namespace

// impl is copied into each handler, so the six routes share one service instance.
void register_monitor_service(server::RouteTable& routes,
                              std::shared_ptr<const MonitorServiceImpl> impl) {
  // gRPC paths have the form /package.Service/Method, so this text must match the proto names
  // exactly, trailing slash included. The first route, for example, becomes
  // /qorin.agent.v1.MonitorService/GetHostMetrics.
  const std::string prefix = "/qorin.agent.v1.MonitorService/";
  // Only the request type is spelled out; the response type is deduced from the method's Done
  // parameter. The methods take no request, so the compiler cannot notice a request type paired
  // with the wrong method.
  routes.add(prefix + "GetHostMetrics",
             reading_route<v1::GetHostMetricsRequest>(impl, &MonitorServiceImpl::get_host_metrics));
  routes.add(prefix + "GetServiceStatuses", reading_route<v1::GetServiceStatusesRequest>(
                                                impl, &MonitorServiceImpl::get_service_statuses));
  routes.add(prefix + "GetAccountsDiskUsage",
             reading_route<v1::GetAccountsDiskUsageRequest>(
                 impl, &MonitorServiceImpl::get_accounts_disk_usage));
  routes.add(prefix + "GetSftpJailStatus", reading_route<v1::GetSftpJailStatusRequest>(
                                               impl, &MonitorServiceImpl::get_sftp_jail_status));
  routes.add(prefix + "GetQuotaEnforceability",
             reading_route<v1::GetQuotaEnforceabilityRequest>(
                 impl, &MonitorServiceImpl::get_quota_enforceability));
  routes.add(prefix + "GetServerFingerprintInputs",
             reading_route<v1::GetServerFingerprintInputsRequest>(
                 impl, &MonitorServiceImpl::get_server_fingerprint_inputs));
}

}  // namespace qorin::agent::services
