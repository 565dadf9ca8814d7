#pragma once

#include "ops/monitor/model/host_metrics.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// Two CPU samples a pause apart, then memory, network, load and the root file
// system. The first failure ends it; nothing partial is returned. Blocks for
// the pause: call it on a blocking-pool thread.
MonitorResult<HostMetrics> get_host_metrics(const MonitorHost& host);

}  // namespace qorin::ops::monitor
