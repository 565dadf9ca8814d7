/*
 * Parsing is the whole check: the name's rules live in AccountName::parse, whose message reaches
 * the caller unchanged under InvalidArgument.
 */
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

core::Result<core::validation::AccountName, v1::AgentError> validated_account(std::string_view text) {
  auto name = core::validation::AccountName::parse(text);
  if (!name) {
    return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, name.error().message())};
  }
  return std::move(name).value();
}

}  // namespace qorin::agent::services
