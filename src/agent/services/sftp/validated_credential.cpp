/*
 * Parses a password and turns a parse failure into an error ready for the reply, so a caller holds
 * either a Password or a refusal.
 */
#include "agent/services/sftp/validated_credential.hpp"

namespace qorin::agent::services::sftp {

core::Result<core::validation::Password, v1::AgentError> validated_credential(std::string_view text) {
  auto password = core::validation::Password::parse(text);
  if (!password) {
    return core::Err{
        rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, password.error().message())};
  }
  return std::move(password).value();
}

}  // namespace qorin::agent::services::sftp
