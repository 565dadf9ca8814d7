// The strict UTF-8 check and the lossy decoder that every layer shares.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text/utf8.hpp"

namespace qorin::core::text {
namespace {

TEST(Utf8, StrictCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"D\xC3\xA9" "bian", true},
      {"\xF0\x9F\x90\xA7", true},          // a four-byte character
      {"\xEF\xBF\xBD", true},              // U+FFFD itself
      {"\xFF", false},
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xE0\x80\xAF", false},             // overlong '/'
      {"\xED\xA0\x80", false},             // a surrogate
      {"\xF4\x90\x80\x80", false},         // above U+10FFFF
      {"abc\xC3", false},                  // cut short at the end
      {"\xE2\x82", false},
      {"\xC3\x28", false},                 // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

TEST(Utf8Lossy, MaximalSubpartsAreReplacedOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", r},               // truncated at the end: one replacement
      {"\xF0\x9F\x98x", r + "x"},        // truncated before a valid byte
      {"\xFF\xFE", r + r},               // bytes that never start a sequence
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE0\x80\x80", r + r + r},       // overlong
      {std::string("\0a", 2), std::string("\0a", 2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8_lossy(in), want);
}

}  // namespace
}  // namespace qorin::core::text
