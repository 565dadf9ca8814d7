/*
 * Turns address text into a byte array with a family flag, and back into text. Both parsers run a
 * Reader over the input and accept only when it stands at the very end, so trailing bytes refuse
 * the whole address. The IPv6 parser collects 16-bit groups before and after "::" and lets
 * from_groups spread them over the bytes. The classifying and masking methods then work on the
 * bytes alone, and to_string regroups them for printing.
 */
#include "core/validation/ip_address.hpp"

#include <cstddef>

namespace qorin::core::validation {

namespace {

// A small cursor over the text; every reader either consumes what it read
// or leaves the position unchanged.
struct Reader {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  bool peek(char c) const { return pos < text.size() && text[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }

  // 1 to 3 decimal digits without a leading zero, at most 255.
  std::optional<std::uint8_t> octet() {
    const std::size_t start = pos;
    unsigned value = 0;
    std::size_t digits = 0;
    // Stopping after three digits keeps the value at 999 or below. A fourth digit stays unread, so
    // "1234" yields 123 and the caller then fails on the leftover "4".
    while (pos < text.size() && digits < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    // A lone "0" passes but "01" does not. Resetting the position lets a caller try another
    // reading from the same place.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      pos = start;
      return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
  }

  // Four octets with "." between them, or nothing consumed at all. The end of the text is not
  // checked here, because groups() also uses this for the tail of an IPv6 address.
  std::optional<std::array<std::uint8_t, 4>> ipv4() {
    const std::size_t start = pos;
    std::array<std::uint8_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0 && !take('.')) {
        pos = start;
        return std::nullopt;
      }
      const auto o = octet();
      if (!o) {
        pos = start;
        return std::nullopt;
      }
      out[i] = *o;
    }
    return out;
  }

  // 1 to 4 hexadecimal digits.
  std::optional<std::uint16_t> group() {
    const std::size_t start = pos;
    unsigned value = 0;
    std::size_t digits = 0;
    // A fifth hexadecimal digit is left in place, where it matches neither ":" nor the end of the
    // text and so makes the parse fail.
    while (pos < text.size() && digits < 4) {
      const char c = text[pos];
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        break;
      }
      value = value * 16 + d;
      ++pos;
      ++digits;
    }
    if (digits == 0) {
      pos = start;
      return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
  }

  // Reads up to `limit` groups separated by ":"; an IPv4 tail may stand in
  // for the last two. Returns how many groups were read and whether the
  // tail was IPv4.
  std::pair<std::size_t, bool> groups(std::uint16_t* out, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        const std::size_t start = pos;
        if (i == 0 || take(':')) {
          if (const auto v4 = ipv4()) {
            out[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            out[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // Gives back the ":" as well, since the plain group below has to take it again.
        pos = start;
      }
      const std::size_t start = pos;
      if (i > 0 && !take(':')) return {i, false};
      const auto g = group();
      if (!g) {
        // Returning the separator matters for "::": after "fe80" in "fe80::1" the first ":" is
        // taken, no group follows, and both colons must still be there for parse_v6.
        pos = start;
        return {i, false};
      }
      out[i] = *g;
    }
    return {limit, false};
  }
};

IpAddress from_groups(const std::uint16_t (&groups)[8]) {
  IpAddress a;
  a.v6 = true;
  for (std::size_t i = 0; i < 8; ++i) {
    a.bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    a.bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return a;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse_v4(std::string_view text) {
  Reader r{text};
  const auto v4 = r.ipv4();
  if (!v4 || !r.at_end()) return std::nullopt;
  // Bytes 4 to 15 stay zero, so the defaulted comparisons give equal results for equal IPv4
  // addresses.
  IpAddress a;
  for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = (*v4)[i];
  return a;
}

std::optional<IpAddress> IpAddress::parse_v6(std::string_view text) {
  Reader r{text};
  std::uint16_t head[8] = {};
  const auto [head_size, head_v4] = r.groups(head, 8);
  if (head_size == 8) {
    if (!r.at_end()) return std::nullopt;
    return from_groups(head);
  }
  // An IPv4 tail ends the address: nothing may follow it.
  if (head_v4) return std::nullopt;
  if (!r.take(':') || !r.take(':')) return std::nullopt;
  // "::" stands for at least one group of zeros.
  std::uint16_t tail[7] = {};
  // Reserves one group for "::" itself. With seven head groups the limit is 0, so
  // "1:2:3:4:5:6:7::" is accepted and its last group is zero.
  const std::size_t limit = 8 - (head_size + 1);
  const auto [tail_size, tail_v4] = r.groups(tail, limit);
  (void)tail_v4;
  if (!r.at_end()) return std::nullopt;
  std::uint16_t all[8] = {};
  for (std::size_t i = 0; i < head_size; ++i) all[i] = head[i];
  // The tail is aligned to the end and the gap keeps its zeros: "fe80::1" has one group on each
  // side, giving all[0] = 0xfe80 and all[7] = 1.
  for (std::size_t i = 0; i < tail_size; ++i) all[8 - tail_size + i] = tail[i];
  return from_groups(all);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

bool IpAddress::embeds_ipv4() const {
  if (!v6) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  const bool compatible = bytes[10] == 0 && bytes[11] == 0;
  const bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (!compatible && !mapped) return false;
  if (compatible && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] <= 1) {
    return false;  // :: and ::1
  }
  return true;
}

// Does not check the form itself. The result is meaningful only for an IPv6 address, normally
// after embeds_ipv4() returned true.
IpAddress IpAddress::embedded_ipv4() const {
  IpAddress a;
  for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = bytes[12 + i];
  return a;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

IpAddress IpAddress::masked(unsigned prefix) const {
  IpAddress a = *this;
  const std::size_t size = v6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (prefix <= first_bit) {
      a.bytes[i] = 0;
    } else if (prefix < first_bit + 8) {
      const unsigned keep = prefix - first_bit;
      a.bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
    }
  }
  return a;
}

std::string IpAddress::to_string() const {
  if (!v6) {
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
  }
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (std::size_t i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) return "::ffff:" + embedded_ipv4().to_string();

  std::uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // Index 8 means no run, as the output loop never reaches it. A single zero group is therefore
  // written as "0".
  if (best_len < 2) best_start = 8;

  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [](std::uint16_t v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // Drops leading zeros but forces the last digit, so 0x0db8 gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        s += kHex[d];
        started = true;
      }
    }
    return s;
  };
  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // After "::" the separator is already there. Groups 1:0:0:2:0:0:0:3 print as "1:0:0:2::3".
    if (!out.empty() && out.back() != ':') out += ':';
    out += hex(g[i]);
    ++i;
  }
  return out;
}

}  // namespace qorin::core::validation
