// The monitor's six readings of the host, for the Monitor service.
#pragma once

#include "ops/monitor/get_accounts_disk_usage.hpp"
#include "ops/monitor/get_host_metrics.hpp"
#include "ops/monitor/get_quota_enforceability.hpp"
#include "ops/monitor/get_server_fingerprint_inputs.hpp"
#include "ops/monitor/get_service_statuses.hpp"
#include "ops/monitor/get_sftp_jail_status.hpp"
#include "ops/monitor/process_monitor_host.hpp"
