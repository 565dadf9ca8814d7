// How much space one database of an account takes.
#pragma once

#include "core/validation/name.hpp"
#include "ops/db/db_host.hpp"
#include "ops/db/model/database_size_report.hpp"

namespace qorin::ops::db {

// The existence test (NotFound when the database is missing, or is a server
// schema), then the sum of data and index lengths of its tables from
// information_schema.tables (0 without tables; views add nothing). An
// answer that is not a number is OutputUnreadable. Two client runs.
DbResult<DatabaseSizeReport> database_size(const DbHost& host,
                                           const core::validation::DatabaseName& database);

}  // namespace qorin::ops::db
