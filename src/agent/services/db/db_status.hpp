// How a database failure reaches the panel.
#pragma once

#include "agent/v1/common.pb.h"
#include "ops/db/db_error.hpp"

namespace qorin::agent::services::db_status {

// AlreadyExists and NotFound keep their codes (2 and 3); every other kind is
// a host failure (5). The message is the error's text; the detail is empty.
v1::AgentError to_agent_error(const ops::db::DbError& error);

}  // namespace qorin::agent::services::db_status
