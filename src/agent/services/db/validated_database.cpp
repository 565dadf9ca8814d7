/*
 * Checks a size request in two steps, account first, and returns only the database name, which is
 * all the size query needs.
 */
#include "agent/services/db/validated_database.hpp"

#include "agent/rpc/envelope.hpp"
#include "agent/services/wire/validated_account.hpp"

namespace qorin::agent::services {

core::Result<core::validation::DatabaseName, v1::AgentError> validated_database(
    const v1::GetDatabaseSizeRequest& request) {
  auto account = validated_account(request.account_username());
  if (!account) return core::Err{std::move(account).error()};
  // Takes the validated account, so the name is judged for the account that the request names.
  auto database = core::validation::DatabaseName::for_account(*account, request.database_name());
  if (!database) {
    return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument,
                                           database.error().message())};
  }
  return std::move(database).value();
}

}  // namespace qorin::agent::services
