// The database part of a database-level grant is a LIKE pattern, in which
// "_" matches any one character: a grant on alice_shop written as it stands
// also opens alicexshop. The panel escapes every "_" so that a grant covers
// its one database.
#pragma once

#include <string>
#include <string_view>

namespace qorin::ops::db {

// Every "_" written as "\_"; everything else unchanged.
std::string grant_pattern_for(std::string_view database);

// Every "\_" written as "_"; everything else, a lone backslash included,
// unchanged.
std::string unescaped_grant_pattern(std::string_view pattern);

}  // namespace qorin::ops::db
