#pragma once

#include <string>
#include <vector>

#include "distro/adapter/distro_adapter.hpp"
#include "ops/monitor/model/service_status.hpp"
#include "ops/monitor/model/unit_report.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// Asks the service manager for one unit's LoadState, ActiveState, SubState
// and TriggeredBy. A non-zero exit is ServiceManager with that status.
MonitorResult<UnitReport> show(const MonitorHost& host, const distro::adapter::DistroAdapter& adapter,
                               const std::string& unit);

// The four managed units, in the adapter's order. Any failed call of the
// service manager fails the whole reading: no partial list.
MonitorResult<std::vector<ServiceStatus>> get_service_statuses(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::monitor
