#include "ops/db/server_sessions.hpp"
#include "ops/db/drop_database.hpp"

#include <fmt/format.h>

#include "ops/db/list_databases.hpp"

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
  auto user_dropped = host.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", user.str()));
  if (!user_dropped) return core::Err{std::move(user_dropped).error()};
  auto dropped = host.execute(drop_database_statement(database));
  if (!dropped) return core::Err{std::move(dropped).error()};
  return core::Unit{};
}

}  // namespace qorin::ops::db
