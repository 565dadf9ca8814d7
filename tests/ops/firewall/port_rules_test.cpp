// allow_port, deny_port and list_rules with a fake host: the ruleset file is
// the only store, every change is read back before it is written, and a
// file this agent did not write for these ports is never rewritten.
#include <gtest/gtest.h>

#include <algorithm>

#include "ops/firewall/allow_port.hpp"
#include "ops/firewall/deny_port.hpp"
#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/list_rules.hpp"
#include "ops/firewall/render_commands.hpp"
#include "ops/firewall/rules.hpp"

namespace qorin::ops::firewall {
namespace {

using namespace testing;

const std::string kRuleset = "/etc/qorin/firewall.nft";
// A file rendered for these ports parses only under a request whose ports fit it, so tests that
// reach PortsDisagree pass a different set on one side.
const RulesetPorts kPorts = ports({22, 2222}, 8443);

// The expected text comes from the same renderer the operations use, so these tests pin which
// rules end up in the file and in what order, not the layout of its lines.
std::string render(const RulesetState& s, const RulesetPorts& p = kPorts) { return s.render(p).value(); }

// The writes of a change that went through: staged, checked, committed and
// loaded.
const std::vector<std::string> kApplied{
    "read " + kRuleset,
    "stage " + kRuleset,
    "nft --check -f /etc/qorin/.qorin-firewall-1",
    "sync /etc/qorin/.qorin-firewall-1",
    "commit /etc/qorin/.qorin-firewall-1 " + kRuleset,
    "sync-dir " + kRuleset,
    "nft -f " + kRuleset,
};
// A refused request stops here: one read, then an error, with nothing staged and no nft run.
const std::vector<std::string> kOnlyRead{"read " + kRuleset};

// Without an argument the host has no ruleset file at all, which is a different case from a file
// with no rules in it.
struct Host : FakeFirewallHost {
  explicit Host(std::optional<std::string> ruleset = std::nullopt) {
    if (ruleset) files[kRuleset] = *ruleset;
  }
  // The marker stands in for a missing file, so a test can compare it directly where at() would
  // throw.
  std::string ruleset() const { return files.count(kRuleset) ? files.at(kRuleset) : "<none>"; }
};

TEST(PortRules, FirstChangeOnAHostWithoutAFileKeepsTheWebsitesOpen) {
  // Without a file the change starts from what the render command seeds:
  // a drop-by-default file without tcp 80 and 443 would shut every site.
  Host allowed;
  ASSERT_TRUE(allow_port(allowed, kDebian, kPorts, tcp(3306, "10.0.0.0/8")));
  // The list holds a single read, at the start, so the check that the new text can be read back
  // works on the rendered string before anything is staged.
  EXPECT_EQ(allowed.calls(), kApplied);
  EXPECT_EQ(allowed.ruleset(), render(seed_state().with(tcp(3306, "10.0.0.0/8"))));
  // The file also opens 22, 2222 and 8443, but those lines follow from the ports of the request
  // and are not listed as rules.
  EXPECT_EQ(list_rules(allowed, kPorts).value(),
            (std::vector<FirewallRule>{tcp(80), tcp(443), tcp(3306, "10.0.0.0/8")}));

  Host denied;
  // Denying a seed rule also creates the file: the seed of 80 and 443 loses 80, and what is
  // written holds 443 alone.
  ASSERT_TRUE(deny_port(denied, kDebian, kPorts, tcp(80)));
  EXPECT_EQ(denied.ruleset(), render(state({tcp(443)})));

  Host nothing_to_deny;
  // 8080 is not in the seed, so there is nothing to remove, and the failed deny must not leave a
  // freshly seeded file behind.
  auto r = deny_port(nothing_to_deny, kDebian, kPorts, tcp(8080));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), FirewallError::Kind::NotFound);
  EXPECT_EQ(nothing_to_deny.calls(), kOnlyRead);
  EXPECT_EQ(nothing_to_deny.ruleset(), "<none>");
}

TEST(PortRules, AllowAppendsAndDenyRemovesKeepingTheOrder) {
  Host host(render(state({tcp(80)})));
  ASSERT_TRUE(allow_port(host, kDebian, kPorts, rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000)));
  EXPECT_NE(host.ruleset().find("        udp dport 60000-61000 accept\n"), std::string::npos);
  ASSERT_TRUE(allow_port(host, kDebian, kPorts, tcp(443, "2001:db8::/32")));
  EXPECT_EQ(list_rules(host, kPorts).value(),
            (std::vector<FirewallRule>{tcp(80), rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000),
                                       tcp(443, "2001:db8::/32")}));
  // The removed rule sits between two others, so this also shows that its neighbours keep their
  // places.
  ASSERT_TRUE(deny_port(host, kDebian, kPorts, rule(Protocol::Udp, 60000, "0.0.0.0/0", 61000)));
  EXPECT_EQ(host.ruleset(), render(state({tcp(80), tcp(443, "2001:db8::/32")})));
}

TEST(PortRules, AllowOfWhatTheFileAlreadySaysRunsNoNft) {
  struct Case {
    const char* name;
    std::string file;
    FirewallRule rule;
  };
  // "tcp dport 80 ip saddr 0.0.0.0/0 accept" reads as tcp 80 from anywhere.
  std::string spelled_out = render(state({tcp(80)}));
  // 19 is the length of "tcp dport 80 accept". The new line differs in spacing and names its
  // source, so a comparison of raw text would miss that both mean the same rule.
  spelled_out.replace(spelled_out.find("tcp dport 80 accept"), 19,
                      "tcp   dport 80 ip saddr 0.0.0.0/0 accept");
  const std::vector<Case> cases{
      {"the same rule", render(state({tcp(80)})), tcp(80)},
      {"an equal line written another way", spelled_out, tcp(80)},
      {"an open SSH port's plain line", render(RulesetState()), tcp(22)},
      {"a rule of the seed on a host without a file", "", tcp(443)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text in the table means a host without a file, so the last case is checked against
    // the seed.
    Host host(c.file.empty() ? std::nullopt : std::optional<std::string>(c.file));
    auto r = allow_port(host, kDebian, kPorts, c.rule);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FirewallError::Kind::AlreadyExists);
    EXPECT_EQ(r.error().message(), "the firewall already allows this");
    EXPECT_EQ(host.calls(), kOnlyRead);
  }
}

// While a restricted rule exists for an SSH port, its open line has to go: left in place, it would
// still accept every source and the restriction would do nothing. Port 2222 has no such rule and
// keeps its open line.
TEST(PortRules, RestrictingAnSshPortReplacesItsPlainLineUntilDenied) {
  const std::string open = render(RulesetState());
  Host host(open);
  ASSERT_TRUE(allow_port(host, kDebian, kPorts, tcp(22, "10.0.0.0/8")));
  EXPECT_EQ(host.ruleset().find("tcp dport 22 accept"), std::string::npos);
  EXPECT_NE(host.ruleset().find("        tcp dport 22 ip saddr 10.0.0.0/8 accept\n"),
            std::string::npos);
  EXPECT_NE(host.ruleset().find("        tcp dport 2222 accept\n"), std::string::npos);

  // Denying the plain line of a port is not a rule to deny.
  auto plain = deny_port(host, kDebian, kPorts, tcp(2222));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind(), FirewallError::Kind::NotFound);

  // With the last restricted rule for 22 gone, the plain line comes back and the file equals the
  // starting text byte for byte, so a deny does not shut SSH out.
  ASSERT_TRUE(deny_port(host, kDebian, kPorts, tcp(22, "10.0.0.0/8")));
  EXPECT_EQ(host.ruleset(), open);
}

TEST(PortRules, OneDenyRemovesEveryEqualLine) {
  // state() does not go through allow_port, which would answer AlreadyExists for the second tcp
  // 80. Removing just the first match would report success with the port still open.
  std::string twice = render(state({tcp(80), tcp(8080), tcp(80)}));
  Host host(twice);
  ASSERT_TRUE(deny_port(host, kDebian, kPorts, tcp(80)));
  EXPECT_EQ(host.ruleset(), render(state({tcp(8080)})));
}

TEST(PortRules, AFileThisAgentCannotReadIsNeverRewritten) {
  const std::string for_one_ssh_port = render(state({tcp(80)}), ports({22}, 8443));
  std::string hand_edited = render(state({tcp(80)}));
  // The same 19 characters are swapped for a line ending in "drop", a verdict the parser must not
  // take for one of its own rules.
  hand_edited.replace(hand_edited.find("tcp dport 80 accept"), 19, "tcp dport 80 drop");
  struct Case {
    const char* name;
    std::string file;
    RulesetPorts request;
    FirewallError::Kind error;
  };
  const std::vector<Case> cases{
      {"a hand-edited rule line", hand_edited, kPorts, FirewallError::Kind::ForeignRuleset},
      {"another first line", "# mine\n" + render(RulesetState()), kPorts,
       FirewallError::Kind::ForeignRuleset},
      {"rendered for more SSH ports than the request names", render(state({tcp(80)})),
       ports({22}, 8443), FirewallError::Kind::PortsDisagree},
      {"rendered for another panel port", for_one_ssh_port, ports({22}, 9443),
       FirewallError::Kind::PortsDisagree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each operation gets its own host. 9000 is in none of the files and 80 is in those with
    // rules, so the expected error has to come from reading the file, not from the rule lookup.
    for (int op = 0; op < 3; ++op) {
      Host host(c.file);
      FirewallResult<void> r;
      if (op == 0) r = allow_port(host, kDebian, c.request, tcp(9000));
      if (op == 1) r = deny_port(host, kDebian, c.request, tcp(80));
      if (op == 2) {
        auto listed = list_rules(host, c.request);
        ASSERT_FALSE(listed);
        // list_rules returns a list rather than void, so its error is moved into the common result
        // and the checks below serve all three operations.
        r = core::Err{listed.error()};
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.error) << r.error().debug();
      EXPECT_EQ(host.calls(), kOnlyRead);
      EXPECT_EQ(host.ruleset(), c.file);
    }
  }
}

TEST(PortRules, AChangeThatWouldNotReadBackIsRefused) {
  // A panel port equal to an SSH port passes the request checks, but the
  // SSH lines swallow the panel line: no later request could read the file.
  const RulesetPorts clash = ports({22, 8443}, 8443);
  Host fresh;
  auto allowed = allow_port(fresh, kDebian, clash, tcp(9000));
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().kind(), FirewallError::Kind::PortsDisagree);
  EXPECT_EQ(fresh.calls(), kOnlyRead);
  EXPECT_EQ(fresh.ruleset(), "<none>");

  Host seeded_clash;
  // Port 80 is in the seed, so the deny gets past the lookup and fails on the read-back, as the
  // allow above does.
  auto denied = deny_port(seeded_clash, kDebian, ports({22}, 22), tcp(80));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), FirewallError::Kind::PortsDisagree);
  EXPECT_EQ(seeded_clash.calls(), kOnlyRead);
}

// The SSH ports may grow but not shrink: a file for 22 accepts a request for 22 and 2222, and the
// rewrite adds the 2222 line along with the new rule.
TEST(PortRules, ARequestThatNamesAnotherSshPortAddsItsLine) {
  Host host(render(state({tcp(80)}), ports({22}, 8443)));
  ASSERT_TRUE(allow_port(host, kDebian, kPorts, tcp(8080)));
  EXPECT_EQ(host.ruleset(), render(state({tcp(80), tcp(8080)})));
}

TEST(PortRules, FailuresOfTheHostAreReturned) {
  Host unreadable(render(RulesetState()));
  unreadable.read_error = FirewallError(FirewallError::Kind::RulesetUnreadable);
  auto r = allow_port(unreadable, kDebian, kPorts, tcp(80));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the ruleset file could not be read");
  EXPECT_FALSE(list_rules(unreadable, kPorts));

  Host refused(render(RulesetState()));
  // The check runs on the staged copy before the commit, so a refusal by nft leaves the old file
  // in place, and nft's own output travels in the error.
  refused.answer({"--check"}, exited(1, "Error: Could not process rule\n"));
  auto refusal = allow_port(refused, kDebian, kPorts, tcp(80));
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error(), FirewallError::rule_refused_by_nft("Error: Could not process rule\n"));
  EXPECT_EQ(refused.ruleset(), render(RulesetState()));
}

TEST(PortRules, WithoutAFileListAllowAndDenySeeTheSameSeedRules) {
  // Before the first change the host has no file; what the list shows must
  // be what allow calls already there and what deny can take away, for
  // every port set the seed can be rendered for.
  const struct {
    const char* name;
    RulesetPorts ports;
    std::vector<FirewallRule> listed;
  } cases[] = {
      {"the usual ports", kPorts, {tcp(80), tcp(443)}},
      {"an SSH port on 443 holds it as its plain line", ports({22, 443}, 8443), {tcp(80)}},
      {"the panel on 80 still leaves both web rules", ports({22}, 80), {tcp(80), tcp(443)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host fresh;
    auto listed = list_rules(fresh, c.ports);
    ASSERT_TRUE(listed) << listed.error().debug();
    EXPECT_EQ(*listed, c.listed);
    for (const FirewallRule& web : {tcp(80), tcp(443)}) {
      const bool seeded = std::find(c.listed.begin(), c.listed.end(), web) != c.listed.end();
      Host allowing;
      auto allowed = allow_port(allowing, kDebian, c.ports, web);
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().kind(), FirewallError::Kind::AlreadyExists);
      EXPECT_EQ(allowing.ruleset(), "<none>");

      Host denying;
      auto denied = deny_port(denying, kDebian, c.ports, web);
      // Deny succeeds exactly for the listed rules, while the allow above must fail in both cases
      // because the port is open either way.
      EXPECT_EQ(denied.has_value(), seeded);
      if (!seeded) continue;
      std::vector<FirewallRule> rest;
      for (const FirewallRule& r : c.listed) {
        if (!(r == web)) rest.push_back(r);
      }
      // The deny has written a file by now, so this list comes from that file and no longer from
      // the seed.
      EXPECT_EQ(list_rules(denying, c.ports).value(), rest);
    }
  }
}

}  // namespace
}  // namespace qorin::ops::firewall
