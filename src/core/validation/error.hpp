// Conventions shared by every validated value and its error.
//
// * A value type has no public constructor from raw text. It is made only by
//   its static `parse` (or `for_account`, `decode`, `resolve`, `default_root`),
//   which returns `qorin::core::Result<Value, ValueError>`.
// * Every error type exposes its user-facing text as
//       std::string message() const;
//   The text is what a client is shown, byte for byte, and is always valid
//   UTF-8 (carried input bytes that are not UTF-8 are shown as U+FFFD).
// * Errors with several cases are a struct holding `Kind kind` (an enum class
//   listing the cases in declaration order) plus the data that the messages
//   show; fields that a case does not use stay at their default.
// * Values compare with ==, order by their text, and hand out their text
//   through `as_str()` (numbers through `value()`).
// * Input is bytes from the network: character classes are tested on decoded
//   UTF-8 code points, never with locale-dependent byte tests. Where a value
//   may hold non-ASCII characters, bytes that are not valid UTF-8 are refused
//   so that every accepted value is valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text/utf8.hpp"

namespace qorin::core::validation::text {

// Decoding is core/text's: overlong forms, surrogates and values past
// U+10FFFF are invalid, and a bad byte stands alone as U+FFFD.
using core::text::CodePoint;
using core::text::decode_at;
using core::text::is_valid_utf8;
using core::text::kReplacement;

// U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// Characters that are shown escaped in messages: controls, format and
// separator characters (but the space), private use, surrogates,
// noncharacters, unassigned planes and combining marks.
bool is_printable(char32_t c);

void append_utf8(std::string& out, char32_t c);

// A character as a character literal: in single quotes, with \0 \t \r \n
// \\ \' escapes and \u{hex} for characters that do not print.
std::string char_literal(char32_t c);

// A text in double quotes with the same escapes (\" in place of \').
std::string quoted(std::string_view text);

// The text with every invalid UTF-8 byte replaced by U+FFFD.
std::string lossy(std::string_view text);

// The first code point of `text` that is a control character or not
// valid UTF-8 (reported as kReplacement); 0 with found=false when none.
struct FirstControl {
  bool found = false;
  char32_t value = 0;
};
FirstControl first_control_or_invalid(std::string_view text);

}  // namespace qorin::core::validation::text
