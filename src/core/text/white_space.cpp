/*
 * Recognises one white-space character at either end of a view and builds trimming and word
 * splitting on that. ASCII is decided from a single byte; larger bytes are looked up in a table of
 * encoded characters. The results are views into the caller's text, so that text must outlive
 * them.
 */
#include "core/text/white_space.hpp"

#include <array>

namespace qorin::core::text {

namespace {

// The characters beyond ASCII with the White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Tab, line feed, vertical tab, form feed, carriage return and space.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  for (auto ws : kWideSpace) {
    if (s.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t white_space_suffix(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return ascii_space(c) ? 1 : 0;
  for (auto ws : kWideSpace) {
    // Table entries begin with a lead byte, so in well-formed text a match cannot start inside
    // another character.
    if (s.ends_with(ws)) return ws.size();
  }
  return 0;
}

// An empty view has prefix and suffix length 0, which ends both loops when the text is all white
// space.
std::string_view trim(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size() && out.size() < limit) {
    std::size_t n = white_space_prefix(text.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) {
        out.push_back(text.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      // Stepping by one byte is enough, as no table entry starts with a continuation byte.
      ++i;
    }
  }
  // The last word has no space after it to push it: in "a b", "b" is added here.
  if (start != std::string_view::npos && out.size() < limit) {
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace qorin::core::text
