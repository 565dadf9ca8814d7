// How an account failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/accounts/account_error.hpp"

namespace qorin::agent::services::account_status {

// The code by kind: InvalidName 1, AlreadyExists 2, NotFound 3, Busy 9, every
// other kind (a tool that failed or could not start, unreadable output or
// host files, another area's failure) HostFailure 5. The message is the
// error's display text; the detail stays empty, so a tool's standard error
// never reaches the panel.
v1::AgentError to_agent_error(const ops::accounts::AccountError& error);

}  // namespace qorin::agent::services::account_status
