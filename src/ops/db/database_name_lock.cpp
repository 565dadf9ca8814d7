/*
 * Both constructors take their names from one process-wide registry, so a single name and a list
 * that contains it exclude each other.
 */
#include "ops/db/database_name_lock.hpp"

namespace qorin::ops::db {

namespace {

core::HeldNames& held_databases() {
  static core::HeldNames* held = new core::HeldNames;  // never destroyed: used until exit
  return *held;
}

}  // namespace

DatabaseNameLock::DatabaseNameLock(std::string name) : guard_(held_databases(), {std::move(name)}) {}

DatabaseNameLock::DatabaseNameLock(std::vector<std::string> names) : guard_(held_databases(), std::move(names)) {}

}  // namespace qorin::ops::db
