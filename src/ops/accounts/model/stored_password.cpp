#include "ops/accounts/model/stored_password.hpp"

namespace qorin::ops::accounts {

StoredPassword StoredPassword::classify(std::string_view field) {
  if (field.empty()) return Empty;
  // "!" and "*" are single bytes that never occur inside a multi-byte
  // character, so a byte test equals a test of characters.
  if (field.find_first_not_of("!*") == std::string_view::npos) return NoPassword;
  return field.front() == '!' ? LockedHash : Usable;
}

}  // namespace qorin::ops::accounts
