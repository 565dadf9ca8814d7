// A grant the repair re-issued in the escaped form (or would, in report-only
// mode).
#pragma once

#include <string>
#include <vector>

namespace qorin::ops::db {

struct RepairedGrant {
  std::string database;
  std::string user;
  // The other databases on the server that the unescaped pattern also
  // opened, in the order the server listed them.
  std::vector<std::string> also_matched;

  bool operator==(const RepairedGrant&) const = default;
};

}  // namespace qorin::ops::db
