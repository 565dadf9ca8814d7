/*
 * Parses the web, FTPS and firewall values from client text, each into a type that is built only
 * after its checks pass. Every parser returns at the first failing check, so the order of checks
 * decides which error the client sees. The address types rest on IpAddress and add their own rules
 * on range, prefix and spelling. Where a value has one accepted spelling, the error carries the
 * text the client should send instead.
 */
#include "core/validation/web.hpp"

#include <optional>

namespace qorin::core::validation {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns true for an empty text, so callers test for emptiness separately.
bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// The dash in these messages is U+2014 with a space on each side.
constexpr std::string_view kDash = " \xe2\x80\x94 ";

}  // namespace

// ---- Domain ----

std::string DomainError::message() const {
  switch (kind) {
    case Kind::Empty: return "a domain cannot be empty";
    case Kind::TooLong: return "a domain cannot exceed 253 characters";
    case Kind::InvalidLabel: return "`" + text::lossy(label) + "` is not a valid domain label";
    case Kind::InvalidCharacter:
      return "a domain cannot contain `" + text::char_literal(character) + "`";
  }
  return {};
}

Result<Domain, DomainError> Domain::parse(std::string_view text) {
  using Kind = DomainError::Kind;
  if (text.empty()) return Err{DomainError{Kind::Empty, {}, 0}};
  if (text.size() > 253) return Err{DomainError{Kind::TooLong, {}, 0}};
  // Characters are checked before labels, so the label checks below deal with ASCII only and can
  // compare single bytes.
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!cp.valid || !ok) return Err{DomainError{Kind::InvalidCharacter, {}, c}};
    i += cp.size;
  }
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label covers a leading dot, "a..b" and a trailing dot: for "example.com." the last
    // search starts at the end of the text and yields an empty label. A single label such as
    // "localhost" passes.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return Err{DomainError{Kind::InvalidLabel, std::string(label), 0}};
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string lower(text);
  // Lowering the case here gives "Example.COM" and "example.com" the same stored text.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Domain(std::move(lower));
}

// ---- PhpVersion ----

std::string PhpVersionError::message() const {
  switch (kind) {
    case Kind::Empty: return "a PHP version cannot be empty";
    case Kind::ControlCharacter: return "a PHP version cannot contain a control character";
    case Kind::NotTwoComponents:
      return "`" + text::lossy(text) + "` is not a two-component PHP version such as `8.3`";
    case Kind::ComponentTooLong: return "a PHP version component cannot exceed two digits";
  }
  return {};
}

Result<PhpVersion, PhpVersionError> PhpVersion::parse(std::string_view text) {
  using Kind = PhpVersionError::Kind;
  if (text.empty()) return Err{PhpVersionError{Kind::Empty, {}}};
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    // Invalid UTF-8 gets past this loop and is refused below as a non-digit, which is why the
    // message prints the text through lossy().
    if (cp.valid && text::is_control(cp.value)) {
      return Err{PhpVersionError{Kind::ControlCharacter, {}}};
    }
    i += cp.size;
  }
  const auto not_two = [&] { return Err{PhpVersionError{Kind::NotTwoComponents, std::string(text)}}; };
  // Splitting at the first dot leaves "3.1" as the minor part of "8.3.1", and its dot then fails
  // the digit test.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return not_two();
  const auto major = text.substr(0, dot);
  const auto minor = text.substr(dot + 1);
  if (major.empty() || !all_digits(major)) return not_two();
  // The major part is fully judged before the minor one, so "123.x" reports an overlong component
  // and not a wrong shape.
  if (major.size() > 2) return Err{PhpVersionError{Kind::ComponentTooLong, {}}};
  if (minor.empty() || !all_digits(minor)) return not_two();
  if (minor.size() > 2) return Err{PhpVersionError{Kind::ComponentTooLong, {}}};
  return PhpVersion(std::string(text));
}

// ---- Upstream ----

std::string UpstreamError::message() const {
  switch (kind) {
    case Kind::Empty: return "an upstream cannot be empty";
    case Kind::ControlCharacter:
      return "an upstream cannot contain `" + text::char_literal(character) + "`";
    case Kind::NotHostPort:
      return "`" + text::lossy(text) + "` is not a valid `host:port` upstream";
    case Kind::PortZero: return "an upstream port must be between 1 and 65535";
    case Kind::NotIpAddress: return "`" + text::lossy(text) + "` is not a valid IP address";
    case Kind::NotPrivate: return "`" + text::lossy(text) + "` is not a loopback or private address";
  }
  return {};
}

namespace {

// An unsigned 16-bit decimal: an optional "+", then one or more digits.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps the value below 655360 before it is refused, so a long digit
    // string cannot overflow 32 bits. Leading zeros are accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool loopback_or_private(const IpAddress& a) {
  if (a.v6) return a.is_loopback();
  const auto b0 = a.bytes[0], b1 = a.bytes[1];
  return b0 == 10 || b0 == 127 || (b0 == 172 && b1 >= 16 && b1 <= 31) ||
         (b0 == 192 && b1 == 168);
}

}  // namespace

Result<Upstream, UpstreamError> Upstream::parse(std::string_view text) {
  using Kind = UpstreamError::Kind;
  if (text.empty()) return Err{UpstreamError{Kind::Empty, 0, {}}};
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    if (cp.valid && text::is_control(cp.value)) {
      return Err{UpstreamError{Kind::ControlCharacter, cp.value, {}}};
    }
    i += cp.size;
  }
  const auto not_host_port = [&] { return Err{UpstreamError{Kind::NotHostPort, 0, std::string(text)}}; };
  std::string_view host, port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // The bound is tested before the character after "]" is read. In "[::1]:8080" the bracket
    // closes at 4 and the colon is at 5, so the host is "::1" and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return not_host_port();
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return not_host_port();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty()) return not_host_port();
  // The port is judged before the host, so a text with both wrong reports the port.
  const auto number = parse_u16(port);
  if (!number) return not_host_port();
  if (*number == 0) return Err{UpstreamError{Kind::PortZero, 0, {}}};
  const auto address = IpAddress::parse(host);
  if (!address) return Err{UpstreamError{Kind::NotIpAddress, 0, std::string(host)}};
  if (!loopback_or_private(*address)) {
    return Err{UpstreamError{Kind::NotPrivate, 0, std::string(host)}};
  }
  // Keeps the client's spelling next to the parsed address and port.
  return Upstream(std::string(text), *address, *number);
}

// ---- SourceCidr ----

std::string SourceCidrError::message() const {
  // The text field changes meaning with the kind: the refused piece of input for the earlier
  // kinds, but a suggested spelling made by to_string() for the last three, which therefore needs
  // no lossy().
  switch (kind) {
    case Kind::Empty: return "a source network cannot be empty";
    case Kind::NotAddressPrefix: return "`" + text::lossy(text) + "` is not `address/prefix`";
    case Kind::NotIpAddress: return "`" + text::lossy(text) + "` is not an IP address";
    case Kind::PrefixNotDecimal:
      return "`" + text::lossy(text) + "` is not a decimal prefix length";
    case Kind::PrefixTooLong:
      return "`/" + text::lossy(text) +
             "` exceeds the longest prefix for this address family, /" + std::to_string(maximum);
    case Kind::Ipv4InIpv6:
      return "write an IPv4 network in IPv4 notation" + std::string(kDash) + "this address is `" +
             text + "`";
    case Kind::HostBitsSet:
      return "write this either as the network `" + text + "` or as the single address `" +
             address + "`";
    case Kind::NotCanonical: return "write this network as `" + text + "`";
  }
  return {};
}

Result<SourceCidr, SourceCidrError> SourceCidr::parse(std::string_view text) {
  using Kind = SourceCidrError::Kind;
  const auto fail = [](Kind kind, std::string t, std::string address = {}, std::uint8_t max = 0) {
    return Err{SourceCidrError{kind, std::move(t), std::move(address), max}};
  };
  if (text.empty()) return fail(Kind::Empty, {});
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(Kind::NotAddressPrefix, std::string(text));
  const auto address_text = text.substr(0, slash);
  const auto prefix_text = text.substr(slash + 1);
  const auto address = IpAddress::parse(address_text);
  if (!address) return fail(Kind::NotIpAddress, std::string(address_text));
  if (address->embeds_ipv4()) return fail(Kind::Ipv4InIpv6, address->embedded_ipv4().to_string());
  // At most three digits bounds the sum below to 999.
  if (prefix_text.empty() || prefix_text.size() > 3 || !all_digits(prefix_text)) {
    return fail(Kind::PrefixNotDecimal, std::string(prefix_text));
  }
  unsigned prefix = 0;
  for (const char c : prefix_text) prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  const auto maximum = address->max_prefix();
  if (prefix > maximum) return fail(Kind::PrefixTooLong, std::string(prefix_text), {}, maximum);
  const auto network = address->masked(prefix);
  if (network != *address) {
    return fail(Kind::HostBitsSet, network.to_string() + "/" + std::to_string(prefix),
                address->to_string() + "/" + std::to_string(maximum));
  }
  SourceCidr cidr(*address, static_cast<std::uint8_t>(prefix));
  auto canonical = cidr.to_string();
  if (canonical != text) return fail(Kind::NotCanonical, std::move(canonical));
  return cidr;
}

std::string SourceCidr::to_string() const {
  return address_.to_string() + "/" + std::to_string(prefix_);
}

// ---- PassiveAddress ----

std::string PassiveAddressError::message() const {
  switch (kind) {
    case Kind::Empty: return "passive address is empty";
    case Kind::Ipv6:
      return "passive address " + text::quoted(text) + " is IPv6; pasv_address is IPv4-only";
    case Kind::NotIpv4: return "passive address " + text::quoted(text) + " is not an IPv4 address";
  }
  return {};
}

Result<PassiveAddress, PassiveAddressError> PassiveAddress::parse(std::string_view text) {
  using Kind = PassiveAddressError::Kind;
  if (text.empty()) return Err{PassiveAddressError{Kind::Empty, {}}};
  // IPv6 is tried first only to give it its own error; any other text that is not IPv4 falls
  // through to NotIpv4.
  if (IpAddress::parse_v6(text)) return Err{PassiveAddressError{Kind::Ipv6, std::string(text)}};
  if (const auto v4 = IpAddress::parse_v4(text)) return PassiveAddress(v4->to_string());
  return Err{PassiveAddressError{Kind::NotIpv4, std::string(text)}};
}

// ---- BanAddress ----

std::string BanAddressError::message() const {
  switch (kind) {
    case Kind::Empty: return "a ban address cannot be empty";
    case Kind::NotSingleAddress: return "`" + text::lossy(text) + "` is not a single IP address";
    case Kind::Ipv4InIpv6:
      return "write an IPv4 address in IPv4 notation" + std::string(kDash) +
             "this address is `" + text + "`";
    case Kind::Loopback:
      return "`" + text +
             "` is a loopback address: loopback traffic is accepted before any ban is "
             "consulted, so such a ban would block nothing";
    case Kind::NotCanonical: return "write this address as `" + text + "`";
  }
  return {};
}

Result<BanAddress, BanAddressError> BanAddress::parse_existing(std::string_view text) {
  using Kind = BanAddressError::Kind;
  if (text.empty()) return Err{BanAddressError{Kind::Empty, {}}};
  const auto address = IpAddress::parse(text);
  if (!address) return Err{BanAddressError{Kind::NotSingleAddress, std::string(text)}};
  if (address->embeds_ipv4()) {
    return Err{BanAddressError{Kind::Ipv4InIpv6, address->embedded_ipv4().to_string()}};
  }
  auto canonical = address->to_string();
  // Only IPv6 can fail here, for example "2001:DB8::1", because the IPv4 parser already admits a
  // single spelling.
  if (canonical != text) return Err{BanAddressError{Kind::NotCanonical, std::move(canonical)}};
  return BanAddress(*address);
}

Result<BanAddress, BanAddressError> BanAddress::parse(std::string_view text) {
  auto ban = parse_existing(text);
  // Errors from parse_existing() pass through unchanged. ::1 reaches this test because
  // embeds_ipv4() excludes it.
  if (ban && ban->address().is_loopback()) {
    return Err{BanAddressError{BanAddressError::Kind::Loopback, ban->to_string()}};
  }
  return ban;
}

}  // namespace qorin::core::validation
