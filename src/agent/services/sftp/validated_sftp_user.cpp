/*
 * Checks the account name, then builds the login from the parsed name and the suffix, answering
 * with both or with the first refusal.
 */
#include "agent/services/sftp/validated_sftp_user.hpp"

#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services::sftp {

core::Result<SftpUser, v1::AgentError> validated_sftp_user(std::string_view account,
                                                           std::string_view suffix) {
  auto name = validated_account(account);
  if (!name) return core::Err{std::move(name).error()};
  // Reads the parsed name, so it must run before name is moved into the result.
  auto login = core::validation::SftpUserName::for_account(*name, suffix);
  if (!login) {
    return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, login.error().message())};
  }
  return SftpUser{std::move(name).value(), std::move(login).value()};
}

}  // namespace qorin::agent::services::sftp
