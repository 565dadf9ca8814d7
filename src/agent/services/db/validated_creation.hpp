// The checks of a CreateDatabase request, before any host work.
#pragma once

#include "agent/v1/common.pb.h"
#include "agent/v1/db.pb.h"
#include "core/result.hpp"
#include "ops/db/model/create_database_request.hpp"

namespace qorin::agent::services {

// The account, then the database name, the user name and the password; the
// names are the account's name, "_" and the request's suffix. The first
// refusal is InvalidArgument with the check's text.
core::Result<ops::db::CreateDatabaseRequest, v1::AgentError> validated_creation(
    const v1::CreateDatabaseRequest& request);

}  // namespace qorin::agent::services
