// The firewall's failures and listings as the panel receives them: the
// code and detail of every failure, and the wire records of rules and bans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/services/firewall/firewall_replies.hpp"
#include "agent/services/firewall/firewall_status.hpp"
#include "ops/firewall/rules.hpp"

namespace qorin::agent::services {
namespace {

namespace fw = qorin::ops::firewall;
using fw::FirewallError;
using Kind = FirewallError::Kind;

// Message and detail are compared separately because the two failures that carry nft's output
// repeat it in both.
TEST(FirewallStatus, CodeMessageAndDetailOfEveryFailure) {
  struct Case {
    FirewallError error;
    int code;
    std::string message;
    std::string detail;
  };
  // The three escapes are the UTF-8 bytes of a dash. The space after them matters: a hex escape
  // runs on for as long as hex digits follow.
  const std::string ports_text =
      "the firewall ruleset was rendered for different ports than this request declares; if the "
      "host's ssh ports changed, the RULESET is the stale half \xE2\x80\x94 re-render it with "
      "`qorin-agent render-firewall-ruleset --ssh-port <port> --panel-port <port>` (repeat "
      "--ssh-port once per port sshd listens on) and write it to the agent's ruleset path";
  // nft's output is kept as it came, with its trailing newline, after a prefix in the message and
  // alone in the detail. A ruleset that nft refuses gets code 4, while an nft command that fails
  // gets 5.
  const std::vector<Case> cases{
      {Kind::AlreadyExists, 2, "the firewall already allows this", ""},
      {Kind::NotFound, 3, "the firewall holds no such rule or ban", ""},
      {Kind::InvalidRange, 1, "a port range must end above where it starts", ""},
      {Kind::ForeignRuleset, 5, "the ruleset file was not written by this agent", ""},
      {Kind::PortsDisagree, 4, ports_text, ""},
      {FirewallError::rule_refused_by_nft("Error: syntax error\n"), 4,
       "nft refused the ruleset: Error: syntax error\n", "Error: syntax error\n"},
      {FirewallError::nft_failed("Error: Operation not permitted\n"), 5,
       "an nft command failed: Error: Operation not permitted\n", "Error: Operation not permitted\n"},
      {Kind::UnreadableNftOutput, 5, "nft answered with json this agent could not read", ""},
      {Kind::RulesetUnreadable, 5, "the ruleset file could not be read", ""},
      {Kind::RenderFailed, 5, "the firewall configuration could not be rendered", ""},
      {Kind::StagingFailed, 5, "the firewall file could not be staged", ""},
  };
  for (const Case& c : cases) {
    // Names the row's error in a failure's output, since all rows share the same assertions.
    SCOPED_TRACE(c.error.debug());
    const v1::AgentError e = firewall_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail(), c.detail);
  }
}

TEST(FirewallReplies, ListedRules) {
  using fw::testing::rule;
  using fw::Protocol;
  struct Case {
    fw::FirewallRule rule;
    std::uint32_t port;
    int protocol;
    std::string source;
    // Empty for a rule on a single port; otherwise the last port of the range, as in 60000 to
    // 61000.
    std::optional<std::uint32_t> port_to;
  };
  const std::vector<Case> cases{
      {rule(Protocol::Tcp, 80), 80, 1, "0.0.0.0/0", std::nullopt},
      {rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000), 60000, 2, "0.0.0.0/0", 61000},
      {rule(Protocol::Tcp, 22, "10.0.0.0/8"), 22, 1, "10.0.0.0/8", std::nullopt},
      {rule(Protocol::Tcp, 8080, "::/0"), 8080, 1, "::/0", std::nullopt},
      {rule(Protocol::Udp, 53, "2001:db8::/32", 54), 53, 2, "2001:db8::/32", 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const v1::FirewallRule r = firewall_replies::listed_rule(c.rule);
    EXPECT_EQ(r.port(), c.port);
    EXPECT_EQ(r.protocol(), c.protocol);
    EXPECT_EQ(r.source_cidr(), c.source);
    // Presence is checked apart from the value, so a single port cannot pass as a range that ends
    // at 0.
    EXPECT_EQ(r.has_port_to(), c.port_to.has_value());
    if (c.port_to) {
      EXPECT_EQ(r.port_to(), *c.port_to);
    }
  }
}

TEST(FirewallReplies, ListedBansCarryAnExpiryOnlyWhenTheyExpire) {
  using fw::testing::address;
  struct Case {
    fw::ActiveBan ban;
    std::optional<std::uint32_t> expires;
  };
  // The reply's expiry has 32 bits while a ban can hold more, so larger values stop at the
  // maximum: 4294967296 is listed as 4294967295, where plain truncation would give 0. A ban with 0
  // seconds left still carries its expiry, unlike one that has none.
  const std::vector<Case> cases{
      {{address("192.0.2.7"), std::nullopt}, std::nullopt},
      {{address("2001:db8::1"), 0}, 0},
      {{address("192.0.2.7"), 86399}, 86399},
      {{address("192.0.2.7"), 4294967295u}, 4294967295u},
      {{address("192.0.2.7"), 4294967296u}, 4294967295u},
      {{address("192.0.2.7"), 18446744073709551615u}, 4294967295u},
  };
  for (const Case& c : cases) {
    const v1::BanEntry e = firewall_replies::listed_ban(c.ban);
    EXPECT_EQ(e.address(), c.ban.address.to_string());
    // The reason stays empty in every row; these bans are built from an address and an expiry
    // alone.
    EXPECT_EQ(e.reason(), "");
    EXPECT_EQ(e.has_expires_in_seconds(), c.expires.has_value());
    if (c.expires) {
      EXPECT_EQ(e.expires_in_seconds(), *c.expires);
    }
  }
}

}  // namespace
}  // namespace qorin::agent::services
