// Web and network values that reach a web server configuration, a PHP-FPM
// pool, the FTPS daemon's configuration or the firewall ruleset. Several
// insist on one canonical text, so that what the agent writes and later
// reads back compares equal.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/error.hpp"
#include "core/validation/ip_address.hpp"
#include "core/validation/port.hpp"

namespace qorin::core::validation {

struct DomainError {
  enum class Kind { Empty, TooLong, InvalidLabel, InvalidCharacter };
  Kind kind = Kind::Empty;
  std::string label;       // InvalidLabel
  char32_t character = 0;  // InvalidCharacter
  std::string message() const;
  bool operator==(const DomainError&) const = default;
};

// 1 to 253 bytes of ASCII letters, digits, "-" and "."; labels of 1 to 63
// bytes not beginning or ending with "-". Held in lower case.
class Domain {
 public:
  static Result<Domain, DomainError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const Domain&) const = default;
  std::strong_ordering operator<=>(const Domain&) const = default;

 private:
  explicit Domain(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct PhpVersionError {
  enum class Kind { Empty, ControlCharacter, NotTwoComponents, ComponentTooLong };
  Kind kind = Kind::Empty;
  std::string text;  // NotTwoComponents: the whole text
  std::string message() const;
  bool operator==(const PhpVersionError&) const = default;
};

// Major "." minor, each one or two ASCII digits, kept as given.
class PhpVersion {
 public:
  static Result<PhpVersion, PhpVersionError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const PhpVersion&) const = default;
  std::strong_ordering operator<=>(const PhpVersion&) const = default;

 private:
  explicit PhpVersion(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct UpstreamError {
  enum class Kind { Empty, ControlCharacter, NotHostPort, PortZero, NotIpAddress, NotPrivate };
  Kind kind = Kind::Empty;
  char32_t character = 0;  // ControlCharacter
  std::string text;        // NotHostPort: the whole text; NotIpAddress, NotPrivate: the host
  std::string message() const;
  bool operator==(const UpstreamError&) const = default;
};

// host:port, the host an IP literal on loopback or a private IPv4 network
// (or ::1), optionally in brackets; kept as given.
class Upstream {
 public:
  static Result<Upstream, UpstreamError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  const IpAddress& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  bool operator==(const Upstream&) const = default;

 private:
  Upstream(std::string text, IpAddress host, std::uint16_t port)
      : text_(std::move(text)), host_(host), port_(port) {}
  std::string text_;
  IpAddress host_;
  std::uint16_t port_;
};

struct SourceCidrError {
  enum class Kind {
    Empty,
    NotAddressPrefix,
    NotIpAddress,
    PrefixNotDecimal,
    PrefixTooLong,
    Ipv4InIpv6,
    HostBitsSet,
    NotCanonical,
  };
  Kind kind = Kind::Empty;
  std::string text;     // NotAddressPrefix: the whole text; NotIpAddress: the address part;
                        // PrefixNotDecimal, PrefixTooLong: the prefix text;
                        // Ipv4InIpv6: the IPv4 text; HostBitsSet: the network;
                        // NotCanonical: the canonical text
  std::string address;  // HostBitsSet: the single address
  std::uint8_t maximum = 0;  // PrefixTooLong
  std::string message() const;
  bool operator==(const SourceCidrError&) const = default;
};

// A firewall source network written canonically: the network address (no
// host bits), "/", the prefix length.
class SourceCidr {
 public:
  static Result<SourceCidr, SourceCidrError> parse(std::string_view text);
  const IpAddress& address() const { return address_; }
  std::uint8_t prefix() const { return prefix_; }
  bool is_ipv6() const { return address_.v6; }
  std::string to_string() const;
  bool operator==(const SourceCidr&) const = default;
  std::strong_ordering operator<=>(const SourceCidr&) const = default;

 private:
  SourceCidr(IpAddress address, std::uint8_t prefix) : address_(address), prefix_(prefix) {}
  IpAddress address_;
  std::uint8_t prefix_;
};

struct PassiveAddressError {
  enum class Kind { Empty, Ipv6, NotIpv4 };
  Kind kind = Kind::Empty;
  std::string text;  // Ipv6, NotIpv4
  std::string message() const;
  bool operator==(const PassiveAddressError&) const = default;
};

// The FTPS passive IPv4 address in dotted decimal.
class PassiveAddress {
 public:
  static Result<PassiveAddress, PassiveAddressError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const PassiveAddress&) const = default;

 private:
  explicit PassiveAddress(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct BanAddressError {
  enum class Kind { Empty, NotSingleAddress, Ipv4InIpv6, Loopback, NotCanonical };
  Kind kind = Kind::Empty;
  std::string text;  // NotSingleAddress: the input; Ipv4InIpv6: the IPv4 text;
                     // Loopback: the address; NotCanonical: the canonical text
  std::string message() const;
  bool operator==(const BanAddressError&) const = default;
};

// One IP address in canonical text, never an IPv4 address in IPv6 notation.
class BanAddress {
 public:
  // For a new ban: loopback addresses are refused too (they are accepted
  // before any ban is consulted).
  static Result<BanAddress, BanAddressError> parse(std::string_view text);
  // For an address already in the ban sets or being removed from them.
  static Result<BanAddress, BanAddressError> parse_existing(std::string_view text);
  const IpAddress& address() const { return address_; }
  bool is_ipv6() const { return address_.v6; }
  std::string to_string() const { return address_.to_string(); }
  bool operator==(const BanAddress&) const = default;
  std::strong_ordering operator<=>(const BanAddress&) const = default;

 private:
  explicit BanAddress(IpAddress address) : address_(address) {}
  IpAddress address_;
};

}  // namespace qorin::core::validation
