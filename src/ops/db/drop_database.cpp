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
  auto dropped = host.execute(fmt::format("DROP DATABASE `{}`", database.str()));
  if (!dropped) return core::Err{std::move(dropped).error()};
  auto user_dropped = host.execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", user.str()));
  if (!user_dropped) return core::Err{std::move(user_dropped).error()};
  return core::Unit{};
}

}  // namespace qorin::ops::db
