// What the password field of an account's shadow entry holds, as far as
// locking is concerned. The file-transfer logins classify theirs the same way.
#pragma once

#include <cstdint>
#include <string_view>

namespace qorin::ops::accounts {

class StoredPassword {
 public:
  enum Value : std::uint8_t {
    Empty = 0,       // the field is empty
    NoPassword = 1,  // only "!" and "*" ("!", "*", "!!", "!*")
    LockedHash = 2,  // "!" first, and some character other than "!" and "*"
    Usable = 3,      // anything else: not "!" first, not only "!" and "*"
  };

  constexpr StoredPassword(Value value) : value_(value) {}  // NOLINT: implicit by design

  // Classifies a shadow password field. Characters are Unicode scalar values;
  // only "!" and "*" are special, so a multi-byte character is "other".
  static StoredPassword classify(std::string_view field);

  constexpr Value value() const { return value_; }
  constexpr bool operator==(const StoredPassword&) const = default;

 private:
  Value value_;
};

}  // namespace qorin::ops::accounts
