/*
 * Checks account names and builds or recognizes the names derived from them. Both directions go
 * through prefixed(), so a name read back from the host meets the same suffix and length rules as
 * a new one. The macro at the end gives each derived type its message, for_account and decode,
 * which differ only in type, wording and limit.
 */
#include "core/validation/name.hpp"

namespace qorin::core::validation {

namespace {

bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Builds the message of one derived name's error from its fixed wording.
std::string prefixed_message(const PrefixedError::Kind kind, char32_t character,
                             std::size_t length, std::string_view what,
                             std::string_view limit_clause) {
  std::string what_s(what);
  switch (kind) {
    case PrefixedError::Kind::Empty:
      return what_s + " is empty";
    case PrefixedError::Kind::UnexpectedCharacter:
      return what_s + " contains an unexpected character: " + text::char_literal(character);
    case PrefixedError::Kind::TooLong:
      return what_s + " is " + std::to_string(length) + " bytes, " + std::string(limit_clause);
  }
  return what_s;
}

// The constructors of the derived types are private, so this helper cannot call them; it receives
// a function made inside the type's own member instead. A refusal is copied field by field into
// the type's own error.
template <class Name, class Error>
Result<Name, Error> build(const AccountName& account, std::string_view suffix,
                          Name (*make)(std::string)) {
  auto full = prefixed(account, suffix, Name::kLimit);
  if (!full) {
    const auto& e = full.error();
    return Err{Error{e.kind, e.character, e.length}};
  }
  return make(std::move(full).value());
}

// The suffix of a derived name read back from the host, if it is one of
// this account's names.
std::optional<std::string> decode_full(const AccountName& account, std::string_view full,
                                       std::size_t limit) {
  // The account may itself contain "_" but a suffix cannot, so the last one is the boundary.
  // "my_shop_db1" splits into "my_shop" and "db1" and is not taken for a name of account "my".
  const auto split = full.rfind('_');
  if (split == std::string_view::npos) return std::nullopt;
  if (full.substr(0, split) != account.as_str()) return std::nullopt;
  // Rebuilding the name applies the suffix alphabet and the limit to host data too; a failure
  // means only that the name is not one of ours, so the reason is dropped.
  auto built = prefixed(account, full.substr(split + 1), limit);
  if (!built) return std::nullopt;
  return std::move(built).value();
}

}  // namespace

Result<AccountName, NameError> AccountName::parse(std::string_view text) {
  // Counts bytes, which equals characters for every accepted name because the alphabet is ASCII.
  if (text.size() < 3 || text.size() > 30) return Err{NameError{}};
  bool first = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    const bool ok = cp.valid && (first ? is_lower(c) : (is_lower(c) || is_digit(c) || c == '_'));
    if (!ok) return Err{NameError{}};
    first = false;
    i += cp.size;
  }
  return AccountName(std::string(text));
}

// Problems are reported in a fixed order: empty suffix, then the first bad character, then the
// length.
Result<std::string, PrefixedError> prefixed(const AccountName& account, std::string_view suffix,
                                            std::size_t limit) {
  if (suffix.empty()) return Err{PrefixedError{PrefixedError::Kind::Empty, 0, 0}};
  for (std::size_t i = 0; i < suffix.size();) {
    const auto cp = text::decode_at(suffix, i);
    if (!cp.valid || !(is_lower(cp.value) || is_digit(cp.value))) {
      return Err{PrefixedError{PrefixedError::Kind::UnexpectedCharacter, cp.value, 0}};
    }
    i += cp.size;
  }
  std::string full;
  full.reserve(account.as_str().size() + 1 + suffix.size());
  full.append(account.as_str()).append("_").append(suffix);
  // The limit covers the whole name, not the suffix. With a 30-byte account and a limit of 32, the
  // "_" leaves room for a single suffix character.
  if (full.size() > limit) {
    return Err{PrefixedError{PrefixedError::Kind::TooLong, 0, full.size()}};
  }
  return full;
}

// The lambda sits inside the member function so that it may use the private constructor. It
// captures nothing, which lets it convert to the plain function pointer that build() takes.
#define QORIN_PREFIXED_NAME_IMPL(Type, What, LimitClause)                                     \
  std::string Type##Error::message() const {                                                  \
    return prefixed_message(kind, character, length, What, LimitClause);                      \
  }                                                                                           \
  Result<Type, Type##Error> Type::for_account(const AccountName& account,                     \
                                              std::string_view suffix) {                      \
    return build<Type, Type##Error>(account, suffix,                                          \
                                    [](std::string s) { return Type(std::move(s)); });        \
  }                                                                                           \
  std::optional<Type> Type::decode(const AccountName& account, std::string_view full) {       \
    auto text = decode_full(account, full, kLimit);                                           \
    if (!text) return std::nullopt;                                                           \
    return Type(std::move(*text));                                                            \
  }

// The byte counts in these wordings repeat the limits given in the header and must be changed
// together with them.
QORIN_PREFIXED_NAME_IMPL(DatabaseName, "database name", "over MySQL's 64-byte limit")
QORIN_PREFIXED_NAME_IMPL(DbUserName, "database user name", "over MySQL's 32-byte limit")
QORIN_PREFIXED_NAME_IMPL(FtpsUserName, "ftps user name", "over the 32-byte useradd limit")
QORIN_PREFIXED_NAME_IMPL(SftpUserName, "sftp user name", "over the 32-byte useradd limit")

#undef QORIN_PREFIXED_NAME_IMPL

}  // namespace qorin::core::validation
