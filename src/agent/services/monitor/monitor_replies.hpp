// The monitor's readings in the shape of the replies' Ok messages.
#pragma once

#include <vector>

#include "agent/v1/monitor.pb.h"
#include "ops/monitor/model/account_disk_usage.hpp"
#include "ops/monitor/model/host_metrics.hpp"
#include "ops/monitor/model/quota_enforceability_status.hpp"
#include "ops/monitor/model/server_fingerprint_inputs.hpp"
#include "ops/monitor/model/service_status.hpp"
#include "ops/monitor/model/sftp_jail_status.hpp"

namespace qorin::agent::services::monitor_replies {

v1::HostMetrics host_metrics_ok(const ops::monitor::HostMetrics& metrics);

// One record per managed unit, in list order. The unit's name is not sent: the
// role is the entry's position (1 web server, 3 database, 5 cron, 6 SSH).
v1::GetServiceStatusesOk service_statuses_ok(
    const std::vector<ops::monitor::ServiceStatus>& statuses);

v1::GetAccountsDiskUsageOk accounts_disk_usage_ok(
    const std::vector<ops::monitor::AccountDiskUsage>& usage);

v1::GetSftpJailStatusOk sftp_jail_status_ok(const ops::monitor::SftpJailStatus& status);

v1::GetQuotaEnforceabilityOk quota_enforceability_ok(
    const ops::monitor::QuotaEnforceabilityStatus& status);

v1::GetServerFingerprintInputsOk server_fingerprint_inputs_ok(
    const ops::monitor::ServerFingerprintInputs& inputs);

}  // namespace qorin::agent::services::monitor_replies
