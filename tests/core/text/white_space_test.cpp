// White space, words and decimal numbers as the readers of host text see them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/decimal.hpp"
#include "core/text/white_space.hpp"

namespace qorin::core::text {
namespace {

TEST(WhiteSpace, TrimAndWordsSplitOnEveryWhiteSpaceCharacterOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", "", {}},
      {" \t\r\n\v\f", "", {}},
      {"  a b\t c ", "a b\t c", {"a", "b", "c"}},
      // No-break space, ideographic space and the line separator count.
      {"\xC2\xA0" "a\xE3\x80\x80" "b\xE2\x80\xA8", "a\xE3\x80\x80" "b", {"a", "b"}},
      // Bytes that are not UTF-8 are never space, even next to space.
      {"\xC2 a\xE2\x80", "\xC2 a\xE2\x80", {"\xC2", "a\xE2\x80"}},
      {"\xF0\xE2\x80\x80x", "\xF0\xE2\x80\x80x", {"\xF0", "x"}},
      // A zero-width space is not White_Space.
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
    EXPECT_EQ(words(c.text), c.words);
  }
  EXPECT_EQ(words("a b c d", 2), (std::vector<std::string_view>{"a", "b"}));
}

TEST(Decimal, OptionalPlusThenDigitsWithinRange) {
  EXPECT_EQ(parse_u32("0"), 0u);
  EXPECT_EQ(parse_u32("+7"), 7u);
  EXPECT_EQ(parse_u32("000000000000000000004294967295"), 4294967295u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "++1", " 1", "1 ", "1a", "4294967296"}) {
    EXPECT_FALSE(parse_u32(bad)) << bad;
  }
  EXPECT_FALSE(parse_u64("18446744073709551616"));
}

}  // namespace
}  // namespace qorin::core::text
