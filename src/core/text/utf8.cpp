#include "core/text/utf8.hpp"

#include <cstdint>

namespace qorin::core::text {

namespace {
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

// The end of the run of ASCII bytes that starts at `i`: most text is ASCII,
// and a run is taken in one go.
std::size_t ascii_run_end(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

// Length of the well-formed multi-byte sequence at `i` (a byte >= 0x80), or
// 0 when there is none; `prefix` then receives how many bytes form the
// longest start of a valid sequence (at least 1), which a lossy decoder
// replaces as one unit.
std::size_t sequence_at(std::string_view bytes, std::size_t i, std::size_t& prefix) {
  const std::size_t n = bytes.size();
  const auto b = static_cast<std::uint8_t>(bytes[i]);
  prefix = 1;
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(b, 0xC2, 0xDF)) {
    width = 2;
  } else if (b == 0xE0) {
    width = 3, lo = 0xA0;  // no overlong forms
  } else if (in(b, 0xE1, 0xEC) || in(b, 0xEE, 0xEF)) {
    width = 3;
  } else if (b == 0xED) {
    width = 3, hi = 0x9F;  // no surrogates
  } else if (b == 0xF0) {
    width = 4, lo = 0x90;  // no overlong forms
  } else if (in(b, 0xF1, 0xF3)) {
    width = 4;
  } else if (b == 0xF4) {
    width = 4, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= n) return 0;
    const auto c = static_cast<std::uint8_t>(bytes[i + k]);
    if (k == 1 ? !in(c, lo, hi) : !in(c, 0x80, 0xBF)) return 0;
    prefix = k + 1;
  }
  return width;
}

}  // namespace

CodePoint decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t prefix;
  const std::size_t width = sequence_at(text, pos, prefix);
  if (width == 0) return {kReplacement, 1, false};
  // The lead byte keeps 7 - width bits; each continuation byte adds six.
  char32_t value = b0 & (0x7F >> width);
  for (std::size_t k = 1; k < width; ++k) {
    value = (value << 6) | (static_cast<std::uint8_t>(text[pos + k]) & 0x3F);
  }
  return {value, width, true};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  std::size_t prefix;
  while ((i = ascii_run_end(bytes, i)) < bytes.size()) {
    const std::size_t width = sequence_at(bytes, i, prefix);
    if (width == 0) return false;
    i += width;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t prefix;
  while (i < bytes.size()) {
    const std::size_t run = ascii_run_end(bytes, i);
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i == bytes.size()) break;
    const std::size_t width = sequence_at(bytes, i, prefix);
    if (width == 0) {
      out.append(kReplacementBytes);
      i += prefix;
    } else {
      out.append(bytes.data() + i, width);
      i += width;
    }
  }
  return out;
}

}  // namespace qorin::core::text
