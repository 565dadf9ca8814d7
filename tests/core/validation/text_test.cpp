/*
 * Covers the text helpers: strict UTF-8 decoding, and the rendering of characters and strings for
 * messages. The tables pair raw bytes or code points with the exact result, and invalid input must
 * decode to kReplacement. The last test ties the two together, since quoted and lossy must give
 * valid UTF-8 even for bytes that are not.
 */
#include "core/validation/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorin::core::validation::text {
namespace {

TEST(Utf8, DecodesAndRefusesByTable) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t first;
  };
  const std::vector<Case> cases = {
      {"a", true, U'a'},
      {"\xc3\xa4", true, U'\u00e4'},
      {"\xe2\x82\xac", true, U'\u20ac'},
      {"\xf0\x9f\x98\x80", true, U'\U0001F600'},
      {"\xc0\xaf", false, kReplacement},          // overlong "/"
      {"\xe0\x80\xaf", false, kReplacement},      // overlong "/"
      {"\xed\xa0\x80", false, kReplacement},      // surrogate
      {"\xf4\x90\x80\x80", false, kReplacement},  // past U+10FFFF
      {"\x80", false, kReplacement},
      {"\xe2\x82", false, kReplacement},          // cut short
      {"\xff", false, kReplacement},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << lossy(c.bytes);
    // The casts make the comparison, and the output on failure, one of plain code point numbers.
    EXPECT_EQ(static_cast<unsigned>(decode_at(c.bytes, 0).value), static_cast<unsigned>(c.first));
  }
}

TEST(CharLiteral, EscapesByTable) {
  struct Case {
    char32_t c;
    std::string literal;
  };
  // Invisible characters are escaped by code point, including the zero width space 0x200b and the
  // combining accent 0x301, while printable letters such as 0xe4 stay as UTF-8.
  const std::vector<Case> cases = {
      {U'a', "'a'"},        {U' ', "' '"},          {U'"', "'\"'"},
      {U'\'', "'\\''"},     {U'\\', "'\\\\'"},      {U'\t', "'\\t'"},
      {U'\r', "'\\r'"},     {U'\n', "'\\n'"},       {0, "'\\0'"},
      {0x1b, "'\\u{1b}'"},  {0x7f, "'\\u{7f}'"},    {0x85, "'\\u{85}'"},
      {0xa0, "'\\u{a0}'"},  {0x200b, "'\\u{200b}'"}, {0x301, "'\\u{301}'"},
      {0xe4, "'\xc3\xa4'"}, {0x20ac, "'\xe2\x82\xac'"}, {0x10ffff, "'\\u{10ffff}'"},
  };
  for (const auto& c : cases) EXPECT_EQ(char_literal(c.c), c.literal) << static_cast<unsigned>(c.c);
}

TEST(Quoted, EscapesQuotesAndKeepsOutputValidUtf8) {
  // In a string the double quote is escaped and the single quote kept, the reverse of
  // char_literal.
  EXPECT_EQ(quoted("a\"b'c\n"), "\"a\\\"b'c\\n\"");
  EXPECT_EQ(quoted("x\xff"), "\"x\xef\xbf\xbd\"");
  EXPECT_EQ(lossy("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace qorin::core::validation::text
