// Everything the database operations do on the MariaDB server goes through
// this interface, one statement at a time, so that each operation can be
// tested with a fake host and a test can wrap the real one (to count what it
// runs).
//
// Implementations hold no mutable state: one instance is shared by every
// request, and `execute` may be called from many threads at once. Statements
// of different callers are not ordered against each other; an operation
// orders its own by running them one after another.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "ops/db/db_error.hpp"

namespace qorin::ops::db {

template <class T>
using DbResult = core::Result<T, DbError>;

class DbHost {
 public:
  virtual ~DbHost() = default;

  // Runs one SQL statement (no ";", no control character, at most 4096
  // bytes; anything else is StatementRefused before the server is asked) as
  // the agent's own server user. Success gives what the client printed in
  // batch mode: one line per row, columns separated by TAB, no header, with
  // the client's escapes in the values ("\0", "\t", "\n", "\\"). Failure is
  // the error of the run (see DbError); a statement that failed may have
  // been carried out in part, as the server does it.
  virtual DbResult<std::string> execute(std::string_view statement) const = 0;
};

}  // namespace qorin::ops::db
