#include "ops/db/db_error.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/pool_workers.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::db {

namespace {

// The one to six ASCII digits at the start of `text`, and how many there
// were (0: none, and no number).
std::pair<std::int32_t, std::size_t> leading_number(std::string_view text) {
  std::int32_t number = 0;
  std::size_t digits = 0;
  while (digits < 6 && digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    number = number * 10 + (text[digits] - '0');
    ++digits;
  }
  return {number, digits};
}

// The server's error number of one standard-error line: "ERROR " at its
// start (after white space), then one to six ASCII digits.
std::optional<std::int32_t> server_error_number(std::string_view line) {
  while (std::size_t n = core::text::white_space_prefix(line)) line.remove_prefix(n);
  constexpr std::string_view kMark = "ERROR ";
  if (line.size() < kMark.size() || line.substr(0, kMark.size()) != kMark) return std::nullopt;
  line.remove_prefix(kMark.size());
  const auto [number, digits] = leading_number(line);
  if (digits == 0) return std::nullopt;
  return number;
}

// The server's own number inside a client error 2002: the client names what
// the server refused a connection with (1040 above all) this way when the
// refusal came before the TLS handshake, as it does on the local socket.
std::optional<std::int32_t> unverified_server_number(std::string_view line) {
  constexpr std::string_view kMark = "cannot be verified: ";
  const std::size_t at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  line.remove_prefix(at + kMark.size());
  const auto [number, digits] = leading_number(line);
  if (digits == 0 || line.substr(digits, 3) != " - ") return std::nullopt;
  return number;
}

DbError of_number(std::int32_t number) {
  switch (number) {
    case 1007:  // the database exists
    case 1396:  // an operation on a user failed
      return DbError::Kind::AlreadyExists;
    case 1008:  // cannot drop a missing database
    case 1049:  // no such database
      return DbError::Kind::NotFound;
    case 1044:  // access denied to a database
    case 1045:  // access denied for the user
    case 1698:  // access denied (the socket's user is not the account's)
      return DbError::Kind::ConnectionRefused;
    default:
      return DbError::client_failed(number);
  }
}

}  // namespace

DbError DbError::from_client(std::int32_t exit_code, std::string_view stderr_text) {
  std::int32_t number = exit_code;
  for (std::string_view line : core::text::lines(stderr_text)) {
    if (auto found = server_error_number(line)) {
      number = *found;
      if (number == 2002) number = unverified_server_number(line).value_or(number);
      break;
    }
  }
  return of_number(number);
}

std::string DbError::to_string() const {
  switch (kind_) {
    case Kind::AlreadyExists:
      return "the database already exists";
    case Kind::NotFound:
      return "the database was not found";
    case Kind::ClientFailed:
      return fmt::format("the database client failed with error {}", number_);
    case Kind::StatementRefused:
      return "the database client was never asked: the statement was refused";
    case Kind::ClientNotStarted:
      return "the database client could not be started";
    case Kind::ClientKilled:
      return fmt::format("the database client was killed by signal {}", number_);
    case Kind::OutputUnreadable:
      return "the database client's output could not be read";
    case Kind::ConnectionRefused:
      return "the database server refused the agent's connection";
    case Kind::UsersUsedUp:
      return fmt::format(
          "the account already has {} database users, as many as its share of the database server's "
          "connections serves with {} for each; give the database one of its existing users",
          number_, core::kMaxPoolWorkers);
  }
  return "the database client failed";
}

}  // namespace qorin::ops::db
