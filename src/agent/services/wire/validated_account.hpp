// The account-name check shared by the services: a request's account name
// becomes an AccountName, or the in-band error its reply carries at once
// (code InvalidArgument, the name error's text, empty detail; no work starts).
#pragma once

#include <string_view>

#include "agent/rpc/envelope.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"

namespace qorin::agent::services {

core::Result<core::validation::AccountName, v1::AgentError> validated_account(std::string_view text);

}  // namespace qorin::agent::services
