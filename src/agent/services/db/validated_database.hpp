// The checks of a GetDatabaseSize request, before any host work.
#pragma once

#include "agent/v1/common.pb.h"
#include "agent/v1/db.pb.h"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::agent::services {

// The account, then the database name; the first refusal is
// InvalidArgument with the check's text.
core::Result<core::validation::DatabaseName, v1::AgentError> validated_database(
    const v1::GetDatabaseSizeRequest& request);

}  // namespace qorin::agent::services
