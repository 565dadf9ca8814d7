// The hosting account's name and the login and database names derived from
// it: account, "_", then a suffix of a-z and 0-9. Because every derived name
// starts with its account's name and the suffix never holds "_", an
// account's objects are found by name alone and never confused with another
// account's.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/error.hpp"

namespace qorin::core::validation {

struct NameError {
  std::string message() const { return "invalid account name"; }
  bool operator==(const NameError&) const = default;
};

// 3 to 30 bytes: a-z first, then a-z, 0-9 and "_".
class AccountName {
 public:
  static Result<AccountName, NameError> parse(std::string_view text);

  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }

  bool operator==(const AccountName&) const = default;
  std::strong_ordering operator<=>(const AccountName&) const = default;

 private:
  explicit AccountName(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Why `prefixed` refused a suffix.
struct PrefixedError {
  enum class Kind { Empty, UnexpectedCharacter, TooLong };
  Kind kind = Kind::Empty;
  char32_t character = 0;   // UnexpectedCharacter
  std::size_t length = 0;   // TooLong: the whole name's length in bytes
  bool operator==(const PrefixedError&) const = default;
};

// account + "_" + suffix, the suffix one or more of a-z and 0-9, the whole
// name at most `limit` bytes.
Result<std::string, PrefixedError> prefixed(const AccountName& account, std::string_view suffix,
                                            std::size_t limit);

#define QORIN_PREFIXED_NAME(Type, Limit)                                                      \
  struct Type##Error {                                                                        \
    using Kind = PrefixedError::Kind;                                                         \
    Kind kind = Kind::Empty;                                                                  \
    char32_t character = 0;                                                                   \
    std::size_t length = 0;                                                                   \
    std::string message() const;                                                              \
    bool operator==(const Type##Error&) const = default;                                      \
  };                                                                                          \
  class Type {                                                                                \
   public:                                                                                    \
    static constexpr std::size_t kLimit = Limit;                                              \
    static Result<Type, Type##Error> for_account(const AccountName& account,                  \
                                                 std::string_view suffix);                    \
    static std::optional<Type> decode(const AccountName& account, std::string_view full);     \
    std::string_view as_str() const { return text_; }                                         \
    const std::string& str() const { return text_; }                                          \
    bool operator==(const Type&) const = default;                                             \
    std::strong_ordering operator<=>(const Type&) const = default;                            \
                                                                                              \
   private:                                                                                   \
    explicit Type(std::string text) : text_(std::move(text)) {}                               \
    std::string text_;                                                                        \
  };

QORIN_PREFIXED_NAME(DatabaseName, 64)
QORIN_PREFIXED_NAME(DbUserName, 32)
QORIN_PREFIXED_NAME(FtpsUserName, 32)
QORIN_PREFIXED_NAME(SftpUserName, 32)

#undef QORIN_PREFIXED_NAME

}  // namespace qorin::core::validation
