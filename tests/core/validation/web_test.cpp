/*
 * Runs the parsers for addresses, domains, PHP versions, upstreams and networks through tables of
 * texts and exact outcomes. Two helpers turn a result into one string, the accepted value's text
 * or the refusal's message, so that a single comparison covers both cases. Most tables use the
 * shared Case row; the IP and ban tests declare their own, because they check a flag or a second
 * parser as well. Where a text breaks several rules, the expected message also fixes the order of
 * the checks.
 */
#include "core/validation/web.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table.hpp"

namespace qorin::core::validation {
namespace {

// For value types that hand out their text through as_str; the std::string copy gives both
// branches of the conditional one type.
template <class R>
std::string outcome_text(const R& r) {
  return r ? std::string(r->as_str()) : r.error().message();
}
// The counterpart for SourceCidr and BanAddress, whose text is read through to_string.
template <class R>
std::string outcome_display(const R& r) {
  return r ? r->to_string() : r.error().message();
}

TEST(IpAddress, ParsesOnlyStandardForms) {
  struct IpCase {
    std::string text;
    bool ok;
    std::string canonical;
  };
  const std::vector<IpCase> cases = {
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"1.2.3.4", true, "1.2.3.4"},
      {"01.2.3.4", false, ""},
      {"1.2.3.256", false, ""},
      {"1.2.3", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1.2.3.4 ", false, ""},
      {" 1.2.3.4", false, ""},
      {"1.2.3.-4", false, ""},
      {"1.2.3.+4", false, ""},
      {"0x1.2.3.4", false, ""},
      {"1.2.3.0004", false, ""},
      {"::", true, "::"},
      {"::1", true, "::1"},
      {"1::", true, "1::"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", true, "2001:db8::1:0:0:1"},
      {"2001:db8::1:0:0:0:1", true, "2001:db8:0:1::1"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", true, "0:2:3:4:5:6:7:8"},
      {"1:0:3:4:5:6:7:8", true, "1:0:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", true, "::ffff:1.2.3.4"},
      {"64:ff9b::1.2.3.4", true, "64:ff9b::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", true, "1:2:3:4:5:6:102:304"},
      {"1:2:3:4:5:6:7:1.2.3.4", false, ""},
      {"1.2.3.4::", false, ""},
      {"::1.2.3.4:1", false, ""},
      {"::ffff:01.2.3.4", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"1:2:3:4:5:6:7:8::", false, ""},
      {"::1:2:3:4:5:6:7:8", false, ""},
      {"1::2::3", false, ""},
      {"12345::", false, ""},
      {":1::", false, ""},
      {"1:::2", false, ""},
      {"fe80::1%eth0", false, ""},
      {"fe80::1%1", false, ""},
      {"[::1]", false, ""},
      {"::1/128", false, ""},
      {"g::", false, ""},
      {"", false, ""},
      {":", false, ""},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    // Refused rows carry no canonical text, and a wrong refusal has been reported already, so the
    // text is compared only when parsing succeeded as expected.
    if (a && c.ok) {
      EXPECT_EQ(a->to_string(), c.canonical) << c.text;
    }
  }
}

TEST(Domain, ParsesByTable) {
  const std::string l63(63, 'a');
  // Three labels of 63 and their three dots make 192, and 61 more make exactly 253. Adding one `b`
  // gives a last label of 62, still legal, so only the total length can refuse that row.
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  // Accepted names come back in lower case. An empty label, also one caused by a leading or
  // trailing dot, is reported as an empty pair of backticks. A refused character is named whole,
  // not byte by byte, and an invalid byte appears as the replacement character.
  const std::vector<Case> cases = {
      {"Example.COM", "example.com"},
      {"localhost", "localhost"},
      {"1x.example", "1x.example"},
      {"a-b.c", "a-b.c"},
      {l63 + ".com", l63 + ".com"},
      {d253, d253},
      {"", "a domain cannot be empty"},
      {d253 + "b", "a domain cannot exceed 253 characters"},
      {"a..b", "`` is not a valid domain label"},
      {".a", "`` is not a valid domain label"},
      {"a.", "`` is not a valid domain label"},
      {"-a.b", "`-a` is not a valid domain label"},
      {"a-.b", "`a-` is not a valid domain label"},
      {std::string(64, 'a') + ".com", "`" + std::string(64, 'a') + "` is not a valid domain label"},
      {"a_b.c", "a domain cannot contain `'_'`"},
      {"a b", "a domain cannot contain `' '`"},
      {"a;b", "a domain cannot contain `';'`"},
      {"a\nb", "a domain cannot contain `'\\n'`"},
      {"ex\xc3\xa4mple.com", "a domain cannot contain `'\xc3\xa4'`"},
      {"\xd0\xb5xample.com", "a domain cannot contain `'\xd0\xb5'`"},  // Cyrillic e
      {"a\xff", "a domain cannot contain `'\xef\xbf\xbd'`"},
      {"-a._b", "a domain cannot contain `'_'`"},  // characters before labels
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(Domain::parse(c.text)), c.outcome) << c.text;
}

TEST(PhpVersion, ParsesByTable) {
  // Starts with the closing backtick; each row puts the opening one and its input in front.
  const std::string not_two = "` is not a two-component PHP version such as `8.3`";
  // Control characters are refused before the shape is looked at, and the number of components is
  // settled before their length, so `8.123.4` is not a two-component version rather than too long.
  // Components are then judged from left to right: `123.x` fails on the length of 123, while
  // `x.123` fails on the x. Leading zeros are kept as written, and a digit outside ASCII does not
  // count as one.
  const std::vector<Case> cases = {
      {"8.3", "8.3"},
      {"7.4", "7.4"},
      {"10.1", "10.1"},
      {"08.3", "08.3"},
      {"99.99", "99.99"},
      {"", "a PHP version cannot be empty"},
      {"8\t.3", "a PHP version cannot contain a control character"},
      {"8.3\n", "a PHP version cannot contain a control character"},
      {"8.3\xc2\x85", "a PHP version cannot contain a control character"},
      {"8", "`8" + not_two},
      {"8.", "`8." + not_two},
      {".3", "`.3" + not_two},
      {"8.3.1", "`8.3.1" + not_two},
      {"8.x", "`8.x" + not_two},
      {"x.123", "`x.123" + not_two},
      {"8.3 ", "`8.3 " + not_two},
      {"+8.3", "`+8.3" + not_two},
      {"8.\xd9\xa3", "`8.\xd9\xa3" + not_two},
      {"123.x", "a PHP version component cannot exceed two digits"},
      {"8.123", "a PHP version component cannot exceed two digits"},
      {"8.123.4", "`8.123.4" + not_two},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(PhpVersion::parse(c.text)), c.outcome) << c.text;
  }
}

TEST(Upstream, ParsesByTable) {
  const auto not_hp = [](const std::string& t) {
    return "`" + t + "` is not a valid `host:port` upstream";
  };
  const auto not_private = [](const std::string& h) {
    return "`" + h + "` is not a loopback or private address";
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"10.1.2.3:80", "10.1.2.3:80"},
      {"172.31.0.1:9000", "172.31.0.1:9000"},
      {"172.16.0.1:9000", "172.16.0.1:9000"},
      {"192.168.1.1:3000", "192.168.1.1:3000"},
      {"127.255.255.254:1", "127.255.255.254:1"},
      {"[::1]:8080", "[::1]:8080"},
      {"::1:8080", "::1:8080"},
      {"[127.0.0.1]:80", "[127.0.0.1]:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:+80", "127.0.0.1:+80"},
      {"127.0.0.1:0", "an upstream port must be between 1 and 65535"},
      {"127.0.0.1:+0", "an upstream port must be between 1 and 65535"},
      {"127.0.0.1:70000", not_hp("127.0.0.1:70000")},
      {"127.0.0.1:65616", not_hp("127.0.0.1:65616")},
      {"127.0.0.1:99999999999999999999", not_hp("127.0.0.1:99999999999999999999")},
      {"127.0.0.1:-1", not_hp("127.0.0.1:-1")},
      {"127.0.0.1:+", not_hp("127.0.0.1:+")},
      {"127.0.0.1: 80", not_hp("127.0.0.1: 80")},
      {"127.0.0.1", not_hp("127.0.0.1")},
      {":80", not_hp(":80")},
      {"127.0.0.1:", not_hp("127.0.0.1:")},
      {"[::1]", not_hp("[::1]")},
      {"[::1]:", not_hp("[::1]:")},
      {"[::1]8080", not_hp("[::1]8080")},
      {"[]:80", not_hp("[]:80")},
      {"[::1:80", not_hp("[::1:80")},
      {"", "an upstream cannot be empty"},
      {"127.0.0.1:80\n", "an upstream cannot contain `'\\n'`"},
      {"127.0.0.1:80;", not_hp("127.0.0.1:80;")},
      {"example.com:80", "`example.com` is not a valid IP address"},
      {"::1", "`:` is not a valid IP address"},
      {"[fe80::1%lo]:80", "`fe80::1%lo` is not a valid IP address"},
      {"127.000.0.1:80", "`127.000.0.1` is not a valid IP address"},
      {"8.8.8.8:53", not_private("8.8.8.8")},
      {"172.32.0.1:80", not_private("172.32.0.1")},
      {"172.15.0.1:80", not_private("172.15.0.1")},
      {"0.0.0.0:80", not_private("0.0.0.0")},
      {"169.254.1.1:80", not_private("169.254.1.1")},
      {"100.64.0.1:80", not_private("100.64.0.1")},
      {"[fd00::1]:80", not_private("fd00::1")},
      {"[::ffff:127.0.0.1]:80", not_private("::ffff:127.0.0.1")},
      {"[::]:80", not_private("::")},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(Upstream::parse(c.text)), c.outcome) << c.text;
  // The whole text would also be a valid IPv6 address, so the host family and port are checked to
  // show that it was split into ::1 and 8080.
  auto u = Upstream::parse("::1:8080").value();
  EXPECT_TRUE(u.host().v6);
  EXPECT_EQ(u.port(), 8080);
}

TEST(SourceCidr, ParsesByTable) {
  // An em dash in UTF-8 with a space on each side, as the messages contain it.
  const std::string dash = " \xe2\x80\x94 ";
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.168.1.7/32", "192.168.1.7/32"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"10.0.0.1/8", "write this either as the network `10.0.0.0/8` or as the single address "
                     "`10.0.0.1/32`"},
      {"2001:db8::1/32", "write this either as the network `2001:db8::/32` or as the single "
                         "address `2001:db8::1/128`"},
      {"10.0.0.128/25", "10.0.0.128/25"},
      {"10.0.0.129/25", "write this either as the network `10.0.0.128/25` or as the single "
                        "address `10.0.0.129/32`"},
      {"10.0.0.0/08", "write this network as `10.0.0.0/8`"},
      {"2001:DB8::/32", "write this network as `2001:db8::/32`"},
      {"2001:db8:0:0:0:0:0:0/32", "write this network as `2001:db8::/32`"},
      {"10.0.0.0/33", "`/33` exceeds the longest prefix for this address family, /32"},
      {"10.0.0.0/999", "`/999` exceeds the longest prefix for this address family, /32"},
      {"::/129", "`/129` exceeds the longest prefix for this address family, /128"},
      {"10.0.0.0/x", "`x` is not a decimal prefix length"},
      {"10.0.0.0/", "`` is not a decimal prefix length"},
      {"10.0.0.0/1000", "`1000` is not a decimal prefix length"},
      {"10.0.0.0/+8", "`+8` is not a decimal prefix length"},
      {"10.0.0.0/8/8", "`8/8` is not a decimal prefix length"},
      {"::ffff:10.0.0.0/104", "write an IPv4 network in IPv4 notation" + dash +
                                  "this address is `10.0.0.0`"},
      {"::10.0.0.0/104", "write an IPv4 network in IPv4 notation" + dash +
                             "this address is `10.0.0.0`"},
      {"::ffff:0.0.0.0/96", "write an IPv4 network in IPv4 notation" + dash +
                                "this address is `0.0.0.0`"},
      {"10.0.0.0", "`10.0.0.0` is not `address/prefix`"},
      {"", "a source network cannot be empty"},
      {"10.0.0/8", "`10.0.0` is not an IP address"},
      {"fe80::%1/64", "`fe80::%1` is not an IP address"},
      {" 10.0.0.0/8", "` 10.0.0.0` is not an IP address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_display(SourceCidr::parse(c.text)), c.outcome) << c.text;
  }
}

TEST(PassiveAddress, ParsesByTable) {
  // An IPv6 address, even one that maps an IPv4 address, gets its own message; other bad input is
  // called not an IPv4 address. Quotes and newlines from the input are escaped, so the message
  // stays on one line.
  const std::vector<Case> cases = {
      {"203.0.113.5", "203.0.113.5"},
      {"0.0.0.0", "0.0.0.0"},
      {"", "passive address is empty"},
      {"::1", "passive address \"::1\" is IPv6; pasv_address is IPv4-only"},
      {"::ffff:1.2.3.4", "passive address \"::ffff:1.2.3.4\" is IPv6; pasv_address is IPv4-only"},
      {"203.0.113", "passive address \"203.0.113\" is not an IPv4 address"},
      {"203.0.113.05", "passive address \"203.0.113.05\" is not an IPv4 address"},
      {"a\"b\n", "passive address \"a\\\"b\\n\" is not an IPv4 address"},
      {"1.2.3.4\nlisten=NO", "passive address \"1.2.3.4\\nlisten=NO\" is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(PassiveAddress::parse(c.text)), c.outcome) << c.text;
  }
}

// Compares the two entry points on the same texts. They differ only for loopback addresses, which
// parse refuses and parse_existing accepts; notation and syntax are judged alike by both.
TEST(BanAddress, ParsesByTable) {
  const std::string dash = " \xe2\x80\x94 ";
  const std::string loop_tail =
      "` is a loopback address: loopback traffic is accepted before any ban is consulted, so "
      "such a ban would block nothing";
  // Holds one expected outcome for each entry point, the value's text or the refusal's message.
  struct BanCase {
    std::string text;
    std::string parse;
    std::string existing;
  };
  const std::vector<BanCase> cases = {
      {"203.0.113.5", "203.0.113.5", "203.0.113.5"},
      {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"::", "::", "::"},
      {"127.0.0.1", "`127.0.0.1" + loop_tail, "127.0.0.1"},
      {"127.1.2.3", "`127.1.2.3" + loop_tail, "127.1.2.3"},
      {"::1", "`::1" + loop_tail, "::1"},
      {"2001:DB8::1", "write this address as `2001:db8::1`", "write this address as `2001:db8::1`"},
      {"2001:db8:0::1", "write this address as `2001:db8::1`",
       "write this address as `2001:db8::1`"},
      {"::ffff:1.2.3.4", "write an IPv4 address in IPv4 notation" + dash + "this address is `1.2.3.4`",
       "write an IPv4 address in IPv4 notation" + dash + "this address is `1.2.3.4`"},
      {"::ffff:127.0.0.1",
       "write an IPv4 address in IPv4 notation" + dash + "this address is `127.0.0.1`",
       "write an IPv4 address in IPv4 notation" + dash + "this address is `127.0.0.1`"},
      {"::0102:0304", "write an IPv4 address in IPv4 notation" + dash + "this address is `1.2.3.4`",
       "write an IPv4 address in IPv4 notation" + dash + "this address is `1.2.3.4`"},
      {"10.0.0.0/8", "`10.0.0.0/8` is not a single IP address",
       "`10.0.0.0/8` is not a single IP address"},
      {"example.com", "`example.com` is not a single IP address",
       "`example.com` is not a single IP address"},
      {" 1.2.3.4", "` 1.2.3.4` is not a single IP address", "` 1.2.3.4` is not a single IP address"},
      {"fe80::1%eth0", "`fe80::1%eth0` is not a single IP address",
       "`fe80::1%eth0` is not a single IP address"},
      {"", "a ban address cannot be empty", "a ban address cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_display(BanAddress::parse(c.text)), c.parse) << c.text;
    EXPECT_EQ(outcome_display(BanAddress::parse_existing(c.text)), c.existing) << c.text;
  }
}

}  // namespace
}  // namespace qorin::core::validation
