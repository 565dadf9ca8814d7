// The checks of a DeleteEntry request, before any host work.
#pragma once

#include "agent/v1/common.pb.h"
#include "agent/v1/files.pb.h"
#include "core/result.hpp"
#include "ops/files/model.hpp"

namespace qorin::agent::services {

// The account first, then the path, then the recursive flag (this agent
// removes one file per call); each refusal is InvalidArgument.
core::Result<ops::files::DeleteEntryInput, v1::AgentError> validated_delete(
    const v1::DeleteEntryRequest& request);

}  // namespace qorin::agent::services
