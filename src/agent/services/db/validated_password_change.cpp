/*
 * Checks a password change and returns the user and password as parsed values, leaving out the
 * account, which is needed here only to check the user name.
 */
#include "agent/services/db/validated_password_change.hpp"

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

core::Result<PasswordChange, v1::AgentError> validated_password_change(
    const v1::SetDatabasePasswordRequest& request) {
  // Returns an Err that converts to the function's result type, so the two later checks can return
  // it directly.
  auto invalid = [](std::string message) {
    return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message))};
  };
  auto account = validated_account(request.account_username());
  if (!account) return core::Err{std::move(account).error()};
  auto user = core::validation::DbUserName::for_account(*account, request.db_username());
  if (!user) return invalid(user.error().message());
  auto password = core::validation::Password::parse(request.password());
  if (!password) return invalid(password.error().message());
  return PasswordChange{std::move(user).value(), std::move(password).value()};
}

}  // namespace qorin::agent::services
