// How a site failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/sites/sites_op_error.hpp"

namespace qorin::agent::services::site_status {

// The message is the error's text. AlreadyExists 2, NotFound 3, Validation
// and PhpNotInstalled 4 Rejected, OutsideHome 1 InvalidArgument, everything
// else 5 HostFailure. Validation and Reload also carry their program's
// standard error alone in the detail; every other detail is empty.
v1::AgentError to_agent_error(const ops::sites::SitesOpError& error);

}  // namespace qorin::agent::services::site_status
