#pragma once

#include "distro/adapter/distro_adapter.hpp"
#include "ops/monitor/model/quota_enforceability_status.hpp"
#include "ops/monitor/monitor_host.hpp"

namespace qorin::ops::monitor {

// The quota class of "/home" from the mount table and `quotaon -p /home`
// (whose exit status says nothing useful and is not read).
MonitorResult<QuotaEnforceabilityStatus> get_quota_enforceability(
    const MonitorHost& host, const distro::adapter::DistroAdapter& adapter);

}  // namespace qorin::ops::monitor
