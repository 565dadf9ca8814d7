// Which databases the server holds, and which of them are an account's.
//
// Lists are read from the server on every call, never kept. The server's own
// schemas (information_schema, performance_schema, mysql, sys) are never an
// account's database, even where a name has an account's form
// (information_schema for an account named "information"): no operation
// lists, sizes, drops or creates them for an account.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"
#include "ops/db/model/database_summary.hpp"

namespace qorin::ops::db {

// Whether `name` is one of the server's own schemas.
bool is_server_schema(std::string_view name);

// "SHOW DATABASES": every name the server lists (the agent sees all), in
// the server's order. One client run.
DbResult<std::vector<std::string>> server_databases(const DbHost& host);

// Whether the server lists a database named exactly `name`. One client run.
DbResult<bool> database_exists(const DbHost& host, std::string_view name);

// The account's databases: the listed names that decode as the account's
// (the part before the last "_" is the account, the rest a valid suffix),
// server schemas left out, sorted by name. One client run.
DbResult<std::vector<DatabaseSummary>> list_databases(const DbHost& host,
                                                      const core::validation::AccountName& account);

}  // namespace qorin::ops::db
