// One creation of a database name at a time, process-wide.
//
// A creation clears the grants a cut creation or drop left on the name
// before it grants its own user; a second creation of the same name running
// beside it would take for a leftover the grant the first has just made.
// A restore holds the names of the databases it replaces from its first
// dump to its end, and settling a restore's rollback set holds the names it
// records, so that a creation never makes a database the restore or its
// reload is about to take for its own. Other names are never held up.
// Drops take no part: a drop may wait for a tenant's table lock as long as
// the server lets it, and a creation finds the database there until the
// drop's last step.
#pragma once

#include <string>
#include <vector>

#include "core/held_names.hpp"

namespace qorin::ops::db {

class DatabaseNameLock {
 public:
  // Blocks until no other holder of `name` is left.
  explicit DatabaseNameLock(std::string name);
  // All of `names` at once (two holders of overlapping sets never deadlock).
  explicit DatabaseNameLock(std::vector<std::string> names);

 private:
  core::HeldNamesGuard guard_;
};

}  // namespace qorin::ops::db
