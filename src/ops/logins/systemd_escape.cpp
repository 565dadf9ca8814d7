/*
 * Turns a path into the escaped form systemd uses in unit names, one byte at a time.
 */
#include "ops/logins/systemd_escape.hpp"

namespace qorin::ops::logins {

std::string systemd_escape(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // Plain char may be signed; as unsigned, byte 0xc3 shifts to 12 and masks to 3, giving "\xc3",
    // not a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') {
      out += '-';
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9') || c == '_' || c == '.') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

}  // namespace qorin::ops::logins
