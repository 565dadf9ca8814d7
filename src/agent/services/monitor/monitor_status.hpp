// How a monitor failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/monitor/monitor_error.hpp"

namespace qorin::agent::services::monitor_status {

// Every monitor failure is a host failure; only the message tells them apart.
v1::AgentError to_agent_error(const ops::monitor::MonitorError& error);

}  // namespace qorin::agent::services::monitor_status
