#include "ops/db/drop_database.hpp"

#include <fmt/format.h>

#include "ops/db/connection_budget.hpp"
#include "ops/db/list_databases.hpp"
#include "ops/db/server_sessions.hpp"

namespace qorin::ops::db {

DbResult<void> drop_database(const DbHost& host, const core::validation::DatabaseName& database,
                             const core::validation::DbUserName& user) {
  if (is_server_schema(database.str())) return core::Err{DbError(DbError::Kind::NotFound)};
  auto exists = database_exists(host, database.str());
  if (!exists) return core::Err{std::move(exists).error()};
  if (!*exists) return core::Err{DbError(DbError::Kind::NotFound)};
  // The user first: a drop cut after it leaves the database, which the
  // repeat finds and finishes; cut the other way round it would leave the
  // user and its grant behind a database the repeat no longer finds.
  {
    // The users left share what the dropped one held.
    const auto account = core::validation::AccountName::parse(user.str().substr(0, user.str().rfind('_')));
    if (!account) return core::Err{DbError(DbError::Kind::StatementRefused)};
    const AccountUsersLock users_held(*account);
    auto user_dropped = host.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", user.str()));
    if (!user_dropped) return core::Err{std::move(user_dropped).error()};
    auto max_connections = server_max_connections(host);
    if (!max_connections) return core::Err{std::move(max_connections).error()};
    QORIN_TRY_VOID(split_connections(host, *account, *max_connections));
  }
  auto dropped = host.execute(drop_database_statement(database));
  if (!dropped) return core::Err{std::move(dropped).error()};
  return core::Unit{};
}

}  // namespace qorin::ops::db
