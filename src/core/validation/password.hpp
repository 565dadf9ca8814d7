// Passwords handed to the password tools of the database, FTPS and SFTP
// areas: an alphabet that no tool or configuration treats specially.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/error.hpp"

namespace qorin::core::validation {

struct PasswordError {
  enum class Kind { Empty, Character, TooLong };
  Kind kind = Kind::Empty;
  char32_t character = 0;  // Character
  std::size_t length = 0;  // TooLong
  std::string message() const;
  bool operator==(const PasswordError&) const = default;
};

// 1 to 128 bytes of A-Z, a-z, 0-9 and - _ . = +
class Password {
 public:
  static constexpr std::size_t kMaxBytes = 128;
  static Result<Password, PasswordError> parse(std::string_view text);

  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const Password&) const = default;

 private:
  explicit Password(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace qorin::core::validation
