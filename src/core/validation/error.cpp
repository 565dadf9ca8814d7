/*
 * Classifies code points and renders text for the validation messages. char_literal and quoted
 * decode or take a character and pass it to append_escaped, which chooses between a short escape,
 * a hex escape and plain UTF-8 with the help of is_printable. lossy only repairs invalid bytes,
 * and first_control_or_invalid is the scan that parsers use to refuse input. The functions keep no
 * state, and the loops over text advance by the size that decode_at reports.
 */
#include "core/validation/error.hpp"

#include <utility>

namespace qorin::core::validation::text {

// char32_t is unsigned, so the first range needs no lower bound.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

using Range = std::pair<char32_t, char32_t>;

// Code points escaped in messages besides the controls: format characters,
// separators but the space, and the common combining marks (which would
// otherwise fuse with the quote before them).
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1680, 0x1680}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x20D0, 0x20F0}, {0x3000, 0x3000}, {0x302A, 0x302F}, {0x3099, 0x309A},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D165, 0x1D169}, {0x1D16D, 0x1D182},
    {0x1F3FB, 0x1F3FF}, {0x323B0, 0xDFFFF}, {0xE0000, 0xE01EF}, {0xE01F0, 0x10FFFF},
};

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (c >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out += kDigits[digit];
      started = true;
    }
  }
  out += '}';
}

void append_escaped(std::string& out, char32_t c, char quote) {
  // These cases come first because is_printable would send tab, newline and the like to the longer
  // hex form, and would let a backslash through unescaped.
  switch (c) {
    case 0: out += "\\0"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the surrounding quote is escaped, so char_literal shows a double quote bare and quoted
  // does the same for an apostrophe.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (!is_printable(c)) {
    append_hex_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

bool is_printable(char32_t c) {
  if (is_control(c)) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the noncharacters at each plane's end
  // A plain scan with inclusive ends, so the table's correctness does not depend on its order.
  for (const auto& [lo, hi] : kHidden) {
    if (c >= lo && c <= hi) return false;
  }
  return true;
}

// Picks one to four bytes by the size of the value: U+00E9 becomes C3 A9. Surrogates are not
// tested for here; append_escaped never passes them on, because kHidden covers them.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string char_literal(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    append_escaped(out, cp.value, '"');
    i += cp.size;
  }
  out += '"';
  return out;
}

// Escapes nothing, unlike quoted: valid sequences are copied byte for byte. The result can outgrow
// the reserved size, since one invalid byte becomes the three bytes of U+FFFD.
std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    if (cp.valid) {
      out.append(text.substr(i, cp.size));
    } else {
      append_utf8(out, kReplacement);
    }
    i += cp.size;
  }
  return out;
}

FirstControl first_control_or_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decode_at(text, i);
    // A NUL byte gives found = true with value 0, so callers have to test found.
    if (!cp.valid || is_control(cp.value)) return {true, cp.value};
    i += cp.size;
  }
  return {};
}

}  // namespace qorin::core::validation::text
