/*
 * Gives each refusal reason a fixed text, which the grant repair puts into its warning; the views
 * point at string literals and so stay valid.
 */
#include "ops/db/model/grant_repair_refusal.hpp"

namespace qorin::ops::db {

std::string_view to_string(GrantRepairRefusal reason) {
  switch (reason) {
    case GrantRepairRefusal::NotLocalhost:
      return "the grant is not for 'localhost', so this panel did not issue it";
    case GrantRepairRefusal::NotAPair:
      return "the database and user names are not a pair this panel could have created";
    case GrantRepairRefusal::NotExactlyAllPrivileges:
      return "the row does not hold exactly the ALL PRIVILEGES grant this panel issues";
    case GrantRepairRefusal::ForeignEscaping:
      return "the stored database pattern is escaped in a form this panel never writes";
  }
  // Reached only by a value outside the four enumerators, such as a cast 4.
  return "the row cannot be classified";
}

}  // namespace qorin::ops::db
