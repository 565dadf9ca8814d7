// IP address texts by hand, so that exactly the standard textual forms are
// read: IPv4 as four decimal octets without leading zeros; IPv6 in the forms
// of RFC 4291 with an optional dotted IPv4 tail, never with brackets, zone
// ids or prefixes. Canonical IPv6 text follows RFC 5952.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorin::core::validation {

struct IpAddress {
  bool v6 = false;
  // IPv4 in bytes[0..3]; IPv6 in all sixteen, network order.
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse_v4(std::string_view text);
  static std::optional<IpAddress> parse_v6(std::string_view text);
  // IPv4 first, then IPv6.
  static std::optional<IpAddress> parse(std::string_view text);

  std::uint8_t max_prefix() const { return v6 ? 128 : 32; }
  // The IPv4-compatible and IPv4-mapped forms (::a.b.c.d, ::ffff:a.b.c.d),
  // but :: and ::1.
  bool embeds_ipv4() const;
  // The last four bytes of an IPv6 address as an IPv4 address.
  IpAddress embedded_ipv4() const;
  bool is_loopback() const;
  // The address with every bit past `prefix` cleared.
  IpAddress masked(unsigned prefix) const;

  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;
  std::strong_ordering operator<=>(const IpAddress&) const = default;
};

}  // namespace qorin::core::validation
