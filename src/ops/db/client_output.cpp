/*
 * Turns raw client output into trimmed lines or a single count.
 */
#include "ops/db/client_output.hpp"

#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::db {

std::vector<std::string> trimmed_lines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::string_view line : core::text::lines(output)) {
    std::string_view trimmed = core::text::trim(line);
    // Copied into a string of its own, so the result stays valid after the output's buffer is
    // gone.
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

DbResult<std::uint64_t> read_count(std::string_view output) {
  auto number = core::text::parse_u64(core::text::trim(output));
  // Two numbers on separate lines are refused too.
  if (!number) return core::Err{DbError(DbError::Kind::OutputUnreadable)};
  return *number;
}

}  // namespace qorin::ops::db
