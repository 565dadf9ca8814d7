// The PHP settings a customer may change, and their checks. The table is
// fixed at build time: a setting that is not in it is refused, so nothing a
// customer sends can reach a php_value line but these six names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "ops/php/php_op_error.hpp"

namespace qorin::ops::php {

enum class SettingKind {
  ByteSize,     // digits with an optional K, M or G (either case); a maximum in bytes
  WholeNumber,  // digits; a minimum and a maximum
  TimeZone,     // one to three parts separated by "/"
};

struct SettingRule {
  std::string_view name;
  SettingKind kind;
  std::uint64_t minimum;  // WholeNumber only
  std::uint64_t maximum;  // ByteSize and WholeNumber
};

inline constexpr std::uint64_t kMaxSettingBytes = 536870912;  // 512 MiB

inline constexpr std::array<SettingRule, 6> kSettings{{
    {"memory_limit", SettingKind::ByteSize, 0, kMaxSettingBytes},
    {"upload_max_filesize", SettingKind::ByteSize, 0, kMaxSettingBytes},
    {"post_max_size", SettingKind::ByteSize, 0, kMaxSettingBytes},
    {"max_execution_time", SettingKind::WholeNumber, 1, 300},
    {"max_input_vars", SettingKind::WholeNumber, 1, 10000},
    {"date.timezone", SettingKind::TimeZone, 0, 0},
}};

// One accepted setting: the table's name and the value exactly as the
// request carried it (256M stays 256M).
struct PhpOverride {
  std::string name;
  std::string value;

  // Checks, in order: the name is a row of the table (exactly, case
  // included; SettingNotAllowed), the value holds no control character
  // (U+0000 to U+001F, U+007F to U+009F; ControlCharacter), then the rule
  // of the row's kind (InvalidValue, ExceedsMaximum).
  static core::Result<PhpOverride, PhpOpError> parse(std::string_view name, std::string_view value);

  bool operator==(const PhpOverride&) const = default;
};

// PHP's own post_max_size, which a pool that sets none leaves in force
// (php.ini as the distribution ships it).
inline constexpr std::uint64_t kDefaultPostMaxBytes = 8388608;  // 8M

// The largest request body a pool with these settings lets PHP take, in
// bytes: its post_max_size (the last one given), PHP's default when none
// is given, and the largest value a setting may have when it is 0, which
// PHP reads as no limit. A value that is no byte size counts as absent.
std::uint64_t post_max_bytes(const std::vector<PhpOverride>& overrides);

// `value` ("64M", "8k", "1024") in bytes; nothing when it is no byte size
// or too large for 64 bits.
std::optional<std::uint64_t> byte_size(std::string_view value);

// `text` as an unsigned 64-bit number: one or more ASCII digits and nothing
// else (no sign, no space, no point). Else InvalidValue carrying `text`.
core::Result<std::uint64_t, PhpOpError> parse_number(std::string_view name, std::string_view text);

// ExceedsMaximum carrying `value`, `maximum` and `name` when `number` is
// above `maximum`.
core::Result<void, PhpOpError> check_maximum(std::string_view name, std::string_view value,
                                             std::uint64_t number, std::uint64_t maximum);

}  // namespace qorin::ops::php
