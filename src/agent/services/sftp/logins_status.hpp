// How a login-locking failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/logins/logins_error.hpp"

namespace qorin::agent::services::logins_status {

// AccountUnreadable 3, Busy 9, every other variant 5. The message is the
// error's text; the detail is empty.
v1::AgentError to_agent_error(const ops::logins::LoginsError& error);

}  // namespace qorin::agent::services::logins_status
