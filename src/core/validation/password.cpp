/*
 * Accepts a password only if its length and then each of its characters pass, and words the
 * refusal otherwise. The error carries the offending character or the byte length, not the
 * password itself.
 */
#include "core/validation/password.hpp"

namespace qorin::core::validation {

std::string PasswordError::message() const {
  switch (kind) {
    case Kind::Empty: return "password is empty";
    case Kind::Character:
      return "password contains an unexpected character: " + text::char_literal(character);
    case Kind::TooLong:
      return "password is " + std::to_string(length) + " bytes, over the 128-byte maximum";
  }
  return {};
}

Result<Password, PasswordError> Password::parse(std::string_view text) {
  using Kind = PasswordError::Kind;
  if (text.empty()) return Err{PasswordError{Kind::Empty, 0, 0}};
  // Runs before the character scan, so an overlong text is reported as TooLong even if it also
  // holds a bad character, and the scan is bounded to 128 bytes.
  if (text.size() > kMaxBytes) return Err{PasswordError{Kind::TooLong, 0, text.size()}};
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '=' || c == '+';
    if (!cp.valid || !ok) return Err{PasswordError{Kind::Character, c, 0}};
    i += cp.size;
  }
  return Password(std::string(text));
}

}  // namespace qorin::core::validation
