/*
 * Turns arbitrary bytes into well-formed UTF-8 in one forward pass, copying valid sequences
 * unchanged and putting U+FFFD in place of each broken piece.
 */
#include "core/process/utf8.hpp"

#include <cstdint>

namespace qorin::core::utils {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first guess only: one invalid byte grows to three, so the string may still reallocate.
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy runs of ASCII in one go: program output is mostly ASCII.
    std::size_t run = i;
    while (run < n && static_cast<std::uint8_t>(bytes[run]) < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // Stays 0 for bytes that cannot start a sequence: 80 to C1 and F5 to FF.
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (in(b, 0xC2, 0xDF)) {
      width = 2;
    } else if (b == 0xE0) {
      // Rejects overlong forms: E0 9F BF would spell U+07FF, which fits in two bytes.
      width = 3, lo = 0xA0;
    } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
      width = 3;
    } else if (b == 0xED) {
      width = 3, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
      width = 4, lo = 0x90;
    } else if (in(b, 0xF1, 0xF3)) {
      width = 4;
    } else if (b == 0xF4) {
      width = 4, hi = 0x8F;  // nothing above U+10FFFF
    }
    if (width == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = j < n && in(static_cast<std::uint8_t>(bytes[j]), lo, hi);
    if (ok) {
      ++j;
      for (std::size_t k = 2; k < width; ++k, ++j) {
        if (j >= n || !in(static_cast<std::uint8_t>(bytes[j]), 0x80, 0xBF)) {
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      out.append(bytes.data() + i, width);
    } else {
      out.append(kReplacement);
    }
    // On failure j stops at the first byte that did not fit, which is then examined afresh: E2 82
    // 41 gives one U+FFFD and then "A", while ED A0 80 gives three.
    i = j;
  }
  return out;
}

}  // namespace qorin::core::utils
