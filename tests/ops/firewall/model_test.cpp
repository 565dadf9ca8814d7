// The ruleset model: rendering, the strict reader, and the round trip
// between them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/firewall/model/port_span.hpp"
#include "ops/firewall/model/ruleset_state.hpp"

namespace qorin::ops::firewall {
namespace {

using core::validation::Port;
using core::validation::SourceCidr;

// Unwraps the parse result at once, so callers must pass a number that Port accepts. Out-of-range
// ports are tested through strings in the cases below instead.
Port port(std::uint32_t p) { return Port::parse(p).value(); }

// Keeps the SSH ports in the given order, repeats included. Both matter: the order decides how SSH
// lines are grouped, and RepeatedSshPortCountsOnce needs the repeats to reach the model.
RulesetPorts ports(std::vector<std::uint32_t> ssh, std::uint32_t panel) {
  RulesetPorts r{{}, port(panel)};
  for (auto p : ssh) r.ssh_ports.push_back(port(p));
  return r;
}

FirewallRule rule(Protocol protocol, std::uint32_t p, const char* source = "0.0.0.0/0",
                  std::optional<std::uint32_t> end = std::nullopt) {
  FirewallRule r{protocol, port(p), std::nullopt, SourceCidr::parse(source).value()};
  if (end) r.port_end = port(*end);
  return r;
}
FirewallRule tcp(std::uint32_t p, const char* source = "0.0.0.0/0") {
  return rule(Protocol::Tcp, p, source);
}

// with() returns a new state and leaves its object alone, so the result has to be assigned back on
// each turn. Rules are added in list order.
RulesetState state(std::vector<FirewallRule> rules) {
  RulesetState s;
  for (const FirewallRule& r : rules) s = s.with(r);
  return s;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string. A failed render is recorded and the test goes on with empty
// text.
std::string rendered(const RulesetState& s, const RulesetPorts& p) {
  auto text = s.render(p);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// The rule lines of a rendered file, in order, without their indentation.
std::vector<std::string> rule_lines(const std::string& text) {
  std::vector<std::string> out;
  // parse_rule serves as the filter: the fixed header lines and braces do not parse as rules and
  // drop out. A rule line the strict reader does not understand would be left out as well, so a
  // comparison with the expected list fails by a missing entry.
  for (std::string_view l : effective_lines(text))
    if (parse_rule(l)) out.emplace_back(l);
  return out;
}

// Builds a file with a genuine header and footer but freely chosen rule lines, by cutting out the
// two lines an empty state renders for ports 22 and 8443. Tests that use it must therefore read
// the text with those same ports.
std::string with_rules(const std::vector<std::string>& lines) {
  std::string text = rendered(RulesetState(), ports({22}, 8443));
  // Must match the renderer's text exactly, eight-space indentation included. If it did not, find
  // would give npos and replace would throw std::out_of_range.
  const std::string plain = "        tcp dport 22 accept\n        tcp dport 8443 accept\n";
  std::string body;
  for (const std::string& l : lines) body += "        " + l + "\n";
  return text.replace(text.find(plain), plain.size(), body);
}

TEST(RulesetModel, EmptyStateHasOneLinePerSshPortThenThePanel) {
  const RulesetPorts p = ports({22, 2222}, 8443);
  const std::string text = rendered(RulesetState(), p);
  EXPECT_EQ(rule_lines(text), (std::vector<std::string>{"tcp dport 22 accept", "tcp dport 2222 accept",
                                                        "tcp dport 8443 accept"}));
  // The plain SSH lines and the panel line follow from the declared ports and are not managed
  // rules, so a file with three rule lines reads back as an empty state.
  auto back = RulesetState::parse(text, p);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->rules().empty());
}

TEST(RulesetModel, WithLeavesTheOriginalUnchanged) {
  const RulesetState empty;
  const RulesetState one = empty.with(tcp(80));
  EXPECT_TRUE(empty.rules().empty());
  EXPECT_EQ(one.rules(), std::vector<FirewallRule>{tcp(80)});
  EXPECT_EQ(one.with(tcp(80)).rules().size(), 2u);  // duplicates are the caller's concern
}

// The lines field is what the file must hold, and read_back is what the reader must make of it.
// The latter can differ from rules in two ways: SSH rules move to the front, and a lone open rule
// on an SSH port vanishes into the plain line.
TEST(RulesetModel, RoundTripsGroupSshRulesFirst) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ssh;
    std::vector<FirewallRule> rules;
    std::vector<std::string> lines;
    std::vector<FirewallRule> read_back;
  };
  // Only single-port TCP rules on a declared SSH port join the SSH group. In the case with ports
  // {2222, 22}, the rule for 2222 is added third but comes first, because the port list sets the
  // order; UDP 22 and the TCP range 22-23 stay behind the panel line in the order they were added.
  // A port with at least one rule of its own gets no extra plain line.
  const std::vector<Case> cases{
      {"web ports after the panel", {22}, {tcp(80), tcp(443)},
       {"tcp dport 22 accept", "tcp dport 8443 accept", "tcp dport 80 accept", "tcp dport 443 accept"},
       {tcp(80), tcp(443)}},
      {"a restricted SSH port replaces the plain line", {22},
       {tcp(80), tcp(22, "10.0.0.0/8")},
       {"tcp dport 22 ip saddr 10.0.0.0/8 accept", "tcp dport 8443 accept", "tcp dport 80 accept"},
       {tcp(22, "10.0.0.0/8"), tcp(80)}},
      {"an open and a restricted rule on one SSH port", {22},
       {tcp(22, "10.0.0.0/8"), tcp(22)},
       {"tcp dport 22 ip saddr 10.0.0.0/8 accept", "tcp dport 22 accept", "tcp dport 8443 accept"},
       {tcp(22, "10.0.0.0/8"), tcp(22)}},
      {"a lone open rule on an SSH port is the plain line", {22}, {tcp(22)},
       {"tcp dport 22 accept", "tcp dport 8443 accept"}, {}},
      {"SSH rules grouped by port in declared order", {2222, 22},
       {tcp(22, "192.168.0.0/16"), rule(Protocol::Udp, 22), tcp(2222, "2001:db8::/32"),
        rule(Protocol::Tcp, 22, "0.0.0.0/0", 23)},
       {"tcp dport 2222 ip6 saddr 2001:db8::/32 accept", "tcp dport 22 ip saddr 192.168.0.0/16 accept",
        "tcp dport 8443 accept", "udp dport 22 accept", "tcp dport 22-23 accept"},
       {tcp(2222, "2001:db8::/32"), tcp(22, "192.168.0.0/16"), rule(Protocol::Udp, 22),
        rule(Protocol::Tcp, 22, "0.0.0.0/0", 23)}},
      {"ranges, families and ::/0", {22},
       {rule(Protocol::Udp, 5000, "0.0.0.0/0", 5010), tcp(3306, "2001:db8::/32"), tcp(8080, "::/0")},
       {"tcp dport 22 accept", "tcp dport 8443 accept", "udp dport 5000-5010 accept",
        "tcp dport 3306 ip6 saddr 2001:db8::/32 accept", "tcp dport 8080 ip6 saddr ::/0 accept"},
       {rule(Protocol::Udp, 5000, "0.0.0.0/0", 5010), tcp(3306, "2001:db8::/32"), tcp(8080, "::/0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RulesetPorts p = ports(c.ssh, 8443);
    const std::string text = rendered(state(c.rules), p);
    // Compares the text itself before reading it back, so that a renderer and a reader that share
    // the same mistake cannot pass together.
    EXPECT_EQ(rule_lines(text), c.lines);
    auto back = RulesetState::parse(text, p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->rules(), c.read_back);
    // What was read renders the same file again.
    EXPECT_EQ(rendered(*back, p), text);
  }
}

// A port listed twice must give one line, and the reader must drop the same repeats as the
// renderer. Otherwise the two disagree about which lines are implied by the ports.
TEST(RulesetModel, RepeatedSshPortCountsOnce) {
  const RulesetPorts p = ports({22, 22}, 8443);
  const std::string text = rendered(state({tcp(22, "10.0.0.0/8")}), p);
  EXPECT_EQ(rule_lines(text),
            (std::vector<std::string>{"tcp dport 22 ip saddr 10.0.0.0/8 accept", "tcp dport 8443 accept"}));
  auto back = RulesetState::parse(rendered(RulesetState(), p), p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->rules().empty());  // not two managed open rules on 22

  // Counted twice, the empty state would read back as open rules on 22 and
  // every later render would add lines. Counted once, render and read agree
  // with the list written without the repeat, and a second round changes
  // nothing.
  const std::vector<RulesetState> states{
      RulesetState(), state({tcp(22, "10.0.0.0/8")}), state({tcp(22), tcp(22, "10.0.0.0/8"), tcp(80)})};
  for (const RulesetState& s : states) {
    // Rendered with the list without repeats as the reference. {22, 2222, 22, 2222} must act as
    // {22, 2222}: the first mention of a port fixes its place.
    const std::string once = rendered(s, ports({22, 2222}, 8443));
    const RulesetPorts repeated = ports({22, 2222, 22, 2222}, 8443);
    EXPECT_EQ(rendered(s, repeated), once);
    auto read = RulesetState::parse(once, repeated);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(rendered(*read, repeated), once);
    // Goes round a second time, because rules gained on every pass would show up here as a longer
    // list than the first read gave.
    auto again = RulesetState::parse(rendered(*read, repeated), repeated);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rules(), read->rules());
  }
}

// The reader expects the file to start with lines for the declared SSH ports, followed by the
// panel line. Anything else in that place means that the file belongs to other ports, which is
// reported apart from a foreign file.
TEST(RulesetModel, FilesRenderedForOtherPortsDisagree) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> rendered_ssh;
    std::uint32_t rendered_panel;
    std::vector<std::uint32_t> read_ssh;
    std::uint32_t read_panel;
    bool ok;
  };
  // With SSH port 2222 declared, the file's first line, for 22, is neither an SSH line nor the
  // panel line, so it disagrees. With 2222 no longer declared, its line stands where the panel
  // line is due. An additional declared port is harmless: 22 and then 8443 still read in order,
  // and the absent 2222 line is not demanded. A panel port equal to an SSH port is refused even
  // when the file is read with the ports it was rendered for.
  const std::vector<Case> cases{
      {"other SSH port", {22}, 8443, {2222}, 8443, false},
      {"other panel port", {22}, 8443, {22}, 9443, false},
      {"an SSH port fewer", {22, 2222}, 8443, {22}, 8443, false},
      {"an SSH port more", {22}, 8443, {22, 2222}, 8443, true},
      {"panel port equal to an SSH port", {22}, 22, {22}, 22, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = rendered(state({tcp(80)}), ports(c.rendered_ssh, c.rendered_panel));
    const RulesetPorts read = ports(c.read_ssh, c.read_panel);
    auto back = RulesetState::parse(text, read);
    if (c.ok) {
      ASSERT_TRUE(back);
      EXPECT_EQ(back->rules(), std::vector<FirewallRule>{tcp(80)});
      // The next render adds the missing SSH line.
      EXPECT_NE(rendered(*back, read).find("        tcp dport 2222 accept\n"), std::string::npos);
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().kind(), FirewallError::Kind::PortsDisagree);
    }
  }
}

TEST(RulesetModel, RuleLinesThisAgentWouldNotWriteMakeTheFileForeign) {
  const std::vector<std::string> lines{
      "tcp dport 80-80 accept",
      "tcp dport 90-80 accept",
      "tcp dport 1-2-3 accept",
      "tcp dport 080 accept",
      "tcp dport 0 accept",
      "tcp dport 65536 accept",
      "tcp dport +80 accept",
      "sctp dport 80 accept",
      "tcp dport 80 drop",
      "tcp sport 80 accept",
      "tcp dport 80 ip6 saddr 10.0.0.0/8 accept",
      "tcp dport 80 ip saddr 2001:db8::/32 accept",
      "tcp dport 80 ip saddr 10.0.0.1/8 accept",
      "tcp dport 80 ip saddr 2001:DB8::/32 accept",
      "tcp dport 80 ip daddr 10.0.0.0/8 accept",
      "tcp dport 80 ip saddr 10.0.0.0/8",
      "tcp dport 80 ip saddr 10.0.0.0/8 accept counter",
      "tcp dport 80 accept comment",
      "ip saddr 1.2.3.4 accept",
      "}",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // The two expected lines come first, so the ports agree and the error can only come from the
    // added line. The kind has to be ForeignRuleset, not PortsDisagree.
    auto back = RulesetState::parse(with_rules({"tcp dport 22 accept", "tcp dport 8443 accept", line}),
                                    ports({22}, 8443));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().kind(), FirewallError::Kind::ForeignRuleset);
  }
}

TEST(RulesetModel, AnySourceSpelledOutReadsAsAnySource) {
  auto back = RulesetState::parse(
      with_rules({"tcp dport 22 accept", "tcp dport 8443 accept", "tcp dport 80 ip saddr 0.0.0.0/0 accept"}),
      ports({22}, 8443));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rules(), std::vector<FirewallRule>{tcp(80)});
  EXPECT_EQ(rule_lines(rendered(*back, ports({22}, 8443))).back(), "tcp dport 80 accept");
}

TEST(RulesetModel, LayoutMayDifferButNotTheFixedText) {
  const RulesetPorts p = ports({22}, 8443);
  const std::string text = rendered(state({tcp(80, "10.0.0.0/8")}), p);
  // Works on a copy, so the cases do not affect each other, and changes only the first match. The
  // EXPECT names a search text that is no longer in the rendered file before replace throws on
  // npos.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  std::string crlf;
  // Turns every line end into CR LF, the first line's included. That line still has to be accepted
  // this way, although a trailing space on it is refused.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Three degrees of strictness are tested. The first line allows no added space, header lines may
  // be indented differently but keep their inner spacing, and rule lines may have any whitespace
  // between words. The literal with \xa0 is split in two because the d of dport is a hex digit and
  // would be taken into the escape. Dropping the last two characters removes the closing brace and
  // its newline.
  const std::vector<Case> cases{
      {"as rendered", text, true},
      {"CRLF line ends", crlf, true},
      {"added comment and blank lines", replace("    chain input {\n", "\n# mine\n    chain input {\n\n   # more\n"), true},
      {"tabs and odd whitespace in a rule", replace("        tcp dport 80 ip saddr 10.0.0.0/8 accept\n", "\t tcp \t dport  80 ip   saddr\t10.0.0.0/8 accept   \n"), true},
      {"other indentation of the header", replace("        ct state invalid drop\n", "ct state invalid drop\n"), true},
      // Whitespace is the Unicode kind: no-break, ideographic and line
      // separator characters count as well as tabs.
      {"Unicode whitespace around and between words",
       replace("        tcp dport 80 ip saddr 10.0.0.0/8 accept\n",
               "\u3000tcp\u00a0dport\u200380 ip saddr 10.0.0.0/8 accept\u2028\n"),
       true},
      {"Unicode whitespace around a header line",
       replace("        ct state invalid drop\n", "\u00a0ct state invalid drop\u202f\n"), true},
      {"a lone byte that is not UTF-8 is not whitespace",
       replace("        tcp dport 80 ip saddr 10.0.0.0/8 accept\n",
               "        tcp\xa0" "dport 80 ip saddr 10.0.0.0/8 accept\n"),
       false},
      {"a character that is not whitespace joins two words",
       replace("        tcp dport 80 ip saddr 10.0.0.0/8 accept\n",
               "        tcp\u200bdport 80 ip saddr 10.0.0.0/8 accept\n"),
       false},
      {"first line with a trailing space", replace("next apply.\n", "next apply. \n"), false},
      {"first line missing", text.substr(text.find('\n') + 1), false},
      {"empty text", "", false},
      {"missing closing brace", text.substr(0, text.size() - 2), false},
      {"header line with other spacing", replace("ct state invalid drop", "ct state  invalid drop"), false},
      {"header line changed", replace("policy drop;", "policy accept;"), false},
      {"added unknown line", replace("        iif \"lo\" accept\n", "        iif \"lo\" accept\n        counter\n"), false},
      {"added unknown line among the rules", replace("        tcp dport 8443 accept\n", "        tcp dport 8443 accept\n        tcp dport 80 counter accept\n"), false},
      {"line after the footer", text + "table inet other {}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = RulesetState::parse(c.text, p);
    if (c.accepted) {
      ASSERT_TRUE(back) << back.error().message();
      // Being accepted is not enough: each variant must give the very rule that was rendered.
      EXPECT_EQ(back->rules(), std::vector<FirewallRule>{tcp(80, "10.0.0.0/8")});
    } else {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().kind(), FirewallError::Kind::ForeignRuleset);
    }
  }
}

TEST(RulesetModel, EveryByteThatCarriesMeaningIsChecked) {
  // Change each byte of a rendered file in turn. Only a change that leaves
  // the first line and every effective line as they were (a change inside a
  // later comment) may be read, and it must give the same rules.
  const RulesetPorts p = ports({22, 2222}, 8443);
  // The SSH rule comes first so that the order read back equals the order given, and the rules can
  // be compared directly. Port 2222 has no rule, so its plain line is under test too.
  const RulesetState original = state({tcp(22, "10.0.0.0/8"), rule(Protocol::Udp, 5000, "0.0.0.0/0", 5010),
                                       tcp(3306, "2001:db8::/32"), tcp(80)});
  const std::string text = rendered(original, p);
  const auto first_line = [](const std::string& t) { return t.substr(0, t.find('\n')); };
  int accepted = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // An x becomes y, so every byte really changes. A newline turned into x joins two lines, which
    // covers damage to the line structure as well.
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    // The first line is compared separately because it counts in full, whereas the other lines
    // count only by their effective content.
    const bool harmless = first_line(changed) == first_line(text) &&
                          effective_lines(changed) == effective_lines(text);
    auto back = RulesetState::parse(changed, p);
    if (harmless) {
      ++accepted;
      ASSERT_TRUE(back) << "byte " << i;
      EXPECT_EQ(back->rules(), original.rules()) << "byte " << i;
    } else {
      EXPECT_FALSE(back) << "byte " << i << " changed to x was read as a ruleset";
    }
  }
  // Without a single harmless byte the accepting branch would not have run, and the test would say
  // nothing about changes that may be read.
  EXPECT_GT(accepted, 0);
}

TEST(RulesetModel, RightHeaderAndFooterWithoutRulesDisagree) {
  // With no rule lines the fixed text still matches, so the file is not foreign. What it lacks is
  // the panel line, and that is a disagreement about ports.
  auto back = RulesetState::parse(with_rules({}), ports({22}, 8443));
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().kind(), FirewallError::Kind::PortsDisagree);
}

TEST(RulesetModel, ManagedRulesNeedThePanelLineAfterTheSshRun) {
  const RulesetPorts p = ports({22}, 8443);
  struct Case {
    std::vector<FirewallRule> rules;
    bool ok;
  };
  // After the run of TCP rules on SSH ports, the next rule must be exactly the open, single-port
  // TCP rule for the panel. A restricted 8443, UDP 8443 or the range 8443-8444 does not count as
  // that line, and neither does a list that ends before it.
  const std::vector<Case> cases{
      {{tcp(22)}, false},
      {{tcp(22), tcp(22, "10.0.0.0/8")}, false},
      {{tcp(22), tcp(8443, "10.0.0.0/8")}, false},
      {{tcp(22), rule(Protocol::Udp, 8443)}, false},
      {{tcp(22), rule(Protocol::Tcp, 8443, "0.0.0.0/0", 8444)}, false},
      {{tcp(8443), tcp(22)}, true},  // an SSH port without a line is not checked
      {{tcp(22), tcp(8443)}, true},
  };
  for (const Case& c : cases) {
    auto managed = managed_rules(c.rules, p);
    EXPECT_EQ(managed.has_value(), c.ok);
  }
  // The SSH run is empty here, so the panel line is matched at once and removed. The open rule on
  // 22 comes after it and is therefore kept as a managed rule, not taken for the plain line.
  auto managed = managed_rules({tcp(8443), tcp(22)}, p);
  ASSERT_TRUE(managed);
  EXPECT_EQ(*managed, std::vector<FirewallRule>{tcp(22)});
}

TEST(RulesetModel, PortsAndSpansAsTheRendererWritesThem) {
  EXPECT_EQ(parse_port("1"), port(1));
  EXPECT_EQ(parse_port("65535"), port(65535));
  // Takes in the empty string, signs, a leading zero, an inner space, full-width digits and a
  // number too large for 32 bits. A lenient number parser would let some of these through.
  for (const char* bad : {"", "0", "080", "+80", "-80", "65536", "99999999999", "8 0", "８０"})
    EXPECT_FALSE(parse_port(bad)) << bad;
  auto range = PortSpan::parse_rendered("5000-5010");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, port(5000));
  EXPECT_EQ(range->last, port(5010));
  auto single = PortSpan::parse_rendered("80");
  ASSERT_TRUE(single);
  // A single port leaves last empty instead of repeating first, which is why 80-80 below is not
  // another way to write port 80.
  EXPECT_FALSE(single->last);
  for (const char* bad : {"80-80", "90-80", "1-2-3", "-80", "80-", "0-5", "1-65536"})
    EXPECT_FALSE(PortSpan::parse_rendered(bad)) << bad;
}

TEST(RulesetModel, ToAllowMarksOnlyTheIpv4AnyNetworkAsAnySource) {
  auto any = tcp(80).to_allow();
  EXPECT_TRUE(any.any_source);
  EXPECT_EQ(any.source, "");
  auto v6any = tcp(80, "::/0").to_allow();
  EXPECT_FALSE(v6any.any_source);
  EXPECT_EQ(v6any.family, "ip6");
  EXPECT_EQ(v6any.source, "::/0");
  auto range = rule(Protocol::Udp, 5000, "192.168.1.7/32", 5010).to_allow();
  EXPECT_EQ(range.protocol, templates::nftables::NftablesProtocol::Udp);
  EXPECT_EQ(range.port, 5000);
  EXPECT_EQ(range.port_end, std::optional<std::uint16_t>(5010));
  EXPECT_EQ(range.family, "ip");
  EXPECT_EQ(range.source, "192.168.1.7/32");
}

TEST(FirewallErrorText, EveryVariant) {
  using K = FirewallError::Kind;
  // A variant without details converts straight from its Kind. The two that carry nft's output are
  // built by named functions, and their message ends with that output unchanged.
  const std::vector<std::pair<FirewallError, std::string>> cases{
      {K::AlreadyExists, "the firewall already allows this"},
      {K::NotFound, "the firewall holds no such rule or ban"},
      {K::InvalidRange, "a port range must end above where it starts"},
      {K::ForeignRuleset, "the ruleset file was not written by this agent"},
      {K::PortsDisagree,
       "the firewall ruleset was rendered for different ports than this request declares; if the "
       "host's ssh ports changed, the RULESET is the stale half \xE2\x80\x94 re-render it with "
       "`qorin-agent render-firewall-ruleset --ssh-port <port> --panel-port <port>` (repeat "
       "--ssh-port once per port sshd listens on) and write it to the agent's ruleset path"},
      {FirewallError::rule_refused_by_nft("Error: syntax"), "nft refused the ruleset: Error: syntax"},
      {FirewallError::nft_failed("no such table"), "an nft command failed: no such table"},
      {K::UnreadableNftOutput, "nft answered with json this agent could not read"},
      {K::RulesetUnreadable, "the ruleset file could not be read"},
      {K::RenderFailed, "the firewall configuration could not be rendered"},
      {K::StagingFailed, "the firewall file could not be staged"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  EXPECT_EQ(FirewallError(K::PortsDisagree).debug(), "PortsDisagree");
  // debug() shows the variant and its field on one line: the quotes in the text gain a backslash
  // and the newline becomes \n.
  EXPECT_EQ(FirewallError::nft_failed("a \"b\"\n").debug(), "NftFailed { stderr: \"a \\\"b\\\"\\n\" }");
  // Characters that do not print are escaped whether ASCII or not; text that
  // prints, em dash included, stays as it is.
  EXPECT_EQ(FirewallError::rule_refused_by_nft("\x1b[1m\u0085\u2014'").debug(),
            "RuleRefusedByNft { stderr: \"\\u{1b}[1m\\u{85}\u2014'\" }");
}

}  // namespace
}  // namespace qorin::ops::firewall
