// How a cron failure reaches the panel: the code of each CronError kind; the
// message is the error's text, the detail empty.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/cron/cron_error.hpp"

namespace qorin::agent::services::cron_status {

// EntryExists 2, NoSuchEntry 3, AllowanceUsedUp 10, every other kind 5.
v1::AgentError to_agent_error(const ops::cron::CronError& error);

}  // namespace qorin::agent::services::cron_status
