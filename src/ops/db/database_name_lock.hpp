// One creation of a database name at a time, process-wide.
//
// A creation clears the grants a cut creation or drop left on the name
// before it grants its own user; a second creation of the same name running
// beside it would take for a leftover the grant the first has just made.
// Other names are never held up. Drops take no part: a drop may wait for a
// tenant's table lock as long as the server lets it, and a creation finds
// the database there until the drop's last step.
#pragma once

#include <string>

#include "core/held_names.hpp"

namespace qorin::ops::db {

class DatabaseNameLock {
 public:
  // Blocks until no other holder of `name` is left.
  explicit DatabaseNameLock(std::string name);

 private:
  core::HeldNamesGuard guard_;
};

}  // namespace qorin::ops::db
