// How long the statements of a dump file are. The dump client writes every
// row of a table that it cannot split as one INSERT on one line, so a row
// the server's packet limit cannot take makes a dump that no load will ever
// take back whole. A database is dropped only once both of its dumps (its
// present state and what replaces it) are known to fit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qorin::ops::backup {

// What the server's limit keeps for the packet's own header and command
// byte, and for what the client adds around a statement.
inline constexpr std::uint64_t kStatementSlack = 4096;

// The length in bytes of the longest statement of the dump file: the bytes
// from one line that ends a statement (ends with ';') to the next, the
// comment lines between them counted in. Nothing when the file cannot be
// read.
std::optional<std::uint64_t> longest_statement(const std::filesystem::path& dump);

// Whether a statement of `longest` bytes passes a server limit of `limit`.
inline bool statement_fits(std::uint64_t longest, std::uint64_t limit) {
  return longest < limit && limit - longest >= kStatementSlack;
}

}  // namespace qorin::ops::backup
