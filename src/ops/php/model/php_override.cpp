/*
 * Checks one setting name and value against the fixed table and yields a PhpOverride only when
 * every check passes. PhpOverride::parse finds the row, rules out control characters, then hands
 * the value to the check of the row's kind; the numeric kinds share parse_number and
 * check_maximum. Failures travel back as results, and nothing is kept between calls. In the other
 * direction, post_max_bytes turns settings back into a byte limit through the same size parser.
 */
#include "ops/php/model/php_override.hpp"

#include <limits>

#include "core/text/utf8.hpp"

namespace qorin::ops::php {

namespace {

using core::Err;

// The pointer goes into the constant table, so it stays valid for the whole run; null means there
// is no such row.
const SettingRule* find_rule(std::string_view name) {
  for (const SettingRule& rule : kSettings) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A byte that is not UTF-8 is no control character by itself; such a value
// fails its kind's check, which accepts ASCII only.
bool holds_control_character(std::string_view value) {
  // Steps by code point because bytes would mislead: U+0085 is C2 85, but the second byte of an
  // ordinary letter such as U+00C0 (C3 80) also lies in 80 to 9F.
  for (std::size_t i = 0; i < value.size();) {
    const core::text::CodePoint cp = core::text::decode_at(value, i);
    if (cp.valid && is_control(cp.value)) return true;
    i += cp.size;
  }
  return false;
}

PhpOpError invalid(std::string_view value, std::string_view name) {
  return PhpOpError::InvalidValue{std::string(value), std::string(name)};
}

std::uint64_t unit_of(char last) {
  switch (last) {
    case 'K':
    case 'k':
      return 1024;
    case 'M':
    case 'm':
      return 1048576;
    case 'G':
    case 'g':
      return 1073741824;
    default:
      return 1;
  }
}

core::Result<std::uint64_t, PhpOpError> parse_byte_size(std::string_view name, std::string_view value) {
  const std::uint64_t unit = value.empty() ? 1 : unit_of(value.back());
  // Without a suffix the whole text is parsed, so "1024" passes and "8T" fails at the T; "8k"
  // leaves "8" and gives 8192.
  const std::string_view digits = unit == 1 ? value : value.substr(0, value.size() - 1);
  auto number = parse_number(name, digits);
  if (!number) return Err{std::move(number).error()};
  // Dividing first keeps the product from wrapping: with G the largest count is 17179869183, and
  // one more is refused.
  if (*number > std::numeric_limits<std::uint64_t>::max() / unit) return Err{invalid(value, name)};
  return *number * unit;
}

core::Result<void, PhpOpError> check_byte_size(const SettingRule& rule, std::string_view value) {
  auto bytes = parse_byte_size(rule.name, value);
  if (!bytes) return Err{std::move(bytes).error()};
  // The maximum is compared in bytes: 512M just fits, while 513M is 537919488 and exceeds
  // 536870912.
  return check_maximum(rule.name, value, *bytes, rule.maximum);
}

core::Result<void, PhpOpError> check_whole_number(const SettingRule& rule, std::string_view value) {
  auto number = parse_number(rule.name, value);
  if (!number) return Err{std::move(number).error()};
  if (*number < rule.minimum) return Err{invalid(value, rule.name)};
  return check_maximum(rule.name, value, *number, rule.maximum);
}

bool is_zone_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_';
}

// Only the shape is checked: whether the zone exists is PHP's business.
core::Result<void, PhpOpError> check_time_zone(const SettingRule& rule, std::string_view value) {
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = value.find('/', start);
    const std::string_view part = value.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part covers an empty value and a leading, trailing or doubled slash.
    // "America/Argentina/Buenos_Aires" uses all three parts; a fourth is refused.
    if (++parts > 3 || part.empty()) return Err{invalid(value, rule.name)};
    for (char c : part) {
      if (!is_zone_character(c)) return Err{invalid(value, rule.name)};
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return core::Unit{};
}

}  // namespace

core::Result<std::uint64_t, PhpOpError> parse_number(std::string_view name, std::string_view text) {
  if (text.empty()) return Err{invalid(text, name)};
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err{invalid(text, name)};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently: after 1844674407370955161
    // a 5 still fits and gives the 64-bit maximum, a 6 does not.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return Err{invalid(text, name)};
    }
    number = number * 10 + digit;
  }
  return number;
}

core::Result<void, PhpOpError> check_maximum(std::string_view name, std::string_view value,
                                             std::uint64_t number, std::uint64_t maximum) {
  if (number > maximum) {
    return Err{PhpOpError::ExceedsMaximum{std::string(value), maximum, std::string(name)}};
  }
  return core::Unit{};
}

core::Result<PhpOverride, PhpOpError> PhpOverride::parse(std::string_view name,
                                                         std::string_view value) {
  const SettingRule* rule = find_rule(name);
  if (rule == nullptr) return Err{PhpOpError::SettingNotAllowed{std::string(name)}};
  // Comes before the kind's check, so "64M" with a newline after it is reported as
  // ControlCharacter and not as InvalidValue.
  if (holds_control_character(value)) {
    return Err{PhpOpError::ControlCharacter{std::string(rule->name)}};
  }
  core::Result<void, PhpOpError> checked = core::Unit{};
  switch (rule->kind) {
    case SettingKind::ByteSize:
      checked = check_byte_size(*rule, value);
      break;
    case SettingKind::WholeNumber:
      checked = check_whole_number(*rule, value);
      break;
    case SettingKind::TimeZone:
      checked = check_time_zone(*rule, value);
      break;
  }
  if (!checked) return Err{std::move(checked).error()};
  return PhpOverride{std::string(rule->name), std::string(value)};
}

std::optional<std::uint64_t> byte_size(std::string_view value) {
  auto bytes = parse_byte_size("", value);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::uint64_t post_max_bytes(const std::vector<PhpOverride>& overrides) {
  std::uint64_t limit = kDefaultPostMaxBytes;
  for (const PhpOverride& o : overrides) {
    if (o.name != "post_max_size") continue;
    const auto bytes = byte_size(o.value);
    if (!bytes) continue;
    // Each usable value replaces the one before: 64M then 0 gives 536870912, while 64M then an
    // unreadable value stays at 67108864.
    limit = *bytes == 0 ? kMaxSettingBytes : *bytes;
  }
  return limit;
}

}  // namespace qorin::ops::php
