// How a certificate failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/ssl/ssl_op_error.hpp"

namespace qorin::agent::services::ssl_status {

// The message is the error's text. Material the panel sent that cannot be
// used (a mismatching or unreadable key, an unreadable certificate) is 1
// InvalidArgument; SiteNotFound and NoCertificate 3; AlreadyInstalled 2;
// Validation 4 Rejected; everything else 5 HostFailure. Validation and
// Reload carry their program's output alone in the detail; every other
// detail is empty.
v1::AgentError to_agent_error(const ops::ssl::SslOpError& error);

}  // namespace qorin::agent::services::ssl_status
