/*
 * Wraps a monitor error's text in an AgentError under one fixed code, passing no detail.
 */
#include "agent/services/monitor/monitor_status.hpp"

#include "agent/rpc/envelope.hpp"

namespace qorin::agent::services::monitor_status {

v1::AgentError to_agent_error(const ops::monitor::MonitorError& error) {
  return rpc::make_agent_error(rpc::AgentErrorCode::HostFailure, error.to_string());
}

}  // namespace qorin::agent::services::monitor_status
