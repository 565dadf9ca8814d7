// What the accepted command lines mean; their refusals are tested through the
// binary (tests/e2e/command_line_test.cpp).
#include <gtest/gtest.h>

#include "agent/config/invocation.hpp"

namespace qorin::agent::config {
namespace {

using Args = std::vector<std::string>;

// A refused command line is recorded as a failure and Help is returned in its place, so the result
// is never dereferenced without a value. The uid stands for the caller's own, which becomes the
// allowed uid when no --allow-uid is given.
Invocation parse_ok(const Args& args, std::uint32_t uid = 1234) {
  auto r = Invocation::parse(args, uid);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : Invocation{Invocation::Help{}};
}

// A repeated option replaces the earlier value, even with 0: "5" then "0" allows uid 0. An empty
// or dash-led socket value such as "-x" is taken literally.
TEST(Invocation, ServeDefaultsAndLastValueWins) {
  struct Case {
    Args args;
    Invocation::Serve want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {"/run/qorin/agent.sock", 1234}},
           {{"--socket", "/tmp/a", "--socket", "/tmp/b"}, {"/tmp/b", 1234}},
           {{"--socket", ""}, {"", 1234}},
           {{"--socket", "-x"}, {"-x", 1234}},
           {{"--allow-uid", "+1000"}, {"/run/qorin/agent.sock", 1000}},
           {{"--allow-uid", "5", "--allow-uid", "0"}, {"/run/qorin/agent.sock", 0}},
           {{"--allow-uid", "4294967295"}, {"/run/qorin/agent.sock", 4294967295u}},
           {{"--allow-uid", "00042"}, {"/run/qorin/agent.sock", 42}},
       }) {
    auto inv = parse_ok(c.args);
    auto* serve = std::get_if<Invocation::Serve>(&inv.form);
    ASSERT_NE(serve, nullptr);
    EXPECT_EQ(*serve, c.want);
  }
}

// The list is neither sorted nor reduced: "22", "+22" and "2222" give {22, 22, 2222}, although
// --panel-port stands between them.
TEST(Invocation, RulesetPortsKeepOrderAndDuplicates) {
  auto inv = parse_ok({"render-firewall-ruleset", "--ssh-port", "22", "--panel-port", "0080",
                       "--ssh-port", "+22", "--ssh-port", "2222"});
  auto* r = std::get_if<Invocation::RenderFirewallRuleset>(&inv.form);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ssh_ports, (std::vector<CliPort>{22, 22, 2222}));
  EXPECT_EQ(r->panel_port, 80);
}

// Help wins even where a value is expected, so "--socket --help" is not a socket named "--help",
// and it also beats an unknown command.
TEST(Invocation, HelpWinsEverywhere) {
  for (const auto& args : std::vector<Args>{{"-h"}, {"--socket", "--help"}, {"bogus", "-h"},
                                            {"render-firewall-bans", "-h"}}) {
    EXPECT_TRUE(std::holds_alternative<Invocation::Help>(parse_ok(args).form));
  }
  EXPECT_TRUE(std::holds_alternative<Invocation::RenderFirewallBans>(
      parse_ok({"render-firewall-bans"}).form));
}

// One leading plus and any number of zeros are accepted, so length alone is no overflow. The limit
// is 4294967295; the long run of nines exceeds 64 bits too, which would expose a wrapping parser.
TEST(Invocation, NumberRule) {
  EXPECT_EQ(parse_cli_number("0"), 0u);
  EXPECT_EQ(parse_cli_number("+7"), 7u);
  EXPECT_EQ(parse_cli_number("000000000000000000004294967295"), 4294967295u);
  for (const char* bad : {"", "+", "-1", "++1", "1 ", " 1", "0x10", "4294967296",
                          "99999999999999999999999"}) {
    EXPECT_FALSE(parse_cli_number(bad)) << bad;
  }
}

}  // namespace
}  // namespace qorin::agent::config
