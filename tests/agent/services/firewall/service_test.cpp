// Each Firewall method checks its request in a fixed order (a refusal runs
// nothing), then runs its operation through the bridge and answers with the
// result or the failure in the reply; against a fake host.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/services/call_method.hpp"
#include "agent/services/firewall/firewall_service.hpp"
#include "ops/firewall/fake_host.hpp"
#include "ops/firewall/rules.hpp"

namespace qorin::agent::services {
namespace {

namespace fw = qorin::ops::firewall;
using fw::testing::FakeFirewallHost;

// The fake host uses this path twice: as the key of its files map and inside the recorded "read
// <path>" entries, so the tests must spell it exactly as the service does.
const std::string kRuleset = "/etc/qorin/firewall.nft";

// GoogleTest builds a new fixture object for each test, so scripted answers, recorded calls and
// rules added in one test never reach the next.
class FirewallService : public ::testing::Test {
 protected:
  // The method is passed as a member pointer and run on impl_ through call_method, which hands
  // back the reply, so a test reads as a plain synchronous call.
  template <class Method, class Req>
  auto call(Method method, Req&& request) {
    return testing::call_method(*impl_, method, std::forward<Req>(request));
  }

  // Declared before impl_ because members are initialised in declaration order and impl_ is built
  // from this pointer. Sharing it lets a test script the host after the service exists and read
  // its calls afterwards.
  std::shared_ptr<FakeFirewallHost> host_ = std::make_shared<FakeFirewallHost>();
  std::shared_ptr<const FirewallServiceImpl> impl_ = std::make_shared<const FirewallServiceImpl>(
      host_, distro::adapter_for(distro::DistroFamily::Debian));
};

// The detail is compared too, so leaving out the last argument asserts an empty detail rather than
// ignoring it. The function returns void because ASSERT_TRUE needs that. A failed assertion leaves
// this helper but not the calling test.
template <class Resp>
void expect_firewall_error(const Resp& reply, int code, const std::string& message,
                           const std::string& detail = "") {
  ASSERT_TRUE(reply.has_error()) << reply.DebugString();
  EXPECT_EQ(reply.error().code(), code);
  EXPECT_EQ(reply.error().message(), message);
  EXPECT_EQ(reply.error().detail(), detail);
}

// An AllowPort request that passes every check: tcp 8080 from anywhere,
// SSH port 22, panel port 8443.
v1::AllowPortRequest allow_request() {
  // The upper port is left unset, which the checks accept as a single port; a test that wants a
  // range sets port_to itself.
  v1::AllowPortRequest r;
  r.set_port(8080);
  r.set_protocol(1);
  r.set_source_cidr("0.0.0.0/0");
  r.set_panel_port(8443);
  r.add_ssh_ports(22);
  return r;
}

// Several cases break more than one field, and the message then shows which check came first. The
// order pinned this way starts with the SSH ports, goes on to the port, the range and the
// protocol, and ends with the source.
TEST_F(FirewallService, RuleChecksInOrderTheFirstFailureAnswers) {
  struct Case {
    const char* name;
    // The change edits a fresh valid request in place, so a case lists just the fields it breaks
    // and no damage carries over to the next case.
    std::function<void(v1::AllowPortRequest&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no SSH port",
       [](auto& r) {
         // Port 0 has its own message, so getting the empty-list message proves that the SSH list
         // is checked before the port.
         r.clear_ssh_ports();
         r.set_port(0);
       },
       "a firewall request must name every port this host's sshd listens on; the list was empty"},
      {"an SSH port 0 hides a bad port",
       [](auto& r) {
         // add_ssh_ports appends, so the list becomes 22, 0: a valid first entry must not end the
         // check. The bad port 70000 would answer with a different text if it were looked at
         // earlier.
         r.add_ssh_ports(0);
         r.set_port(70000);
       },
       "a port cannot be 0"},
      {"an SSH port too high", [](auto& r) { r.add_ssh_ports(65536); },
       "`65536` is above the highest port, 65535"},
      {"the panel port before the port",
       [](auto& r) {
         r.set_panel_port(0);
         r.set_port(0);
       },
       "a port cannot be 0"},
      {"port 0", [](auto& r) { r.set_port(0); }, "a port cannot be 0"},
      {"port 70000 before the range", [](auto& r) {
         // 70000 to 1 is also a range that ends below its start. The answer about the highest port
         // shows that the bound is checked before the two ends are compared.
         r.set_port(70000);
         r.set_port_to(1);
       },
       "`70000` is above the highest port, 65535"},
      {"port_to too high", [](auto& r) { r.set_port_to(65536); },
       "`65536` is above the highest port, 65535"},
      {"a range that ends where it starts", [](auto& r) {
         // Equal ends are refused as well: 3000 to 3000 is not taken as a way to write one port.
         r.set_port(3000);
         r.set_port_to(3000);
       },
       "a port range must end above where it starts"},
      {"a range that ends below", [](auto& r) {
         // Protocol 0 is broken too, so the range message shows that the range comes before the
         // protocol.
         r.set_port(3000);
         r.set_port_to(2999);
         r.set_protocol(0);
       },
       "a port range must end above where it starts"},
      {"no protocol", [](auto& r) { r.set_protocol(0); },
       "a firewall rule needs a protocol: tcp or udp"},
      {"protocol 3 before the source", [](auto& r) {
         // A protocol number outside the known ones gets the same text as an unset one, and it is
         // reported before the empty source.
         r.set_protocol(3);
         r.set_source_cidr("");
       },
       "a firewall rule needs a protocol: tcp or udp"},
      {"an empty source", [](auto& r) { r.set_source_cidr(""); }, "a source network cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AllowPortRequest allow = allow_request();
    c.change(allow);
    expect_firewall_error(call(&FirewallServiceImpl::allow_port, allow), 1, c.message);
    v1::DenyPortRequest deny;
    // Serialising one message and parsing it as the other copies each field at once. This relies
    // on AllowPortRequest and DenyPortRequest using the same field numbers and types.
    deny.ParseFromString(allow.SerializeAsString());
    expect_firewall_error(call(&FirewallServiceImpl::deny_port, deny), 1, c.message);
    // A listing takes the SSH ports and the panel port but no rule. Cases that break just the rule
    // therefore list successfully, which is why the message is compared only when there is an
    // error.
    v1::ListRulesRequest list;
    *list.mutable_ssh_ports() = allow.ssh_ports();
    list.set_panel_port(allow.panel_port());
    auto listed = call(&FirewallServiceImpl::list_rules, list);
    if (listed.has_error()) {
      EXPECT_EQ(listed.error().message(), c.message);
    }
  }
  // The expected vector is as long as the recorded one and filled with reads of the ruleset. Any
  // number of reads passes, including none, while a single write or nft command among the calls
  // fails the comparison. The reads come from listings whose ports were valid.
  EXPECT_EQ(host_->calls(), std::vector<std::string>(host_->calls().size(), "read " + kRuleset))
      << "a refused change touches nothing";
}

// The three methods share the state of one fake host, so the listing must show what the allow
// stored and the deny must find it again.
TEST_F(FirewallService, AllowThenListThenDeny) {
  v1::AllowPortRequest allow = allow_request();
  allow.set_port(60000);
  allow.set_port_to(61000);
  allow.set_protocol(2);
  allow.set_source_cidr("2001:db8::/32");
  auto allowed = call(&FirewallServiceImpl::allow_port, allow);
  ASSERT_TRUE(allowed.has_ok()) << allowed.DebugString();

  v1::ListRulesRequest list;
  list.add_ssh_ports(22);
  list.set_panel_port(8443);
  auto listed = call(&FirewallServiceImpl::list_rules, list);
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  // The seeded web ports, then the new rule.
  ASSERT_EQ(listed.ok().rules_size(), 3);
  // Indexes 0 and 1 are the seeded rules; a new rule is appended, so it stands at index 2.
  const auto& r = listed.ok().rules(2);
  EXPECT_EQ(r.port(), 60000u);
  EXPECT_EQ(r.port_to(), 61000u);
  EXPECT_EQ(r.protocol(), 2);
  EXPECT_EQ(r.source_cidr(), "2001:db8::/32");

  v1::DenyPortRequest deny;
  // The deny carries the same port range, protocol and source as the allow, so it names exactly
  // the rule just added. The repeat then finds nothing and answers code 3 instead of succeeding
  // quietly.
  deny.ParseFromString(allow.SerializeAsString());
  ASSERT_TRUE(call(&FirewallServiceImpl::deny_port, deny).has_ok());
  expect_firewall_error(call(&FirewallServiceImpl::deny_port, deny), 3,
                        "the firewall holds no such rule or ban");
}

TEST_F(FirewallService, FailuresOfTheOperationsReachTheReply) {
  // The request itself is valid, so the failure comes from the scripted nft check. Its error text
  // appears twice in the reply: after a prefix in the message, and alone in the detail, line break
  // included.
  host_->answer({"--check"}, fw::testing::exited(1, "Error: conflicting protocols\n"));
  expect_firewall_error(call(&FirewallServiceImpl::allow_port, allow_request()), 4,
                        "nft refused the ruleset: Error: conflicting protocols\n",
               "Error: conflicting protocols\n");

  // A file rendered for panel port 8443 read with another.
  host_->files[kRuleset] = fw::RulesetState().render(fw::testing::ports({22}, 8443)).value();
  v1::ListRulesRequest list;
  list.add_ssh_ports(22);
  // The stored ruleset was rendered for panel port 8443, so the valid port 9443 passes the request
  // checks and fails when the file is read, with code 4 rather than 1.
  list.set_panel_port(9443);
  auto listed = call(&FirewallServiceImpl::list_rules, list);
  ASSERT_TRUE(listed.has_error());
  EXPECT_EQ(listed.error().code(), 4);
  // rfind with position 0 can match at the start and nowhere else, so this is a starts-with test
  // that leaves the rest of the message open.
  EXPECT_EQ(listed.error().message().rfind("the firewall ruleset was rendered for different ports", 0),
            0u);
}

TEST_F(FirewallService, BanChecksAndOutcomes) {
  for (const char* loopback : {"127.0.0.1", "::1", "127.3.4.5"}) {
    SCOPED_TRACE(loopback);
    v1::BanAddressRequest ban;
    ban.set_address(loopback);
    auto reply = call(&FirewallServiceImpl::ban_address, ban);
    ASSERT_TRUE(reply.has_error());
    EXPECT_EQ(reply.error().code(), 1);
    EXPECT_NE(reply.error().message().find("is a loopback address"), std::string::npos);
  }
  v1::BanAddressRequest bad;
  // A /32 covers one address, yet it is refused: a ban takes a bare address and no prefix length.
  bad.set_address("192.0.2.1/32");
  expect_firewall_error(call(&FirewallServiceImpl::ban_address, bad), 1,
                        "`192.0.2.1/32` is not a single IP address");
  v1::UnbanAddressRequest empty;
  expect_firewall_error(call(&FirewallServiceImpl::unban_address, empty), 1,
                        "a ban address cannot be empty");
  // Checked before the first valid ban, while an empty list still proves that each refusal above
  // came before any host work.
  EXPECT_TRUE(host_->calls().empty());

  v1::BanAddressRequest ban;
  ban.set_address("192.0.2.7");
  ban.set_duration_seconds(86400);
  ban.set_reason("brute force");
  ASSERT_TRUE(call(&FirewallServiceImpl::ban_address, ban).has_ok());
  // The three steps go to nft as one command. The first add makes sure the element exists, so the
  // delete cannot fail on a new address; the last add then sets the timeout afresh, even for an
  // address already banned. The 86400 seconds become "timeout 86400s", and the reason does not
  // appear in the command.
  EXPECT_EQ(host_->calls().back(),
            "nft add element inet qorin_bans banned_v4 { 192.0.2.7 } ; "
            "delete element inet qorin_bans banned_v4 { 192.0.2.7 } ; "
            "add element inet qorin_bans banned_v4 { 192.0.2.7 timeout 86400s }");

  // Unbanning loopback is checked and passed on: one may have been added
  // by hand.
  host_->answer({"delete"}, fw::testing::exited(1, fw::testing::kMissingElement));
  v1::UnbanAddressRequest unban;
  unban.set_address("127.0.0.1");
  // The scripted missing-element failure of nft is turned into code 3, the same answer a deny
  // gives for an unknown rule.
  expect_firewall_error(call(&FirewallServiceImpl::unban_address, unban), 3,
                        "the firewall holds no such rule or ban");
  EXPECT_EQ(host_->calls().back(), "nft delete element inet qorin_bans banned_v4 { 127.0.0.1 }");
}

TEST_F(FirewallService, ListingsOfAHostWithoutBansOrRulesetFile) {
  // A missing ban table means that nothing has been banned yet, so the listing answers ok with no
  // entries although nft exited with 1.
  host_->answer({"-j"}, fw::testing::exited(1, fw::testing::kMissingTable));
  auto bans = call(&FirewallServiceImpl::list_bans, v1::ListBansRequest());
  ASSERT_TRUE(bans.has_ok()) << bans.DebugString();
  EXPECT_EQ(bans.ok().bans_size(), 0);
  v1::ListRulesRequest list;
  list.add_ssh_ports(22);
  list.set_panel_port(8443);
  // Without a ruleset file: the two web rules the first change starts from.
  auto rules = call(&FirewallServiceImpl::list_rules, list);
  ASSERT_TRUE(rules.has_ok()) << rules.DebugString();
  ASSERT_EQ(rules.ok().rules_size(), 2);
  EXPECT_EQ(rules.ok().rules(0).port(), 80u);
  EXPECT_EQ(rules.ok().rules(1).port(), 443u);
}

TEST_F(FirewallService, WorkThatThrowsIsAHostFailureWithTheLabel) {
  // The address below passes its check, so the exception is raised inside the host work. The
  // bridge has to turn it into a reply with code 5, its own label and the exception's text.
  host_->nft = [](const std::vector<std::string>&) -> fw::FirewallResult<fw::testing::CommandOutcome> {
    throw std::runtime_error("boom");
  };
  v1::UnbanAddressRequest unban;
  unban.set_address("192.0.2.7");
  expect_firewall_error(call(&FirewallServiceImpl::unban_address, unban), 5,
                        "the firewall operation did not finish: the host work raised an exception: boom");
}

}  // namespace
}  // namespace qorin::agent::services
