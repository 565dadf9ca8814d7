/*
 * Converts between a plain database name and its escaped grant pattern in one pass each, so
 * alice_shop becomes alice\_shop and comes back.
 */
#include "ops/db/grant_pattern.hpp"

namespace qorin::ops::db {

std::string grant_pattern_for(std::string_view database) {
  std::string pattern;
  pattern.reserve(database.size() + 4);
  for (char c : database) {
    if (c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

std::string unescaped_grant_pattern(std::string_view pattern) {
  std::string text;
  text.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The bound on i + 1 lets a backslash that ends the text fall through and be copied.
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == '_') {
      text.push_back('_');
      ++i;
    } else {
      text.push_back(pattern[i]);
    }
  }
  return text;
}

}  // namespace qorin::ops::db
