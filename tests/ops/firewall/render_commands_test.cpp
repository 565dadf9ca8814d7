// The two render commands print their files byte for byte.
#include <gtest/gtest.h>

#include "ops/firewall/render_commands.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::firewall {
namespace {

using core::validation::Port;
using core::validation::SourceCidr;

// The values go through Port::parse and are unwrapped at once, so callers must pass valid ports.
// The SSH ports keep the order given.
RulesetPorts ruleset_ports(std::vector<std::uint32_t> ssh, std::uint32_t panel) {
  RulesetPorts r{{}, Port::parse(panel).value()};
  for (auto p : ssh) r.ssh_ports.push_back(Port::parse(p).value());
  return r;
}

TEST(RenderCommands, SeedRulesetMatchesTheHandWrittenFiles) {
  struct Case {
    std::vector<std::uint32_t> ssh;
    const char* golden;
  };
  // One and two SSH ports are both covered, since the number of SSH lines depends on the request.
  // A change to the template needs both expected files changed by hand.
  for (const Case& c : {Case{{22}, "ruleset_seed_22_8443.nft"},
                        Case{{22, 2222}, "ruleset_seed_22_2222_8443.nft"}}) {
    SCOPED_TRACE(c.golden);
    auto text = seed_ruleset(ruleset_ports(c.ssh, 8443));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, test::golden(c.golden));
  }
}

TEST(RenderCommands, SeedRulesetReadsBackAsTheWebPorts) {
  const RulesetPorts p = ruleset_ports({22}, 8443);
  auto text = seed_ruleset(p);
  ASSERT_TRUE(text);
  // Parsing needs the ports the text was rendered for: with them the lines for 22 and 8443 are
  // recognised as belonging to the ports, which leaves just the two web rules.
  auto state = RulesetState::parse(*text, p);
  ASSERT_TRUE(state) << state.error().message();
  const SourceCidr any = SourceCidr::parse("0.0.0.0/0").value();
  EXPECT_EQ(state->rules(),
            (std::vector<FirewallRule>{{Protocol::Tcp, Port::parse(80).value(), std::nullopt, any},
                                       {Protocol::Tcp, Port::parse(443).value(), std::nullopt, any}}));
}

TEST(RenderCommands, MixedStateMatchesTheHandWrittenFile) {
  auto source = [](const char* s) { return SourceCidr::parse(s).value(); };
  auto p = [](std::uint32_t n) { return Port::parse(n).value(); };
  // The rules are added out of port order and mix a UDP range, an IPv6 source, a single address,
  // and port 22 both open and restricted, so one expected file settles how they combine.
  const RulesetState state =
      RulesetState()
          .with({Protocol::Udp, p(5000), p(5010), source("0.0.0.0/0")})
          .with({Protocol::Tcp, p(22), std::nullopt, source("0.0.0.0/0")})
          .with({Protocol::Tcp, p(3306), std::nullopt, source("2001:db8::/32")})
          .with({Protocol::Tcp, p(22), std::nullopt, source("10.0.0.0/8")})
          .with({Protocol::Tcp, p(80), std::nullopt, source("192.168.1.7/32")});
  auto text = state.render(ruleset_ports({22, 2222}, 8443));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, test::golden("ruleset_mixed.nft"));
}

// The renderer takes no ports or state, so a single expected file covers its output.
TEST(RenderCommands, BansFileIsTheFixedTable) {
  auto text = render_bans_file();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, test::golden("bans_table.nft"));
}

}  // namespace
}  // namespace qorin::ops::firewall
