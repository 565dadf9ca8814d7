// ASCII case folding as host tools do it (nginx, the resolver): only A-Z
// change, every other byte stays, whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace qorin::core::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace qorin::core::text
