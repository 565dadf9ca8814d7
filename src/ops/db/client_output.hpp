// Reading the client's batch output where the operations need no more than
// its lines or one number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/db/db_host.hpp"

namespace qorin::ops::db {

// The output's lines (a carriage return before a line feed dropped), each
// trimmed of white space at both ends, empty ones left out, in output order.
std::vector<std::string> trimmed_lines(std::string_view output);

// The output, trimmed of white space, read as an unsigned 64-bit decimal
// number (digits, one leading "+" allowed, no overflow); OutputUnreadable
// for anything else, an empty output included.
DbResult<std::uint64_t> read_count(std::string_view output);

}  // namespace qorin::ops::db
