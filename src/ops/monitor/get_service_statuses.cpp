/*
 * Maps what systemctl reports about each managed unit to running, stopped or indeterminate, with a
 * text explaining the state. Each unit is queried by itself, and an inactive one leads to further
 * queries for the sockets that can trigger it.
 */
#include "ops/monitor/get_service_statuses.hpp"

namespace qorin::ops::monitor {
namespace {

std::string state_detail(const UnitReport& r) {
  return r.active_state + " (" + r.sub_state + ")";
}

}  // namespace

MonitorResult<UnitReport> show(const MonitorHost& host, const distro::adapter::DistroAdapter& adapter,
                               const std::string& unit) {
  auto outcome = host.run(std::string(adapter.service_manager()),
                          {"show", "--property=LoadState", "--property=ActiveState",
                           "--property=SubState", "--property=TriggeredBy", "--", unit});
  if (!outcome) return core::Err{outcome.error()};
  if (outcome->exit_status != 0) return core::Err{MonitorError::service_manager(outcome->exit_status)};
  return UnitReport::parse(outcome->stdout);
}

MonitorResult<std::vector<ServiceStatus>> get_service_statuses(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter) {
  std::vector<ServiceStatus> out;
  for (auto unit_name : adapter.managed_units()) {
    std::string unit(unit_name);
    auto report = show(host, adapter, unit);
    if (!report) return core::Err{report.error()};
    const UnitReport& r = *report;

    // Indeterminate is the starting value, so a state not matched below, such as "activating",
    // keeps it along with its "active (sub)" detail.
    ServiceStatus status{unit, ServiceState::Indeterminate, state_detail(r)};
    // Tested before the active state, because systemd also reports a unit it cannot find as
    // inactive, which would read as stopped.
    if (r.load_state == "not-found") {
      status.detail = "the unit is not installed on this host";
    } else if (r.active_state == "active" || r.active_state == "reloading") {
      status.state = ServiceState::Running;
    } else if (r.active_state == "failed") {
      status.state = ServiceState::Stopped;
    } else if (r.active_state == "inactive") {
      status.state = ServiceState::Stopped;
      // A socket-activated service is normally inactive until its first connection, so one
      // listening socket is enough to withdraw the stopped verdict.
      for (auto socket : r.triggering_sockets()) {
        auto socket_report = show(host, adapter, std::string(socket));
        if (!socket_report) return core::Err{socket_report.error()};
        if (socket_report->active_state == "active") {
          status.state = ServiceState::Indeterminate;
          status.detail = "not yet started; " + std::string(socket) + " is listening for it";
          break;
        }
      }
    }
    out.push_back(std::move(status));
  }
  return out;
}

}  // namespace qorin::ops::monitor
