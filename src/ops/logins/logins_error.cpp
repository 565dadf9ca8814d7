/*
 * Puts an error into words, adding the number only for the kinds whose factory functions set one.
 */
#include "ops/logins/logins_error.hpp"

namespace qorin::ops::logins {

std::string LoginsError::to_string() const {
  switch (kind_) {
    case Kind::AccountUnreadable:
      return "the hosting account could not be read from the password database";
    case Kind::ToolFailed:
      return "a login tool failed with status " + std::to_string(status_);
    case Kind::StatusUnreadable:
      return "the password status could not be read";
    case Kind::RootAccount:
      return "the hosting account resolves to uid 0, so no session cull was attempted";
    case Kind::ForeignHome:
      return "the hosting account is not homed where this agent homes one, so no session cull "
             "was attempted";
    case Kind::CullFailed:
      return "the session cull failed with status " + std::to_string(status_);
    case Kind::Busy:
      return "another operation is already running for the hosting account";
    case Kind::CullIncomplete:
      // Here status_ is a count, not an exit status: 3 gives "3 processes of the hosting account
      // outlived the session cull".
      return std::to_string(status_) + " processes of the hosting account outlived the session cull";
  }
  // Every named kind has returned by now. As the switch has no default label, compilers can warn
  // about a new kind without a text.
  return "the hosting account could not be read from the password database";
}

}  // namespace qorin::ops::logins
