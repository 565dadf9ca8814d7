/*
 * Reports a database's size in bytes, after making sure that the name is not a server schema and
 * that the database exists.
 */
#include "ops/db/database_size.hpp"

#include <fmt/format.h>

#include "ops/db/client_output.hpp"
#include "ops/db/list_databases.hpp"

namespace qorin::ops::db {

DbResult<DatabaseSizeReport> database_size(const DbHost& host,
                                           const core::validation::DatabaseName& database) {
  if (is_server_schema(database.str())) return core::Err{DbError(DbError::Kind::NotFound)};
  // The sum alone cannot tell a missing database from one without tables: both would read 0.
  auto exists = database_exists(host, database.str());
  if (!exists) return core::Err{std::move(exists).error()};
  if (!*exists) return core::Err{DbError(DbError::Kind::NotFound)};
  // SUM over no rows is NULL, which read_count would refuse; COALESCE makes it 0.
  auto output = host.execute(fmt::format(
      "SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
      "WHERE table_schema = '{}'",
      database.str()));
  if (!output) return core::Err{std::move(output).error()};
  auto bytes = read_count(*output);
  if (!bytes) return core::Err{std::move(bytes).error()};
  return DatabaseSizeReport{*bytes};
}

}  // namespace qorin::ops::db
