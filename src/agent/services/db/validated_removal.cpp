/*
 * Checks the account and the two names of a removal and returns the names together, so the caller
 * gets both or an error.
 */
#include "agent/services/db/validated_removal.hpp"

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

core::Result<DatabaseRemoval, v1::AgentError> validated_removal(
    const v1::DropDatabaseRequest& request) {
  auto invalid = [](std::string message) {
    return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message))};
  };
  auto account = validated_account(request.account_username());
  if (!account) return core::Err{std::move(account).error()};
  auto database = core::validation::DatabaseName::for_account(*account, request.database_name());
  if (!database) return invalid(database.error().message());
  // Checked against the same account as the database, so one request cannot pair names that were
  // validated for two accounts.
  auto user = core::validation::DbUserName::for_account(*account, request.db_username());
  if (!user) return invalid(user.error().message());
  return DatabaseRemoval{std::move(database).value(), std::move(user).value()};
}

}  // namespace qorin::agent::services
