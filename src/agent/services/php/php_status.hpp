// How a PHP failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/php/php_op_error.hpp"

namespace qorin::agent::services::php_status {

// The message is the error's text. Input failures (an unsupported version,
// a refused setting or value, a worker budget out of range) are 1
// InvalidArgument; NotInstalled and Validation 4 Rejected; Busy 9; every
// other failure 5 HostFailure. Validation, Reload, PackageManager and
// EnableService also carry their program's text alone in the detail; every
// other detail is empty.
v1::AgentError to_agent_error(const ops::php::PhpOpError& error);

}  // namespace qorin::agent::services::php_status
